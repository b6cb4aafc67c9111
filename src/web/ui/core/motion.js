// Motion helpers. Only transform and opacity move; when the system asks for reduced
// motion every helper switches state at once.
const MOTION = { short: 160, medium: 220, ease: 'cubic-bezier(.22,1,.36,1)' };

function reducedMotion() {
  return matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Replays a one-shot animation class; it is taken off when the element's own animation
// ends (animations of its children bubble up and are ignored).
function playClass(el, cls) {
  if (!el || reducedMotion()) return;
  el.classList.remove(cls);
  void el.offsetWidth;
  el.classList.add(cls);
  const done = (e) => {
    if (e.target !== el) return;
    el.classList.remove(cls);
    el.removeEventListener('animationend', done);
  };
  el.addEventListener('animationend', done);
}

// Runs `mutate`, then slides every child of `parent` that moved by more than half a
// pixel from its old place to its new one.
function flipList(parent, mutate) {
  const before = new Map();
  for (const child of parent.children) before.set(child, child.getBoundingClientRect().top);
  mutate();
  if (reducedMotion()) return;
  for (const child of parent.children) {
    if (!before.has(child)) continue;
    const dy = before.get(child) - child.getBoundingClientRect().top;
    if (Math.abs(dy) <= 0.5) continue;
    child.animate([{ transform: `translateY(${dy}px)` }, { transform: 'none' }],
      { duration: MOTION.medium, easing: MOTION.ease });
  }
}

// Plays the leave animation of an overlay and removes it after `ms`; an element that is
// already leaving is left alone.
function dismiss(el, ms = MOTION.short) {
  if (!el || el.classList.contains('leaving')) return;
  el.classList.add('leaving');
  if (reducedMotion()) { el.remove(); return; }
  el.classList.remove('enter');
  el.classList.add('leave');
  setTimeout(() => el.remove(), ms);
}

// The key-cap highlights that slide between items: the sidebar, the detail page's tabs,
// the settings sections and segmented controls.
const KEY_CAPS = {
  nav: '#sidebar .nav-item.active',
  tab: '.tabs > .cur',
  set: '.set-nav > .active',
  seg: '.seg > .on',
};

function keyRects() {
  const out = {};
  for (const [name, sel] of Object.entries(KEY_CAPS)) {
    const el = document.querySelector(sel);
    if (el) out[name] = el.getBoundingClientRect();
  }
  return out;
}

// Slides the plate of highlight `which` (one name, a list, or all when absent) from its
// place in `before` (from keyRects) to the item now current. Only the plate moves.
function slideKeys(before, which) {
  if (!before || reducedMotion()) return;
  const names = which ? [].concat(which) : Object.keys(KEY_CAPS);
  for (const name of names) {
    const old = before[name];
    const el = document.querySelector(KEY_CAPS[name]);
    if (!old || !el) continue;
    const now = el.getBoundingClientRect();
    const dx = old.left - now.left;
    const dy = old.top - now.top;
    if (Math.abs(dx) < 0.5 && Math.abs(dy) < 0.5 && Math.abs(old.width - now.width) < 0.5) continue;
    const sx = now.width ? old.width / now.width : 1;
    const sy = now.height ? old.height / now.height : 1;
    const opts = { duration: MOTION.medium, easing: MOTION.ease, pseudoElement: '::before' };
    el.animate([{ transformOrigin: '0 0', transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})` },
      { transformOrigin: '0 0', transform: 'none' }], opts);
    if (name === 'nav') el.animate([{ opacity: 0 }, { opacity: 1 }], { ...opts, pseudoElement: '::after' });
  }
}
