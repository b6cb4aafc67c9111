// The instance detail page (#/inst/<name>[/<tab>]): the head with the server's state and
// its start and stop buttons, the tab bar, and the body of the chosen tab. The tabs of
// other scripts are mounted by name and only when they are loaded.
const DETAIL_HEAD_MS = 2500;
// The head refreshes on a timer of its own: the tabs that poll take the view's one poll
// timer, and the head must stay current on every tab.
let detailHeadTimer = null;

// The global drawing function of each built-in tab, or null while its script is not loaded.
const DETAIL_TAB_FNS = {
  players: () => (typeof renderPlayersTab === 'function' ? renderPlayersTab : null),
  backups: () => (typeof renderBackupsTab === 'function' ? renderBackupsTab : null),
  tasks: () => (typeof renderTasksTab === 'function' ? renderTasksTab : null),
  res: () => (typeof renderResTab === 'function' ? renderResTab : null),
  common: () => (typeof renderCommonTab === 'function' ? renderCommonTab : null),
  raw: () => (typeof renderRawTab === 'function' ? renderRawTab : null),
  jvm: () => (typeof renderJvmTab === 'function' ? renderJvmTab : null),
};

// The page object of each feature tab, or null while its script is not loaded.
const DETAIL_FEATURES = {
  cart: () => (typeof THModCart !== 'undefined' ? THModCart : null),
  music: () => (typeof THMusic !== 'undefined' ? THMusic : null),
  gameai: () => (typeof THGameChat !== 'undefined' ? THGameChat : null),
  companion: () => (typeof THCompanion !== 'undefined' ? THCompanion : null),
};

// Whether a feature tab is offered: its object is loaded and its `applies` accepts the
// server (the music object takes the core id, the others the summary).
function featureApplies(id, inst) {
  const obj = DETAIL_FEATURES[id]();
  if (!obj || typeof obj.applies !== 'function' || typeof obj.render !== 'function') return false;
  try {
    return !!obj.applies(id === 'music' ? inst.core : inst);
  } catch (e) {
    console.error('功能页判断失败', id, e);
    return false;
  }
}

// The tabs offered for a server, in bar order: [{id, label}].
function detailTabs(inst) {
  const proxy = instIsProxy(inst);
  const vanilla = inst.core === 'vanilla';
  const all = [
    ['console', '控制台', true],
    ['players', '玩家', !proxy],
    ['backups', '备份', !proxy],
    ['tasks', '定时任务', true],
    ['res', '资源', !vanilla],
    ['cart', '待装清单', null],
    ['music', '音乐共享', null],
    ['gameai', '游戏内 AI', null],
    ['companion', '伙伴', null],
    ['common', '常用设置', !proxy],
    ['raw', '全部配置', !proxy],
    ['jvm', '内存 / 启动', true],
  ];
  return all.filter(([id, , on]) => (on === null ? featureApplies(id, inst) : on)).map(([id, label]) => ({ id, label }));
}

// The status pill of the head; while running with the uptime and, for game servers, the
// online count.
function headStatus(inst) {
  if (inst.status !== 'running') return stPill(inst.status);
  let meta = `· ${fmtDur(inst.uptimeSec)}`;
  if (!instIsProxy(inst)) meta += ` · ${Number(inst.onlineCount) || 0}/${Number(inst.maxPlayers) || 0} 人`;
  return stPill(inst.status, meta);
}

function detailHeadHTML(inst) {
  const name = inst.name;
  const line = `<span class="det-pill" id="det-pill">${headStatus(inst)}</span>${coreBadge(inst.core)}` +
    `<span class="badge">${instIsProxy(inst) ? 'v' : 'MC '}${esc(inst.mc)}</span>` +
    `<span class="badge" data-java-badge>Java ${esc(inst.javaMajor)}</span>`;
  const actions = `<button class="btn primary" type="button" id="det-start" aria-label="启动 ${esc(name)}">${icon('play')}启动</button>` +
    `<button class="btn" type="button" id="det-stop" aria-label="停止 ${esc(name)}">${icon('stop')}停止</button>` +
    `<button class="btn" type="button" id="det-dir">${icon('folder')}打开文件夹${icon('chevronDown')}</button>`;
  return pageHead(name, line, actions, [{ label: '服务器', href: '#/instances' }, { label: name }]) +
    '<div class="det-java" id="det-java" hidden></div>';
}

function detailTabsHTML(inst, tabs, cur) {
  const base = instHref(inst.name);
  return '<nav class="tabs det-tabs" aria-label="服务器页面">' + tabs.map((t) => `<a href="${esc(`${base}/${t.id}`)}" ` +
    `data-tab="${t.id}"${t.id === cur ? ' class="cur" aria-current="page"' : ''}>${esc(t.label)}</a>`).join('') + '</nav>';
}

// Draws the page of server `name` with tab `tab` (default "console").
async function renderDetail(name, tab) {
  const gen = viewGen;
  const main = Main();
  tab = tab || 'console';
  clearInterval(detailHeadTimer);
  detailHeadTimer = null;
  // Another tab of the same server keeps the old page until the new one is ready.
  if (!samePage) main.innerHTML = `<div class="detail-page" aria-busy="true">${skeletonRows(3)}</div>`;
  let list;
  try {
    list = await api('/api/instances');
  } catch (e) {
    if (stale(gen)) return;
    main.innerHTML = `<div class="detail-page">${errBox('无法获取服务器信息', e)}</div>`;
    return;
  }
  if (stale(gen)) return;
  const inst = Array.isArray(list) ? list.find((s) => s && s.name === name) : null;
  if (!inst) {
    main.innerHTML = `<div class="detail-page"><div class="err-box det-missing"><div class="eb-msg">${icon('warn')}` +
      '<span>服务器不存在</span></div></div></div>';
    return;
  }
  const tabs = detailTabs(inst);
  main.innerHTML = `<div class="detail-page">${detailHeadHTML(inst)}${detailTabsHTML(inst, tabs, tab)}` +
    `<section class="det-body" id="det-body" data-tab="${esc(tab)}"></section></div>`;
  const head = $('.page-head', main);
  head.classList.add('detail-head');
  head.insertAdjacentHTML('afterbegin', avatarOf(inst.core, 'lg'));
  if (samePage) {
    slideKeys(keysBefore, 'tab');
    playClass($('#det-body', main), 'sec-enter');
  }

  const refreshHead = wireDetailHead(main, inst, gen);
  clearInterval(detailHeadTimer);
  const timer = setInterval(() => {
    if (stale(gen)) { clearInterval(timer); return; }
    refreshHead();
  }, DETAIL_HEAD_MS);
  detailHeadTimer = timer;
  javaNotice(main, inst, gen);
  if (tabs.some((t) => t.id === tab)) mountDetailTab($('#det-body', main), tab, inst, gen, refreshHead);
}

// The head's buttons and its refresh; returns `refreshHead`.
function wireDetailHead(main, inst, gen) {
  const name = inst.name;
  const start = $('#det-start', main);
  const stop = $('#det-stop', main);
  const st = { seq: 0, shown: 0 };
  const setButtons = () => {
    start.disabled = inst.status !== 'stopped';
    stop.disabled = inst.status === 'stopped' || inst.status === 'stopping';
  };

  async function refreshHead() {
    if (stale(gen)) return;
    const seq = ++st.seq;
    let list;
    try { list = await api('/api/instances'); } catch (e) { return; }
    if (stale(gen) || seq < st.shown) return;
    st.shown = seq;
    const now = Array.isArray(list) ? list.find((s) => s && s.name === name) : null;
    if (!now) return;
    const from = inst.status;
    inst.status = now.status;
    const slot = $('#det-pill', main);
    const html = headStatus(now);
    if (slot && slot.innerHTML !== html) {
      slot.innerHTML = html;
      animatePill(slot.firstElementChild, from, now.status);
    }
    setButtons();
  }

  async function act(btn, path, okText, failText) {
    btn.disabled = true;
    try {
      await api(instPath(name, path), { method: 'POST' });
      toast(okText);
      refreshHead();
    } catch (e) {
      toastErr(failText, e);
      if (!stale(gen)) btn.disabled = false;
    }
  }
  start.addEventListener('click', () => act(start, '/start', '正在启动，首次生成世界可能需要一两分钟', '无法启动服务器'));
  stop.addEventListener('click', () => act(stop, '/stop', '正在保存世界并停止', '无法停止服务器'));
  const dir = $('#det-dir', main);
  dir.addEventListener('click', () => dropMenu(dir, folderItems(inst)));
  setButtons();
  return refreshHead;
}

// Warns under the head when an installed mod asks for a newer Java than the server has.
async function javaNotice(main, inst, gen) {
  if (instIsProxy(inst) || inst.core === 'vanilla') return;
  let mods;
  try { mods = await api(instPath(inst.name, '/mods')); } catch (e) { return; }
  if (stale(gen)) return;
  const need = Number(mods && mods.needJava) || 0;
  const have = Number(inst.javaMajor) || 0;
  const slot = $('#det-java', main);
  if (!slot || need <= have) return;
  slot.innerHTML = `<a class="det-java-link" href="${esc(`${instHref(inst.name)}/jvm`)}">${icon('warn')}<span>` +
    `${esc(`有模组要求 Java ${need}，这台服务器现在是 Java ${have}，启动可能失败。可在「内存 / 启动」里换 Java。`)}</span></a>`;
  slot.hidden = false;
}

// Draws tab `id` into `body`; a tab whose script is not loaded leaves the body empty.
function mountDetailTab(body, id, inst, gen, refreshHead) {
  const failed = (e) => console.error('标签页绘制失败', id, e);
  try {
    let done;
    if (id === 'console') {
      done = renderConsoleTab(body, inst, gen);
    } else if (DETAIL_TAB_FNS[id]) {
      const fn = DETAIL_TAB_FNS[id]();
      if (fn) done = fn(body, inst, gen);
    } else if (DETAIL_FEATURES[id]) {
      const obj = DETAIL_FEATURES[id]();
      if (obj) done = id === 'music' ? obj.render(body, inst, gen, refreshHead) : obj.render(body, inst, gen);
    }
    if (done && typeof done.catch === 'function') done.catch(failed);
  } catch (e) {
    failed(e);
  }
}
