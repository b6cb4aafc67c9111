// Dialogs in #modal-root: one at a time (a new one replaces the old). Escape, a press on
// the mask outside the dialog, or the dialog's own close end it; the focus goes back to
// where it was.
let modalSeq = 0;

// Shows `inner` (the dialog's content HTML) and returns {mask, dialog, close}. `onClose`
// runs once when the dialog ends by Escape or a press outside it. With `append` the
// dialog is added beside an open one instead of replacing it.
function openModal(inner, { cls = '', label, onClose, append = false } = {}) {
  const root = document.getElementById('modal-root');
  const before = document.activeElement;
  const id = `modal-t${++modalSeq}`;
  const mask = document.createElement('div');
  mask.className = 'modal-mask enter';
  mask.innerHTML = `<div class="modal${cls ? ` ${cls}` : ''}" role="dialog" aria-modal="true" ` +
    `aria-labelledby="${id}">${inner}</div>`;
  const dialog = mask.firstElementChild;
  const title = dialog.querySelector('.m-title');
  if (title) title.id = id;
  else dialog.setAttribute('aria-label', label || '');
  if (!append) root.replaceChildren();
  root.appendChild(mask);
  let ended = false;
  const onKey = (e) => {
    if (e.key !== 'Escape' || root.lastElementChild !== mask) return;
    e.preventDefault();
    cancel();
  };
  const close = () => {
    if (ended) return;
    ended = true;
    document.removeEventListener('keydown', onKey, true);
    dismiss(mask, MOTION.short);
    if (before && before.isConnected && typeof before.focus === 'function') before.focus();
  };
  const cancel = () => {
    if (ended) return;
    close();
    if (onClose) onClose();
  };
  document.addEventListener('keydown', onKey, true);
  mask.addEventListener('mousedown', (e) => { if (e.target === mask) cancel(); });
  // A dialog that another one replaced ends quietly as cancelled.
  new MutationObserver((_, obs) => {
    if (mask.isConnected) return;
    obs.disconnect();
    if (!ended) { ended = true; document.removeEventListener('keydown', onKey, true); if (onClose) onClose(); }
  }).observe(root, { childList: true });
  return { mask, dialog, close };
}

// A question with cancel and OK. Resolves to null when cancelled, or to the map from
// each checkbox's data-k name to its state when confirmed. `body` and `extra` are HTML.
function confirmModal({ title, body = '', okText = '确定', cancelText = '取消', danger = false, extra = '', icon: ico = 'warn' } = {}) {
  return new Promise((resolve) => {
    const head = (danger ? `<span class="m-ico">${icon(ico)}</span>` : '') + `<div class="m-title">${esc(title)}</div>`;
    const m = openModal(
      `<div class="m-head">${head}</div><div class="m-body">${body}</div>${extra}` +
      `<div class="m-actions"><button class="btn" type="button" data-act="cancel">${esc(cancelText)}</button>` +
      `<button class="btn ${danger ? 'danger solid' : 'primary'}" type="button" data-act="ok">${esc(okText)}</button></div>`,
      { onClose: () => resolve(null) });
    const ok = m.dialog.querySelector('[data-act="ok"]');
    const no = m.dialog.querySelector('[data-act="cancel"]');
    no.addEventListener('click', () => { m.close(); resolve(null); });
    ok.addEventListener('click', () => {
      const out = {};
      for (const box of m.dialog.querySelectorAll('input[type="checkbox"][data-k]')) out[box.dataset.k] = box.checked;
      m.close();
      resolve(out);
    });
    (danger ? no : ok).focus();
  });
}
