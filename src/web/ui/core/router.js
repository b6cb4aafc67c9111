// The hash router. Every page change is one view with its own generation: a step that
// waited checks stale(gen) and gives up when a newer view started. A view owns at most
// one poll, one event stream and one unsaved-changes counter, all cleared here.
let viewGen = 0;
let curHash = '';
let dirtyCheck = null;
let pollTimer = null;
let prTimer = null;
let consoleES = null;
let lastAnimKey = '';
let samePage = false;
let keysBefore = null;
let appearanceView = null;   // the open appearance section's redraw
let leaveAsking = false;     // the unsaved-changes question is open

function Main() { return document.getElementById('main'); }

function stale(gen) { return gen !== viewGen; }

// Replaces the view's one repeating poll; nothing for a stale generation.
function startPoll(fn, ms, gen) {
  if (stale(gen)) return;
  clearInterval(pollTimer);
  const timer = setInterval(() => {
    if (stale(gen)) { clearInterval(timer); return; }
    fn();
  }, ms);
  pollTimer = timer;
}

// A sub-view inside one address (the create and import flows): new generation, no poll.
function beginCreateView() {
  clearInterval(pollTimer);
  pollTimer = null;
  return ++viewGen;
}

// Puts `hash` into the address bar without a hash event.
function setHashQuietly(hash) {
  if (location.hash !== hash) history.replaceState(history.state, '', hash);
}

// {view, arg} of a hash; unknown or malformed addresses give the instance list.
function parseRoute(hash) {
  const m = /^#\/([a-z]+)(?:\/(.*))?$/.exec(hash);
  let arg = '';
  try { arg = m && m[2] !== undefined ? decodeURIComponent(m[2]) : ''; } catch (e) { return { view: 'instances', arg: '' }; }
  const view = m ? m[1] : 'instances';
  const known = ['instances', 'create', 'inst', 'settings', 'tunnels', 'task'];
  if (!known.includes(view) || ((view === 'inst' || view === 'task') && !arg)) return { view: 'instances', arg: '' };
  return { view, arg };
}

// Asks before a view with unsaved changes is left; resolves to whether to go on.
async function mayLeave(target) {
  const n = dirtyCheck ? dirtyCheck() : 0;
  if (n <= 0) return true;
  if (curHash) setHashQuietly(curHash);
  leaveAsking = true;
  const ok = await confirmModal({
    title: '放弃未保存的修改？',
    body: `当前页面还有 <b>${n}</b> 项修改没有保存，离开后这些修改会丢失。`,
    okText: `放弃 ${n} 项修改`, cancelText: '继续编辑', danger: true,
  });
  leaveAsking = false;
  if (!ok) return false;
  setHashQuietly(target);
  return true;
}

function markNav(view) {
  const nav = view === 'inst' ? 'instances' : view === 'task' ? 'create' : view;
  for (const a of document.querySelectorAll('#sidebar .nav-item')) {
    const on = a.dataset.nav === nav;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  slideKeys(keysBefore, 'nav');
}

// Pages whose script is not loaded fall back to the instance list.
function dispatchView(view, arg) {
  switch (view) {
    case 'create': return typeof renderCreate === 'function' ? renderCreate(arg) : renderInstances();
    case 'inst': {
      if (typeof renderDetail !== 'function') return renderInstances();
      const cut = arg.indexOf('/');
      return renderDetail(cut < 0 ? arg : arg.slice(0, cut), cut < 0 ? '' : arg.slice(cut + 1));
    }
    case 'settings': return typeof renderSettings === 'function' ? renderSettings(arg) : renderInstances();
    case 'tunnels': return typeof renderTunnels === 'function' ? renderTunnels() : renderInstances();
    case 'task': return typeof renderTaskPage === 'function' ? renderTaskPage(arg) : renderInstances();
    default: return renderInstances();
  }
}

// Draws the page of the current address (also when it is already shown).
async function navigate() {
  const target = location.hash || '#/instances';
  if (leaveAsking) { if (curHash) setHashQuietly(curHash); return; }
  if (!(await mayLeave(target))) return;
  dirtyCheck = null;
  appearanceView = null;
  curHash = target;
  viewGen++;
  if (consoleES) { consoleES.close(); consoleES = null; }
  clearInterval(pollTimer);
  pollTimer = null;
  clearTimeout(prTimer);
  prTimer = null;
  closeMenus(true);
  keysBefore = keyRects();
  const { view, arg } = parseRoute(target);
  markNav(view);
  const key = view === 'inst' ? `inst/${arg.split('/')[0]}` : view === 'task' ? `task/${arg}` : view;
  samePage = key === lastAnimKey;
  lastAnimKey = key;
  if (!samePage) playClass(Main(), 'view-enter');
  try {
    await dispatchView(view, arg);
  } catch (e) {
    console.error('页面绘制失败', e);
  }
}

window.addEventListener('hashchange', navigate);

// A click on an in-app link to the page already shown gets no hash event: redraw.
document.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
  const a = e.target.closest && e.target.closest('a[href^="#/"]');
  if (!a || a.getAttribute('href') !== (location.hash || '#/instances')) return;
  e.preventDefault();
  navigate();
});
