// The settings page (#/settings/<section>): a section list beside a body. The list is
// built once and stays while the user moves between sections; every section draw reads
// the application info afresh, so a section always shows the server's current values.
// The section functions (pages/set-*.js, and setAI of the AI settings script) draw into
// the body as fn(body, info, gen).
const SETTINGS_SECTIONS = [
  { id: 'appearance', label: '外观', icon: 'palette' },
  { id: 'download', label: '下载与网络', icon: 'globe' },
  { id: 'storage', label: '存储位置', icon: 'folder' },
  { id: 'java', label: 'Java 运行时', icon: 'coffee' },
  { id: 'remote', label: '远程访问', icon: 'phone' },
  { id: 'notify', label: '通知与集成', icon: 'bell' },
  { id: 'ai', label: 'AI（可选）', icon: 'sparkle' },
  { id: 'startup', label: '启动与托盘', icon: 'monitor' },
  { id: 'about', label: '更新与关于', icon: 'info' },
];

// The section drawing function of `id` when its script is loaded (a global function
// of another script may be declared with const, so each name is looked up as written).
function settingsSectionFn(id) {
  switch (id) {
    case 'appearance': return typeof setAppearance === 'function' ? setAppearance : null;
    case 'download': return typeof setDownload === 'function' ? setDownload : null;
    case 'storage': return typeof setStorage === 'function' ? setStorage : null;
    case 'java': return typeof setJava === 'function' ? setJava : null;
    case 'remote': return typeof setRemote === 'function' ? setRemote : null;
    case 'notify': return typeof setNotify === 'function' ? setNotify : null;
    case 'ai': return typeof setAI === 'function' ? setAI : null;
    case 'startup': return typeof setStartup === 'function' ? setStartup : null;
    case 'about': return typeof setAbout === 'function' ? setAbout : null;
    default: return null;
  }
}

function settingsShellHTML() {
  const links = SETTINGS_SECTIONS.map((s) =>
    `<a href="#/settings/${s.id}" data-sec="${s.id}">${icon(s.icon)}<span>${esc(s.label)}</span></a>`).join('');
  return pageHead('设置', '', '', null, '', 'set-eyebrow') +
    `<div class="settings-layout" id="settings-shell"><nav class="set-nav" aria-label="设置分区">${links}</nav>` +
    '<div class="settings-body" id="set-body"></div></div>';
}

async function renderSettings(section) {
  const sec = SETTINGS_SECTIONS.find((s) => s.id === section) || SETTINGS_SECTIONS[0];
  const gen = viewGen;
  if (!document.getElementById('settings-shell')) Main().innerHTML = settingsShellHTML();
  const eyebrow = document.getElementById('set-eyebrow');
  if (eyebrow) eyebrow.textContent = `设置 / ${sec.label}`;
  for (const a of document.querySelectorAll('#settings-shell .set-nav > a')) {
    const on = a.dataset.sec === sec.id;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (samePage) slideKeys(keysBefore, 'set');
  await drawSettingsSection(sec, gen);
}

// Reads the info and draws `sec` into the body, unless the view changed meanwhile.
async function drawSettingsSection(sec, gen) {
  const body = document.getElementById('set-body');
  if (!body) return;
  let info;
  let failure;
  try {
    info = await api('/api/app');
  } catch (e) {
    failure = e;
  }
  if (stale(gen) || !body.isConnected) return;
  // A new body element per draw, so that no listener of an earlier section stays.
  const fresh = body.cloneNode(false);
  fresh.dataset.sec = sec.id;
  body.replaceWith(fresh);
  const fn = settingsSectionFn(sec.id);
  if (failure) {
    fresh.innerHTML = errBox('无法读取设置', failure);
  } else if (fn) {
    try {
      await fn(fresh, info, gen);
    } catch (e) {
      console.error(e);
    }
  } else {
    fresh.innerHTML = settingsHead(sec.label, '');
  }
  if (!stale(gen)) playClass(fresh, 'sec-enter');
}

// Draws the open section again with fresh info (after a change that moves its rows).
function redrawSettings(id, gen) {
  if (stale(gen)) return Promise.resolve();
  const sec = SETTINGS_SECTIONS.find((s) => s.id === id);
  return sec ? drawSettingsSection(sec, gen) : Promise.resolve();
}

// PUT /api/config with only the keys that change; resolves to the public settings.
function putConfig(patch) {
  return api('/api/config', { method: 'PUT', body: patch });
}

// A settings switch that sends {key: state} on change. It is disabled during the
// request; a failure flips it back. `texts` gives the notices: ok(on) and fail(on).
function wireConfigSwitch(input, key, texts) {
  input.addEventListener('change', async () => {
    const on = input.checked;
    input.disabled = true;
    try {
      await putConfig({ [key]: on });
      toast(texts.ok(on));
    } catch (e) {
      input.checked = !on;
      toastErr(texts.fail(on), e);
    } finally {
      input.disabled = false;
    }
  });
}
