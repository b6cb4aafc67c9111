// The conversation footer (state lines, attach bar, message box, meta line), sending,
// and the dialog that shows what was handed to the AI.

function asstBuildFooter() {
  const foot = ASST.panel.querySelector('.as-foot');
  if (foot.querySelector('.as-input')) { asstPaintFooter(); return; }
  foot.innerHTML = '<div class="as-state"></div><div class="as-attach" hidden></div>' +
    '<div class="as-input"><textarea rows="1" placeholder="问问 AI…（回车发送，Shift + 回车换行）" aria-label="发给 AI 的消息"></textarea>' +
    '<button class="btn primary as-send" type="button">发送</button>' +
    `<button class="btn as-stop" type="button" hidden>${icon('stop')}停止</button></div>` +
    '<div class="as-meta"><span class="as-q"></span><span class="grow"></span><span>改东西前都会先问你</span></div>';
  const box = foot.querySelector('textarea');
  const grow = () => { box.style.height = 'auto'; box.style.height = `${Math.min(160, box.scrollHeight)}px`; };
  box.addEventListener('input', grow);
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) { e.preventDefault(); asstSend(); }
  });
  foot.querySelector('.as-send').addEventListener('click', () => asstSend());
  foot.querySelector('.as-stop').addEventListener('click', async () => {
    try { await api(`/api/assistant/sessions/${encodeURIComponent(ASST.sid)}/stop`, { method: 'POST' }); } catch (e) { toastErr('无法停止回复', e); }
  });
  foot.addEventListener('click', async (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    if (b.dataset.act === 'new') asstNewMenu(b);
    else if (b.dataset.act === 'noattach') { ASST.attach = false; asstPaintFooter(); }
    else if (b.dataset.act === 'continue') {
      b.disabled = true;
      try { await api(`/api/assistant/sessions/${encodeURIComponent(ASST.sid)}/continue`, { method: 'POST' }); } catch (err) { toastErr('无法继续回复', err); b.disabled = false; }
    }
  });
  asstPaintFooter();
}

function asstPaintFooter() {
  const p = ASST.panel;
  if (!p || ASST.view !== 'chat') return;
  const foot = p.querySelector('.as-foot');
  if (!foot.querySelector('.as-input')) return;
  const s = ASST.sess || {};
  const quotaOut = asstQuotaOut(s.quota);
  const lines = [];
  if (ASST.retry) lines.push(`<div class="as-line warn">${icon('refresh')}<span>${esc(ASST.retry)}</span></div>`);
  if (s.stale) lines.push(`<div class="as-line warn">${icon('warn')}<span>${esc(s.stale)}</span><button class="btn sm" type="button" data-act="new">开新会话</button></div>`);
  else if (quotaOut) lines.push(`<div class="as-line warn">${icon('warn')}<span>今天的额度已用完，明天 0 点恢复；可在「设置 → AI」里调高。</span></div>`);
  else if (s.waiting && !s.busy) lines.push(`<div class="as-line">${icon('pending')}<span>上面有确认卡片等你处理。直接发新消息的话，没处理的卡片会作废。</span></div>`);
  else if (s.needReply && !s.busy) lines.push(`<div class="as-line">${icon('info')}<span>上一次的回复没完成</span><button class="btn sm" type="button" data-act="continue">继续回复</button></div>`);
  if (s.long && !s.stale) lines.push(`<div class="as-line dim">${icon('info')}<span>会话已经很长：每次发送都会多用 token、费用更高。可以开一个新会话。</span></div>`);
  foot.querySelector('.as-state').innerHTML = lines.join('');
  const bar = foot.querySelector('.as-attach');
  bar.hidden = !(ASST.attach && Number(s.attach) > 0);
  if (!bar.hidden) bar.innerHTML = `${icon('doc')}<span>发送时附上排错资料（约 ${esc(Number(s.attach).toLocaleString('en-US'))} 字）</span><button class="btn sm ghost" type="button" data-act="noattach">不附上</button>`;
  const blocked = !!s.stale || quotaOut;
  const box = foot.querySelector('textarea');
  box.disabled = blocked || !ASST.sess;
  const send = foot.querySelector('.as-send');
  send.hidden = !!s.busy;
  send.disabled = blocked || !ASST.sess || !!ASST.sending;
  send.classList.toggle('primary', !s.waiting);
  foot.querySelector('.as-stop').hidden = !s.busy;
  const [q, near] = asstQuota(s.quota);
  const qEl = foot.querySelector('.as-q');
  qEl.textContent = q;
  qEl.classList.toggle('warn', near);
}

async function asstSend(textIn) {
  const s = ASST.sess;
  if (!s || s.busy || ASST.sending) return false;
  const box = ASST.panel && ASST.panel.querySelector('.as-foot textarea');
  const text = String(textIn !== undefined ? textIn : box ? box.value : '').trim();
  const attach = ASST.attach && Number(s.attach) > 0;
  if (!text && !attach) return false;
  const sid = ASST.sid;
  ASST.sending = true;
  asstPaintFooter();
  try {
    await api(`/api/assistant/sessions/${encodeURIComponent(sid)}/messages`, { method: 'POST', body: { text, attach } });
    if (ASST.sid === sid) {
      if (box && textIn === undefined) { box.value = ''; box.style.height = 'auto'; }
      ASST.attach = false;
    }
    return true;
  } catch (e) {
    toastErr('发送失败', e);
    return false;
  } finally {
    ASST.sending = false;
    asstPaintFooter();
  }
}

// The body's own buttons: suggestions, the sent-text chips and rows, "放回输入框".
function asstWireBody(p) {
  p.querySelector('.as-body').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.suggest !== undefined) asstSend(b.dataset.suggest);
    else if (b.dataset.sent !== undefined) asstSentDialog(b.dataset.sent, b.dataset.tool || '');
    else if (b.dataset.putback) {
      const it = asstItemsOf().find((x) => x.id === b.closest('[data-iid]').dataset.iid);
      const box = p.querySelector('.as-foot textarea');
      if (it && box) { box.value = it.text || ''; box.dispatchEvent(new Event('input')); box.focus(); }
    }
  });
}

async function asstSentDialog(item, tool) {
  const q = `item=${encodeURIComponent(item)}${tool ? `&tool=${encodeURIComponent(tool)}` : ''}`;
  let text;
  try {
    const r = await api(`/api/assistant/sessions/${encodeURIComponent(ASST.sid)}/sent?${q}`);
    text = r && typeof r.text === 'string' ? r.text : '';
  } catch (e) {
    toastErr(tool ? '无法查看交还给 AI 的内容' : '无法查看发给 AI 的内容', e);
    return;
  }
  const note = tool
    ? `工具结果里，路径中的${sysWords().account}名、局域网 IP、Key 和令牌已经替换掉，太长的也截掉了，再交还给 AI。外面标了「以下是数据」。玩家名保留。`
    : `发送前，路径里的${sysWords().account}名、局域网 IP、Key 和令牌已经替换掉。玩家名保留。`;
  const m = openModal(`<div class="m-title">${tool ? '交还给 AI 的内容' : '实际发给 AI 的内容'}</div>` +
    `<p class="m-body">${esc(note)}</p><pre class="as-sent" tabindex="0"></pre>` +
    `<div class="m-actions"><button class="btn" type="button" data-act="copy">${icon('copy')}复制</button>` +
    '<button class="btn primary" type="button" data-act="close">关闭</button></div>', { cls: 'as-dialog' });
  m.dialog.querySelector('.as-sent').textContent = text;
  m.dialog.querySelector('[data-act="copy"]').addEventListener('click', () => copy(text));
  m.dialog.querySelector('[data-act="close"]').addEventListener('click', m.close);
}
