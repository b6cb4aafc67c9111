// Notices, the error detail dialog and the clipboard.
const TOAST_MS = 3500;
const TOAST_ERR_MS = 8000;

// Shows a notice (message as plain text) and returns its element; callers may replace
// its onclick. An error notice stays longer and opens the detail (`detail`, else the
// message) when clicked.
function toast(msg, isErr = false, detail) {
  const root = document.getElementById('toasts');
  const el = document.createElement('div');
  el.className = `toast enter${isErr ? ' err' : ''}`;
  el.title = isErr ? '点击查看详情' : '点击关闭';
  el.setAttribute('role', isErr ? 'alert' : 'status');
  el.innerHTML = `<span class="t-ico">${icon(isErr ? 'warn' : 'check')}</span><span class="t-msg"></span>` +
    (isErr ? '<button class="btn sm ghost t-more" type="button" aria-label="查看报错详情">详情</button>' +
      `<button class="t-close" type="button" aria-label="关闭这条提示">${icon('x')}</button>` : '');
  const text = msg === null || msg === undefined ? '' : String(msg);
  el.querySelector('.t-msg').textContent = text;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    const remove = () => { if (el.isConnected) flipList(root, () => el.remove()); };
    if (reducedMotion()) { remove(); return; }
    el.classList.remove('enter');
    el.classList.add('leave');
    el.addEventListener('animationend', (e) => { if (e.target === el) remove(); });
    setTimeout(remove, 400);
  };
  const timer = setTimeout(close, isErr ? TOAST_ERR_MS : TOAST_MS);
  const open = () => showErrDetail(detail === undefined || detail === null || detail === '' ? text : String(detail));
  el.onclick = isErr ? open : close;
  if (isErr) {
    el.querySelector('.t-more').addEventListener('click', (e) => { e.stopPropagation(); open(); });
    el.querySelector('.t-close').addEventListener('click', (e) => { e.stopPropagation(); close(); });
  }
  el.closeToast = close;
  root.appendChild(el);
  return el;
}

// An error notice with the sentence of errSummary and the raw text as its detail.
function toastErr(what, e) {
  const { text, raw } = errSummary(what, e);
  return toast(text, true, raw);
}

// The read-only dialog "报错信息" with the whole text.
function showErrDetail(text) {
  const m = openModal('<div class="m-title">报错信息</div><pre class="err-detail" tabindex="0"></pre>' +
    '<div class="m-actions"><button class="btn" type="button" data-act="copy">' +
    `${icon('copy')}复制报错信息</button><button class="btn primary" type="button" data-act="close">关闭</button></div>`);
  const pre = m.dialog.querySelector('.err-detail');
  pre.textContent = text === null || text === undefined ? '' : String(text);
  m.dialog.querySelector('[data-act="copy"]').addEventListener('click', () => copy(pre.textContent, '已复制报错信息'));
  m.dialog.querySelector('[data-act="close"]').addEventListener('click', m.close);
  pre.focus();
  return m;
}

// Copies `text`: the asynchronous clipboard where the page has it (not on a plain-HTTP
// LAN page), else a hidden text area and the copy command.
async function copy(text, okMsg = '已复制') {
  const value = text === null || text === undefined ? '' : String(text);
  let ok = false;
  if (navigator.clipboard && window.isSecureContext) {
    try { await navigator.clipboard.writeText(value); ok = true; } catch (e) { ok = false; }
  }
  if (!ok) {
    const area = document.createElement('textarea');
    area.value = value;
    area.setAttribute('readonly', '');
    area.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0';
    const before = document.activeElement;
    document.body.appendChild(area);
    area.select();
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    area.remove();
    if (before && typeof before.focus === 'function') before.focus();
  }
  if (ok) toast(okMsg);
  else toast('复制失败，请手动复制', true);
  return ok;
}

// Every copy button made by errBox and errInline.
document.addEventListener('click', (e) => {
  const btn = e.target.closest && e.target.closest('[data-err-raw]');
  if (!btn) return;
  e.preventDefault();
  copy(btn.getAttribute('data-err-raw'), '已复制报错信息');
});
