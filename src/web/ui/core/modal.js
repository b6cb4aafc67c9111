// Dialogs in #modal-root: one at a time (a new one replaces the old). Escape, a press on
// the mask outside the dialog, or the dialog's own close end it; the focus goes back to
// where it was.
let modalSeq = 0;

// The open layers (dialogs, the first-run card, the password mask), the newest last.
// Only the newest takes the keyboard and the pointer: the page and every other layer are
// inert while it is open, so Tab and Shift+Tab stay inside it.
const openLayers = [];

function holdLayer(layer) {
  openLayers.push(layer);
  syncInert();
}

function releaseLayer(layer) {
  const at = openLayers.indexOf(layer);
  if (at >= 0) openLayers.splice(at, 1);
  syncInert();
}

// What Tab reaches in `layer`, in order: of a radio group only the checked radio (or the
// first when none is).
function tabStops(layer) {
  const sel = 'a[href], button, input, select, textarea, summary, [tabindex]';
  const stops = [...layer.querySelectorAll(sel)].filter((el) => el.tabIndex >= 0 && !el.disabled &&
    !el.closest('[inert]') && el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden');
  return stops.filter((el) => {
    if (el.type !== 'radio' || !el.name || el.checked) return true;
    const group = stops.filter((o) => o.type === 'radio' && o.name === el.name);
    return !group.some((o) => o.checked) && group[0] === el;
  });
}

// Tab from the last stop of the newest layer goes to its first, Shift+Tab from the first to
// the last: the browser would otherwise stop on the document itself on the way round.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  const top = openLayers[openLayers.length - 1];
  if (!top || !top.isConnected) return;
  const stops = tabStops(top);
  if (!stops.length) return;
  const at = stops.indexOf(document.activeElement);
  const edge = e.shiftKey ? 0 : stops.length - 1;
  if (at >= 0 && at !== edge) return;
  if (at < 0 && top.contains(document.activeElement) && document.activeElement !== top) return;
  e.preventDefault();
  stops[e.shiftKey ? stops.length - 1 : 0].focus();
});

function syncInert() {
  for (let i = openLayers.length - 1; i >= 0; i--) {
    if (!openLayers[i].isConnected) openLayers.splice(i, 1);
  }
  const top = openLayers[openLayers.length - 1] || null;
  const root = document.getElementById('modal-root');
  const parts = [...document.body.children].filter((el) => el !== root && el.tagName !== 'SCRIPT');
  if (root) parts.push(...root.children);
  for (const el of parts) el.inert = !!top && el !== top;
}

// The element to give the focus back to when a layer opened now closes: the focused one,
// or, when that lies in a dialog this one replaces, where that dialog would have returned.
function focusToReturn() {
  const active = document.activeElement;
  const under = active && active.closest ? active.closest('.modal-mask') : null;
  return under && under.thReturnFocus !== undefined ? under.thReturnFocus : active;
}

function returnFocus(el) {
  if (el && el.isConnected && typeof el.focus === 'function') el.focus();
}

// Shows `inner` (the dialog's content HTML) and returns {mask, dialog, close}. `onClose`
// runs once when the dialog ends by Escape or a press outside it. With `append` the
// dialog is added beside an open one instead of replacing it.
function openModal(inner, { cls = '', label, onClose, append = false } = {}) {
  const root = document.getElementById('modal-root');
  const before = focusToReturn();
  const id = `modal-t${++modalSeq}`;
  const mask = document.createElement('div');
  mask.className = 'modal-mask enter';
  mask.innerHTML = `<div class="modal${cls ? ` ${cls}` : ''}" role="dialog" aria-modal="true" ` +
    `aria-labelledby="${id}">${inner}</div>`;
  mask.thReturnFocus = before;
  const dialog = mask.firstElementChild;
  const title = dialog.querySelector('.m-title');
  if (title) {
    title.id = id;
    if (longWordIn(title.textContent)) title.classList.add('unbroken');
  } else dialog.setAttribute('aria-label', label || '');
  if (!append) root.replaceChildren();
  root.appendChild(mask);
  holdLayer(mask);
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
    releaseLayer(mask);
    returnFocus(before);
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
    releaseLayer(mask);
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
