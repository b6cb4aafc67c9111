// Wizard steps 1 and 2: the game version and the core's build.
const WIZ_VERSION_ROWS = 300;
const WIZ_BUILD_ROWS = 200;
const WIZ_SOURCE_HINT = '可在「设置 → 下载与网络」换一个下载源后重试。';
let wizVerLoads = 0;   // the newest version load; older replies are dropped

// The version chosen when the current one is not listed: the first latest release,
// else the first that is not a snapshot, else none.
function wizDefaultVersion(list) {
  const plain = list.filter((v) => v.type !== 'snapshot');
  const pick = plain.find((v) => v.latest) || plain[0];
  return pick ? String(pick.id) : null;
}

// The versions whose id holds the search text (plain, case-sensitive), at most 300.
function wizVersionMatches(list, q) {
  return list.filter((v) => String(v.id).includes(q)).slice(0, WIZ_VERSION_ROWS);
}

// The release day of a version ("2024-01-01"), or '' when it carries none.
function releaseDay(t) {
  const s = typeof t === 'string' ? t : '';
  return /^\d{4}-\d{2}-\d{2}/.test(s) ? s.slice(0, 10) : '';
}

function verRowHTML(v, on) {
  const id = String(v.id);
  return `<div class="ver-row${on ? ' on' : ''}" role="option" aria-selected="${on}" tabindex="${on ? 0 : -1}" data-id="${esc(id)}">` +
    `<span class="vr-id mono">${esc(id)}</span>${v.latest ? '<span class="ver-tag">最新</span>' : ''}` +
    `<span class="vr-date hint num">${esc(releaseDay(v.releaseTime))}</span><span class="grow"></span>` +
    `<span class="vr-type hint">${v.type === 'snapshot' ? '快照' : '正式版'}</span></div>`;
}

// Click selects a row, a double click or Enter also goes on; `onPick(id)` selects.
function bindPickRows(box, onPick, onGo) {
  box.addEventListener('click', (e) => {
    const row = e.target.closest('[data-id]');
    if (row) onPick(row.dataset.id);
  });
  box.addEventListener('dblclick', (e) => {
    const row = e.target.closest('[data-id]');
    if (row) { onPick(row.dataset.id); onGo(); }
  });
  box.addEventListener('keydown', (e) => {
    const row = e.target.closest('[data-id]');
    if (!row || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    onPick(row.dataset.id);
    if (e.key === 'Enter') onGo();
  });
}

// Marks the row of `id` chosen in a drawn list.
function markPicked(box, id) {
  for (const row of box.querySelectorAll('[data-id]')) {
    const on = row.dataset.id === id;
    row.classList.toggle('on', on);
    row.setAttribute('aria-selected', String(on));
    row.tabIndex = on ? 0 : -1;
  }
}

function drawWizVersion() {
  const snap = wiz.core === 'vanilla'
    ? '<label class="row wiz-snap"><span class="switch"><input type="checkbox" id="wiz-snap"' +
      `${wiz.snapshots ? ' checked' : ''}><span></span></span>显示快照版</label>` : '';
  const body = `<div class="row wiz-tools"><div class="search-field">${icon('search')}<input type="search" id="wiz-ver-q" ` +
    'placeholder="搜索版本号，如 1.20.1 / 26.2" aria-label="搜索版本号" autocomplete="off"></div>' +
    `<span class="grow"></span>${snap}</div><div class="ver-list" id="wiz-vers" role="listbox" aria-label="版本">${skeletonRows(8)}</div>`;
  const { gen, main, next } = wizPage(body, { backTo: 0 });
  const box = $('#wiz-vers', main);
  const q = $('#wiz-ver-q', main);
  let versions = [];
  const forward = () => { if (!next.disabled && wiz.mc) { wiz.build = null; wizGo(2); } };
  const drawList = () => {
    const rows = wizVersionMatches(versions, q.value);
    box.innerHTML = rows.length ? rows.map((v) => verRowHTML(v, String(v.id) === wiz.mc)).join('')
      : '<div class="ver-empty hint">没有匹配的版本</div>';
  };
  const load = async () => {
    const n = ++wizVerLoads;
    next.disabled = true;
    let list;
    try {
      list = await api(`/api/mcversions?core=${encodeURIComponent(wiz.core)}&snapshots=${wiz.snapshots ? 1 : 0}`);
    } catch (e) {
      if (stale(gen) || n !== wizVerLoads) return;
      versions = [];
      box.innerHTML = errBox('无法获取版本清单', e, { hint: WIZ_SOURCE_HINT });
      return;
    }
    if (stale(gen) || n !== wizVerLoads) return;
    versions = (Array.isArray(list) ? list : []).filter((v) => v && v.id !== undefined && v.id !== null);
    if (!versions.some((v) => String(v.id) === wiz.mc)) wiz.mc = wizDefaultVersion(versions);
    next.disabled = !wiz.mc;
    paintWizSum();
    drawList();
    const on = $('.ver-row.on', box);
    if (on) on.scrollIntoView({ block: 'nearest' });
  };
  q.addEventListener('input', () => { if (versions.length) drawList(); });
  const sw = $('#wiz-snap', main);
  if (sw) sw.addEventListener('change', () => { wiz.snapshots = sw.checked; load(); });
  bindPickRows(box, (id) => {
    if (!versions.length) return;
    wiz.mc = id;
    markPicked(box, id);
    next.disabled = false;
    paintWizSum();
  }, forward);
  next.addEventListener('click', forward);
  load();
}

function buildRowHTML(b, on) {
  const id = String(b.id);
  return `<div class="ver-row${on ? ' on' : ''}" role="option" aria-selected="${on}" tabindex="${on ? 0 : -1}" data-id="${esc(id)}">` +
    `<span class="vr-id mono">${esc(id)}</span>${b.recommended ? '<span class="ver-tag">推荐</span>' : ''}` +
    `<span class="grow"></span><span class="vr-type hint">${esc(b.label || '')}</span></div>`;
}

// The build chosen when none is: the first recommended, else the first.
function wizDefaultBuild(list) {
  const pick = list.find((b) => b.recommended) || list[0];
  return pick ? String(pick.id) : null;
}

function drawWizBuild() {
  if (wiz.core === 'vanilla') {
    wiz.build = '';
    wizGo(3);
    return;
  }
  const mc = (coreKind(wiz.core) === 'proxy' ? '' : 'MC ') + wiz.mc;
  const body = `<p class="wiz-line">为 ${esc(mc)} 选择 ${esc(coreName(wiz.core))} 构建（默认推荐最新稳定）</p>` +
    `<div class="ver-list" id="wiz-builds" role="listbox" aria-label="构建">${skeletonRows(6)}</div>`;
  const { gen, main, next } = wizPage(body, { backTo: 1 });
  const box = $('#wiz-builds', main);
  const forward = () => { if (wiz.build) wizGo(3); };
  next.addEventListener('click', forward);
  (async () => {
    let list;
    try {
      list = await api(`/api/builds?core=${encodeURIComponent(wiz.core)}&mc=${encodeURIComponent(wiz.mc)}`);
      list = (Array.isArray(list) ? list : []).filter((b) => b && b.id !== undefined && b.id !== null);
      if (!list.length) throw new Error(`${wiz.mc} 暂无 ${coreName(wiz.core)} 构建，请换个版本或核心`);
    } catch (e) {
      if (!stale(gen)) box.innerHTML = errBox('无法获取构建列表', e, { hint: WIZ_SOURCE_HINT });
      return;
    }
    if (stale(gen)) return;
    if (!wiz.build || !list.some((b) => String(b.id) === wiz.build)) wiz.build = wizDefaultBuild(list);
    box.innerHTML = list.slice(0, WIZ_BUILD_ROWS).map((b) => buildRowHTML(b, String(b.id) === wiz.build)).join('');
    next.disabled = false;
    paintWizSum();
    bindPickRows(box, (id) => { wiz.build = id; markPicked(box, id); paintWizSum(); }, forward);
  })();
}
