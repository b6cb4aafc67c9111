// The assistant's title-bar entry, the panel frame, the gate and the panel state.

const ASST = {
  st: null,          // the last status, or null when it could not be read
  panel: null,       // the open panel element
  view: '',          // "chat", "list" or "gate"
  sid: '',           // the current session
  sess: null,        // its view, kept up to date by its events
  es: null,          // its event stream (stays open while the panel is closed)
  attach: false,     // the next message carries the previewed context pack
  retry: '',         // the text of a provider retry in progress
  timer: 0,          // the countdown timer
  thinking: new Set(),   // assistant items that reported thinking
  toolName: new Map(),   // item id → tool name being streamed
  dirty: new Set(),      // items waiting for their repaint
  frame: 0,
};

function asstStored() {
  try { return localStorage.getItem('vst_ai_sid') || ''; } catch (e) { return ''; }
}
function asstStore(id) {
  try { if (id) localStorage.setItem('vst_ai_sid', id); else localStorage.removeItem('vst_ai_sid'); } catch (e) { /* storage off */ }
}

function asstExtList() {
  const m = window.THMcp;
  const list = m && typeof m.pending === 'function' ? m.pending() : [];
  return Array.isArray(list) ? list : [];
}

// The title-bar entry: hidden without a status or for a LAN viewer who may not use it.
function asstPaintEntry() {
  const btn = document.getElementById('as-entry');
  if (!btn) return;
  const st = ASST.st;
  btn.hidden = !st || (!st.local && !st.allowed);
  btn.classList.toggle('on', !!ASST.panel);
  const ext = asstExtList().length;
  const dot = !ASST.panel && ((ASST.sess && ASST.sess.waiting) || ext > 0);
  btn.querySelector('.as-dot').hidden = !dot;
  const title = ext > 0 && !ASST.panel ? `AI 助手（外部 AI 有 ${ext} 个操作等你确认）` : 'AI 助手';
  btn.title = title;
  btn.setAttribute('aria-label', title);
}

function asstInit() {
  if (document.getElementById('as-entry')) return;
  const btn = document.createElement('button');
  btn.id = 'as-entry';
  btn.className = 'as-entry';
  btn.type = 'button';
  btn.hidden = true;
  btn.innerHTML = `${icon('sparkle')}<span>AI 助手</span><i class="as-dot" hidden></i>`;
  btn.addEventListener('click', () => { if (ASST.panel) asstClose(); else asstOpen('', true); });
  const bar = document.getElementById('titlebar');
  const ctrls = document.getElementById('win-ctrls');
  if (bar) bar.insertBefore(btn, ctrls && ctrls.parentNode === bar ? ctrls : null);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !ASST.panel || e.defaultPrevented) return;
    if (overlayOpen() || openMenu) return;
    asstClose();
  });
  asstRefresh();
}

async function asstReadStatus() {
  try { ASST.st = await api('/api/assistant'); } catch (e) { ASST.st = null; }
  return ASST.st;
}

async function asstRefresh() {
  await asstReadStatus();
  asstPaintEntry();
  if (!ASST.panel) return;
  if (!ASST.st || !ASST.st.allowed) asstGate();
  else if (ASST.view === 'gate') asstShowDefault();
}

function asstMount() {
  if (ASST.panel) return ASST.panel;
  const p = document.createElement('aside');
  p.className = 'as-panel enter';
  p.setAttribute('aria-label', 'AI 助手');
  p.innerHTML = '<div class="as-head"><button class="btn ghost icon-only as-hist" type="button"></button>' +
    '<div class="as-ttl"><div class="as-title"></div><div class="as-sub"></div></div>' +
    `<button class="btn sm as-new" type="button" aria-haspopup="menu">${icon('plus')}新会话</button>` +
    `<button class="btn ghost icon as-x" type="button" title="收起（Esc）" aria-label="收起（Esc）">${icon('x')}</button></div>` +
    '<div class="as-ext"></div><div class="as-body" role="log" aria-live="polite"></div><div class="as-foot"></div>';
  document.body.appendChild(p);
  ASST.panel = p;
  p.querySelector('.as-x').addEventListener('click', () => asstClose());
  p.querySelector('.as-new').addEventListener('click', (e) => asstNewMenu(e.currentTarget));
  p.querySelector('.as-hist').addEventListener('click', () => {
    if (ASST.view === 'chat') asstShowList();
    else if (ASST.sid) asstShowSession(ASST.sid);
  });
  asstWireCards(p);
  asstWireBody(p);
  clearInterval(ASST.timer);
  ASST.timer = setInterval(() => { if (ASST.panel) asstTick(ASST.panel); }, 1000);
  asstPaintExt();
  asstPaintEntry();
  return p;
}

async function asstOpen(id, fromEntry) {
  asstMount();
  if (fromEntry || !ASST.st) await asstReadStatus();
  asstPaintEntry();
  if (!ASST.panel) return;
  if (!ASST.st || !ASST.st.allowed) { asstGate(); return; }
  if (id) asstShowSession(id);
  else asstShowDefault();
}

function asstShowDefault() {
  const id = ASST.sid || asstStored();
  if (id) asstShowSession(id);
  else asstShowList();
}

function asstClose() {
  const p = ASST.panel;
  if (!p) return;
  ASST.panel = null;
  ASST.view = '';
  clearInterval(ASST.timer);
  ASST.timer = 0;
  closeMenus(true);
  dismiss(p, MOTION.short);
  asstPaintEntry();
  const btn = document.getElementById('as-entry');
  if (btn && !btn.hidden) btn.focus();
}

// The header for a view: history button, title, subtitle, whether the buttons show.
function asstHead(title, sub, { buttons = true } = {}) {
  const p = ASST.panel;
  p.querySelector('.as-title').textContent = title;
  p.querySelector('.as-sub').textContent = sub || '';
  const hist = p.querySelector('.as-hist');
  const back = ASST.view === 'list' && ASST.sid;
  hist.hidden = !buttons || (ASST.view === 'list' && !ASST.sid);
  hist.innerHTML = icon(back ? 'arrowLeft' : 'clock');
  hist.title = back ? '回到会话' : '会话记录';
  hist.setAttribute('aria-label', hist.title);
  p.querySelector('.as-new').hidden = !buttons;
}

function asstGate() {
  const p = ASST.panel;
  if (!p) return;
  ASST.view = 'gate';
  asstHead('AI 助手', '', { buttons: false });
  p.querySelector('.as-foot').hidden = true;
  const st = ASST.st;
  let title;
  let text;
  let action = '';
  if (!st) { title = '连不上 Tarnhold'; text = '刷新页面再试一次。'; }
  else if (!st.enabled && st.local) {
    title = 'AI 还没配置';
    text = 'AI 是可选的。在「设置 → AI」里选好服务商、填好 Key 和模型之后就能用。不配置 AI，其他功能照常用。控制台里的报错提示仍会显示本地规则的分析。';
    action = '<button class="btn primary" type="button" data-act="setup">去设置</button>';
  } else if (!st.enabled) { title = '主机还没配置 AI'; text = '要在运行 Tarnhold 的那台电脑上，到「设置 → AI」里配置好才能用。'; }
  else { title = '主机关闭了「局域网可用 AI 助手」'; text = '局域网登录的设备现在不能用助手，可以在主机的「设置 → AI」里打开。'; }
  const body = p.querySelector('.as-body');
  body.innerHTML = `<div class="as-gate">${icon('sparkle')}<h3>${esc(title)}</h3><p>${esc(text)}</p>${action}</div>`;
  const btn = body.querySelector('[data-act="setup"]');
  if (btn) btn.addEventListener('click', () => { asstClose(); location.hash = '#/settings/ai'; });
}

// The external cards area: cards added and removed by id, so the others keep their state.
function asstPaintExt() {
  asstPaintEntry();
  const p = ASST.panel;
  if (!p) return;
  const area = p.querySelector('.as-ext');
  const list = asstExtList();
  if (!list.length) { area.replaceChildren(); return; }
  let head = area.querySelector('.as-ext-h');
  if (!head) {
    area.innerHTML = '<div class="as-ext-h"><b>外部 AI 的请求</b> <span class="as-ext-n"></span>' +
      '<div class="as-ext-note">这台电脑上经 MCP 连进来的 AI 工具</div></div><div class="as-ext-list"></div>';
    head = area.querySelector('.as-ext-h');
  }
  head.querySelector('.as-ext-n').textContent = String(list.length);
  const box = area.querySelector('.as-ext-list');
  const ids = new Set(list.map((x) => String(x.id)));
  for (const el of [...box.children]) if (!ids.has(el.dataset.xid)) el.remove();
  for (const x of list) {
    if (box.querySelector(`[data-xid="${CSS.escape(String(x.id))}"]`)) continue;
    const el = document.createElement('div');
    el.className = 'as-ext-item';
    el.dataset.xid = String(x.id);
    el.innerHTML = `<div class="as-ext-who">${esc(x.actor)}${SEP}${esc(asstWhen(x.created))}</div>` +
      asstCard({ ...x, level: x.level }, 'pending', { ext: true });
    box.appendChild(el);
    asstCardPaint(el);
  }
}
