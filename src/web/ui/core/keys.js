// Keyboard keys: 1–4 switch pages, "/" and "t" go to the console's command field.
const PAGE_KEYS = { 1: '#/instances', 2: '#/create', 3: '#/tunnels', 4: '#/settings' };

// Whether a dialog or the password mask is open (a dialog on its way out does not count).
function overlayOpen() {
  if (document.getElementById('login-mask')) return true;
  const root = document.getElementById('modal-root');
  return !!root && [...root.children].some((c) => !c.classList.contains('leaving'));
}

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  if (overlayOpen()) return;
  const hash = PAGE_KEYS[e.key];
  if (hash) {
    e.preventDefault();
    if ((location.hash || '#/instances') === hash) navigate();
    else location.hash = hash;
    return;
  }
  if (e.key === '/' || e.key === 't' || e.key === 'T') {
    const cmd = document.getElementById('cmd-in');
    if (!cmd) return;
    e.preventDefault();
    cmd.focus();
  }
});

// Radio groups of buttons (role="radiogroup" holding role="radio" items) are one Tab stop:
// the checked item has tabindex 0 and the others -1 (`radioTab`). Within a group under
// `root`, the arrow keys move to the next or previous item and choose it by a click, Home
// and End to the first and the last; the focus moves first, since choosing may redraw.
// Wiring the same root again changes nothing.
function radioTab(on) { return `tabindex="${on ? 0 : -1}"`; }

const radioRoots = new WeakSet();

function radioArrows(root) {
  if (radioRoots.has(root)) return;
  radioRoots.add(root);
  root.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const item = e.target.closest ? e.target.closest('[role="radio"]') : null;
    const group = item ? item.closest('[role="radiogroup"]') : null;
    if (!group || !root.contains(group)) return;
    const list = [...group.querySelectorAll('[role="radio"]')].filter((i) => !i.disabled);
    const at = list.indexOf(item);
    const to = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: list.length - 1 }[e.key];
    if (to === undefined || at < 0) return;
    e.preventDefault();
    const next = list[(to + list.length) % list.length];
    next.focus();
    next.click();
  });
}
