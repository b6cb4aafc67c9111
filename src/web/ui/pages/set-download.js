// The download section (download source and the CurseForge key) and the notify section
// (the webhook address).
const SOURCES = [
  { id: 'auto', title: '自动（推荐）', sub: '国内镜像（BMCLAPI / 清华）优先，失败自动切换官方源' },
  { id: 'mirror', title: '仅国内镜像', sub: '只用 BMCLAPI 和清华镜像。Paper 和 Purpur 没有国内镜像，这两项仍从官方下载。' },
  { id: 'official', title: '仅官方源', sub: '只用 Mojang / Forge / Adoptium 等官方源（海外网络适用）' },
];

function sourceOf(info) {
  const s = info && info.config ? info.config.source : '';
  return SOURCES.some((x) => x.id === s) ? s : 'auto';
}

function sourceRowsHTML(cur) {
  return SOURCES.map((s) => riRow({
    title: s.title, sub: esc(s.sub), cls: `choice${s.id === cur ? ' on' : ''}`,
    attrs: `role="radio" ${radioTab(s.id === cur)} aria-checked="${s.id === cur}" data-source="${s.id}"`,
    right: s.id === cur ? icon('check', 'check') : '',
  })).join('');
}

function cfKeyRowHTML(info) {
  const set = !!info.cfKeySet;
  const broken = !!info.cfKeyBroken;
  const sub = broken
    ? `<span class="warn-text">${icon('warn')}密钥无法解开，可能换了电脑或 ${esc(sysWords().account)}，请重新填写</span>`
    : `加密保存在这台电脑上。换电脑或换 ${esc(sysWords().account)}后需要重填`;
  const clear = set || broken ? `<button class="btn" type="button" id="cf-clear">${icon('trash')}清除</button>` : '';
  return riRow({
    ico: 'key', title: 'API Key', sub,
    field: '<div class="row set-field"><input type="password" id="cf-key" autocomplete="off" spellcheck="false"' +
      ` aria-label="CurseForge API Key" placeholder="${set ? '已设置（留空不修改）' : '粘贴 API Key'}">` +
      `<button class="btn primary" type="button" id="cf-save">保存</button>${clear}</div>`,
  });
}

function setDownload(body, info, gen) {
  let cur = sourceOf(info);
  body.innerHTML =
    settingsHead('下载源', '下载 Java 与服务端核心时的线路选择。') +
    group(sourceRowsHTML(cur), { attrs: 'role="radiogroup" aria-label="下载源" id="src-group"' }) +
    settingsHead('CurseForge API Key（选填）', '导入 CurseForge 格式的整合包时，要用这个 Key 下载其中的模组' +
      '（<a href="https://console.curseforge.com/" target="_blank" rel="noopener">免费申请</a>）；Modrinth 格式的整合包不需要。') +
    group(cfKeyRowHTML(info), { ico: true });

  const srcGroup = body.querySelector('#src-group');
  let busy = false;
  const pick = async (row) => {
    const id = row.dataset.source;
    if (busy || id === cur) return;
    busy = true;
    try {
      await putConfig({ source: id });
      if (stale(gen)) return;
      cur = id;
      srcGroup.innerHTML = sourceRowsHTML(cur);
      const now = srcGroup.querySelector(`[data-source="${id}"]`);
      if (now) now.focus();
      toast('下载源已切换');
    } catch (e) {
      toastErr('无法切换下载源', e);
    } finally {
      busy = false;
    }
  };
  srcGroup.addEventListener('click', (e) => {
    const row = e.target.closest('[data-source]');
    if (row) pick(row);
  });
  radioArrows(srcGroup);
  srcGroup.addEventListener('keydown', (e) => {
    const row = e.target.closest('[data-source]');
    if (!row || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    pick(row);
  });

  // The key is write-only: the field starts empty and is emptied after every save.
  const input = body.querySelector('#cf-key');
  bindSaveInput(input, body.querySelector('#cf-save'), async (value) => {
    const key = value.trim();
    if (!key) {
      input.value = '';
      throw Object.assign(new Error('empty'), { silent: true });
    }
    await putConfig({ cfApiKey: key });
    input.value = '';
    toast('CurseForge API Key 已保存');
    await redrawSettings('download', gen);
  }, gen);
  const clear = body.querySelector('#cf-clear');
  if (clear) {
    clear.addEventListener('click', async () => {
      const ok = await confirmModal({
        title: '清除 CurseForge API Key？',
        body: '清除后，导入 CurseForge 格式的整合包时无法自动下载模组。需要时可以重新填写。',
        okText: '清除', danger: true, icon: 'trash',
      });
      if (!ok) return;
      try {
        await putConfig({ cfApiKey: '' });
        toast('已清除 CurseForge API Key');
        await redrawSettings('download', gen);
      } catch (e) {
        toastErr('无法清除 CurseForge API Key', e);
      }
    });
  }
}

// What the notify field shows: a LAN caller sees only the start of a stored address.
function setNotify(body, info, gen) {
  const cfg = info.config || {};
  const stored = typeof cfg.webhookUrl === 'string' ? cfg.webhookUrl : '';
  const masked = info.local === false && stored !== '';
  let sub = '有事件时，会向这个地址 POST 一条 JSON。留空就是关闭。';
  if (masked) sub += '从局域网打开时只显示地址的开头，后面的部分藏起来了，要改就把整个地址重新填一遍。';
  body.innerHTML =
    settingsHead('通知与集成', '服务器启停 / 崩溃、玩家进出、备份完成、隧道上线等事件，可以推送到群机器人等外部服务。') +
    group(riRow({
      ico: 'bell', title: 'Webhook 事件推送（选填）', sub: esc(sub),
      field: '<div class="row set-field"><input type="url" id="hook-url" autocomplete="off" spellcheck="false"' +
        ' aria-label="Webhook 地址" placeholder="https://example.com/webhook（留空关闭）">' +
        '<button class="btn primary" type="button" id="hook-save">保存</button></div>',
    }), { ico: true });
  const input = body.querySelector('#hook-url');
  input.value = stored;
  // Typing replaces a shortened address whole.
  if (masked) input.addEventListener('focus', () => input.select());
  bindSaveInput(input, body.querySelector('#hook-save'), async (value) => {
    const url = value.trim();
    await putConfig({ webhookUrl: url });
    toast(url ? 'Webhook 已保存，即时生效' : '已关闭 Webhook 推送');
  }, gen);
}
