// Wizard step 0: the server core, one radio group of cards in groups.
const CORE_GROUPS = [
  ['原版与轻量', ['vanilla']],
  ['插件服（Bukkit / Spigot 系）', ['paper', 'purpur', 'leaves', 'folia']],
  ['模组服（加载器）', ['fabric', 'forge', 'neoforge']],
  ['混合服（模组 + 插件）', ['mohist', 'banner']],
  ['群组代理', ['velocity', 'waterfall']],
];
const CORE_RECOMMENDED = 'paper';

// [title, [core…]] of the listed cores: the table's groups that hold any, then "其它".
function coreGroupsOf(list) {
  const ids = list.map((c) => String(c.id));
  const grouped = new Set(CORE_GROUPS.flatMap(([, g]) => g));
  const out = CORE_GROUPS.map(([title, g]) => [title, g.filter((id) => ids.includes(id))]).filter(([, g]) => g.length);
  const rest = ids.filter((id) => !grouped.has(id));
  if (rest.length) out.push(['其它', rest]);
  return out;
}

function coreCardHTML(c, on, first) {
  const rec = c.id === CORE_RECOMMENDED;
  const tab = on || first ? '0' : '-1';
  return `<div class="core-card${on ? ' on' : ''}" role="radio" aria-checked="${on}" tabindex="${tab}" data-core="${esc(c.id)}" ` +
    `aria-label="${esc(coreName(c.id) + (rec ? '（新手推荐）' : ''))}">${avatarOf(c.id)}<div class="cc-main">` +
    `<div class="cc-head"><span class="cc-name">${esc(coreName(c.id))}</span>${c.tag ? `<span class="tag neutral">${esc(c.tag)}</span>` : ''}` +
    `${rec ? '<span class="rec-badge">新手推荐</span>' : ''}</div><div class="cc-desc">${esc(c.desc || '')}</div></div>` +
    `<span class="cc-check">${on ? icon('check', 'pop') : ''}</span></div>`;
}

function drawWizCore() {
  const { gen, main, next } = wizPage(skeletonRows(6), { backText: '返回', wide: true });
  next.addEventListener('click', () => { if (wiz.core) wizGo(1); });
  loadWizCores(gen, main, next);
}

async function loadWizCores(gen, main, next) {
  const body = $('.wiz-body', main);
  let list;
  try {
    list = await api('/api/cores');
  } catch (e) {
    if (!stale(gen)) body.innerHTML = errBox('无法获取服务端核心列表', e);
    return;
  }
  if (stale(gen)) return;
  list = (Array.isArray(list) ? list : []).filter((c) => c && typeof c.id === 'string');
  for (const c of list) CORES[c.id] = c;
  const byId = new Map(list.map((c) => [c.id, c]));
  const groups = coreGroupsOf(list);
  const firstId = wiz.core && byId.has(wiz.core) ? null : (groups[0] || [null, []])[1][0];
  body.innerHTML = `<div class="core-groups" role="radiogroup" aria-label="服务端核心">${groups.map(([title, ids]) =>
    `<section class="core-group"><h2 class="cg-title">${esc(title)}</h2><div class="core-grid">` +
    `${ids.map((id) => coreCardHTML(byId.get(id), id === wiz.core, id === firstId)).join('')}</div></section>`).join('')}</div>`;
  next.disabled = !(wiz.core && byId.has(wiz.core));
  paintWizSum();
  bindCoreCards(body, next);
}

function bindCoreCards(body, next) {
  const cards = [...body.querySelectorAll('.core-card')];
  const select = (card) => {
    wiz.core = card.dataset.core;
    for (const c of cards) {
      const on = c === card;
      if (c.classList.contains('on') === on && c.tabIndex === (on ? 0 : -1)) continue;
      c.classList.toggle('on', on);
      c.setAttribute('aria-checked', String(on));
      c.tabIndex = on ? 0 : -1;
      c.querySelector('.cc-check').innerHTML = on ? icon('check', 'pop') : '';
    }
    next.disabled = false;
    paintWizSum();
  };
  const forward = () => { if (wiz.core) wizGo(1); };
  for (const card of cards) {
    card.addEventListener('click', () => select(card));
    card.addEventListener('dblclick', () => { select(card); forward(); });
    card.addEventListener('keydown', (e) => {
      if (e.key === ' ') { e.preventDefault(); select(card); return; }
      if (e.key === 'Enter') { e.preventDefault(); select(card); forward(); }
    });
  }
  radioArrows(body);
}
