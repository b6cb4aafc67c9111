// The main page script, loaded last: the start sequence. The core (core/*.js) and the
// shared widgets (widgets/*.js) are loaded before the feature scripts; the pages before
// this file.

// Functions of later pages and feature scripts run only when they are loaded.
function callIfDefined(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try { return fn(...args); } catch (e) { console.error(e); return undefined; }
}

async function boot() {
  let info;
  try {
    info = await api('/api/app');
  } catch (e) {
    // A LAN visitor without a session keeps the password mask; a login reloads the page.
    if (e && e.needLogin) return;
    const app = document.getElementById('app');
    app.innerHTML = '<div class="boot-fail" role="alert">无法连接 Tarnhold 后端。请通过程序窗口打开本页面。</div>';
    return;
  }
  document.getElementById('app-ver').textContent = info && info.version ? String(info.version) : '';
  setHostPlatform(info && info.platform);
  try {
    const list = await api('/api/cores');
    const map = {};
    for (const c of Array.isArray(list) ? list : []) if (c && c.id) map[c.id] = c;
    CORES = map;
  } catch (e) {
    CORES = {};
  }
  await navigate();
  for (const mod of [window.THAssist, window.THMcp]) {
    if (mod && typeof mod.init === 'function') callIfDefined(() => mod.init());
  }
  document.dispatchEvent(new Event('th-ready'));
  callIfDefined(window.initChromeReport, info);
  callIfDefined(window.applyBackground);
  callIfDefined(window.showOnboarding, info);
}

boot();
