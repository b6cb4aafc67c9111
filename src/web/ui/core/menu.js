// Drop-down menus: one open at a time, placed against the viewport beside the anchor.
// An item is {label, icon, onClick, danger, disabled, note}, {sep: true} or {header: text}.
let openMenu = null;

// Closes the open menu: animated, or at once (the router's way).
function closeMenus(instant = false) {
  const m = openMenu;
  if (!m) return;
  openMenu = null;
  m.anchor.setAttribute('aria-expanded', 'false');
  document.removeEventListener('click', m.onOutside, true);
  document.removeEventListener('keydown', m.onKey, true);
  if (instant) m.el.remove();
  else dismiss(m.el, 120);
}

function menuItemHTML(item, i) {
  if (item.sep) return '<div class="sep" role="separator"></div>';
  if (item.header !== undefined) return `<div class="sec" role="presentation">${esc(item.header)}</div>`;
  return `<button class="mi${item.danger ? ' danger' : ''}" type="button" role="menuitem" data-i="${i}"` +
    `${item.disabled ? ' disabled aria-disabled="true"' : ''}>${icon(item.icon || 'folder')}` +
    `<span class="mi-text"><span class="mi-label">${esc(item.label)}</span>` +
    `${item.note ? `<span class="mi-note">${esc(item.note)}</span>` : ''}</span></button>`;
}

function placeMenu(el, anchor) {
  const r = anchor.getBoundingClientRect();
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  const left = Math.max(8, Math.min(r.right - w, innerWidth - w - 8));
  const up = r.bottom + 4 + h > innerHeight - 8;
  const top = up ? Math.max(8, r.top - h - 4) : r.bottom + 4;
  el.style.left = `${left}px`;
  el.style.top = `${top}px`;
  const side = (r.left + r.right) / 2 < left + w / 2 ? 'left' : 'right';
  el.style.transformOrigin = `${up ? 'bottom' : 'top'} ${side}`;
}

function dropMenu(anchor, items) {
  if (openMenu && openMenu.anchor === anchor) { closeMenus(); return; }
  closeMenus(true);
  const el = document.createElement('div');
  el.className = 'dropmenu enter';
  el.setAttribute('role', 'menu');
  el.innerHTML = items.map(menuItemHTML).join('');
  document.body.appendChild(el);
  placeMenu(el, anchor);
  const buttons = [...el.querySelectorAll('.mi:not(:disabled)')];
  el.addEventListener('click', (e) => {
    const btn = e.target.closest('.mi');
    if (!btn || btn.disabled) return;
    const item = items[Number(btn.dataset.i)];
    closeMenus();
    // The menu goes away: the focus goes back to the button that opened it, and a dialog
    // the item opens returns it there when it closes.
    anchor.focus({ preventScroll: true });
    if (item && item.onClick) item.onClick();
  });
  const onOutside = (e) => {
    if (el.contains(e.target) || anchor.contains(e.target)) return;
    closeMenus();
  };
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeMenus();
      anchor.focus();
    } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && buttons.length) {
      e.preventDefault();
      const at = buttons.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  };
  openMenu = { el, anchor, onOutside, onKey };
  anchor.setAttribute('aria-haspopup', 'menu');
  anchor.setAttribute('aria-expanded', 'true');
  // Listening starts on the next tick, so the opening click does not close the menu.
  setTimeout(() => { if (openMenu && openMenu.el === el) document.addEventListener('click', onOutside, true); }, 0);
  document.addEventListener('keydown', onKey, true);
  if (buttons.length) buttons[0].focus({ preventScroll: true });
}
