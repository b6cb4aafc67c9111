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
