// "让 AI 分析": a session tied to the server, its context pack previewed before anything
// is sent, and the question sent with the pack.

async function asstAnalyze(inst, btn) {
  const st = await asstReadStatus();
  asstPaintEntry();
  if (!st || !st.allowed) { toast(st && !st.enabled ? 'AI 还没配置' : '现在不能用 AI 助手', true); return; }
  if (btn) btn.disabled = true;
  try {
    const v = await asstCreate(inst);
    if (!v || !v.id) return;
    const del = () => api(`/api/assistant/sessions/${encodeURIComponent(v.id)}`, { method: 'DELETE' }).catch(() => {});
    let pre;
    try {
      pre = await api(`/api/assistant/sessions/${encodeURIComponent(v.id)}/context`, { method: 'POST' });
    } catch (e) {
      toastErr('无法收集排错资料', e);
      await del();
      return;
    }
    const q = await asstPreview(pre || {}, st);
    if (q === null) { await del(); return; }
    await asstOpen(v.id);
    await asstWaitSession(v.id);
    ASST.attach = true;
    const ok = await asstSend(q);
    if (!ok) { ASST.attach = true; asstPaintFooter(); }
  } finally {
    if (btn) btn.disabled = false;
  }
}

// Waits (at most a few seconds) for the first view of session `id` from its stream.
function asstWaitSession(id) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const check = () => {
      if ((ASST.sess && ASST.sess.id === id) || ASST.sid !== id || Date.now() - t0 > 8000) resolve();
      else setTimeout(check, 50);
    };
    check();
  });
}

// The preview dialog; resolves to the edited question, or null when cancelled.
function asstPreview(pre, st) {
  const lead = String(pre.lead || '');
  let pack = String(pre.text || '');
  if (lead && pack.startsWith(lead)) pack = pack.slice(lead.length).replace(/^\n+/, '');
  const who = [st.preset, st.model].filter(Boolean).join(' · ') || 'AI 服务商';
  const chars = Number(pre.chars) || 0;
  const tokens = Number(pre.tokens) || 0;
  return new Promise((resolve) => {
    let done = false;
    const end = (v) => { if (!done) { done = true; resolve(v); } };
    const m = openModal('<div class="m-title">发给 AI 之前，先看一眼</div>' +
      `<p class="m-body">将发送约 ${esc(chars.toLocaleString('en-US'))} 字（约 ${esc(tokens.toLocaleString('en-US'))} token）给 ${esc(who)}，算在今天的额度里。` +
      `路径里的${esc(sysWords().account)}名、局域网 IP、Key 和令牌已经替换掉。玩家名保留，排错时常常用得到。</p>` +
      '<label class="as-q-label">想问 AI 的话<textarea class="as-q-box" rows="3" maxlength="20000"></textarea></label>' +
      '<details class="as-pack"><summary>展开查看要发送的排错资料</summary><pre class="as-sent" tabindex="0"></pre></details>' +
      '<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>' +
      '<button class="btn primary" type="button" data-act="send">发送</button></div>',
    { cls: 'as-dialog', onClose: () => end(null) });
    const box = m.dialog.querySelector('.as-q-box');
    box.value = [...lead].slice(0, 20000).join('');
    m.dialog.querySelector('.as-sent').textContent = pack;
    m.dialog.querySelector('[data-act="cancel"]').addEventListener('click', () => { m.close(); end(null); });
    m.dialog.querySelector('[data-act="send"]').addEventListener('click', () => { const v = box.value; m.close(); end(v); });
    box.focus();
  });
}
