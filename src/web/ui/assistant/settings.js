// The assistant's block on the AI settings page: the LAN switch and clearing sessions.

function asstSettings(slot, view, gen) {
  if (!slot || stale(gen)) return;
  const local = !!(view && view.local);
  const on = !!(view && view.lanAssistant);
  slot.innerHTML = settingsHead('应用内助手', esc('在标题栏右上角打开。AI 会先查日志和配置再回答。要改东西时，先给你一张确认卡片，你点了才执行。')) +
    group([
      riRow({ ico: 'phone', title: '局域网可用 AI 助手',
        right: `<label class="switch"><input type="checkbox" data-k="lan"${on ? ' checked' : ''}${local ? '' : ' disabled'} aria-label="局域网可用 AI 助手"><span></span></label>` }),
      riRow({ ico: 'trash', title: '会话记录',
        right: `<button class="btn sm danger" type="button" data-act="clear"${local ? '' : ' disabled'}>清空</button>` }),
    ]);
  const sw = slot.querySelector('input[data-k="lan"]');
  sw.addEventListener('change', async () => {
    const want = sw.checked;
    sw.disabled = true;
    try {
      await api('/api/ai/assistant', { method: 'PUT', body: { lan: want } });
      toast(want ? '局域网登录的设备可以用 AI 助手了' : '已关闭：局域网登录的设备不能用 AI 助手');
    } catch (e) {
      toastErr(want ? '无法开启「局域网可用 AI 助手」' : '无法关闭「局域网可用 AI 助手」', e);
      if (!stale(gen)) sw.checked = !want;
    } finally {
      sw.disabled = false;
      asstRefresh();
    }
  });
  slot.querySelector('[data-act="clear"]').addEventListener('click', async () => {
    await asstClearAll();
    asstRefresh();
  });
}
