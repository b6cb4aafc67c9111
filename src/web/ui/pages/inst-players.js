// The players tab of the detail page: who is online, and the whitelist, operator and ban
// lists with the actions on them.
const PLAYER_REDRAW_MS = 800;

// The three lists below the online players: [key of the reply, title, add, remove, hint].
const PLAYER_LISTS = [
  { key: 'whitelist', title: '白名单', add: 'whitelist-add', remove: 'whitelist-remove', hint: '要在「常用设置」里打开白名单（white-list）才生效。' },
  { key: 'ops', title: '管理员 OP', add: 'op', remove: 'deop' },
  { key: 'banned', title: '封禁名单', add: 'ban', remove: 'pardon' },
];

function playerNames(list) {
  if (!Array.isArray(list)) return [];
  return list.map((e) => (e && typeof e === 'object' ? e.name : e)).filter((n) => typeof n === 'string' && n !== '');
}

function playerSecHead(title, n, extra) {
  return `<div class="pl-head"><h3>${esc(`${title}（${n}）`)}</h3>${extra || ''}</div>`;
}

function playersHTML(lists) {
  const online = playerNames(lists.online);
  const onlineBadges = online.length
    ? online.map((p) => `<span class="pl-badge">${icon('player')}<span class="pl-name">${esc(p)}</span>` +
      `<button class="btn sm ghost pl-act" type="button" data-act="op" data-p="${esc(p)}" title="设为管理员" aria-label="${esc(`OP ${p}`)}">OP</button>` +
      `<button class="btn sm ghost pl-act" type="button" data-act="kick" data-p="${esc(p)}" title="踢出" aria-label="${esc(`踢 ${p}`)}">踢</button></span>`).join('')
    : '<div class="pl-none">暂无玩家在线</div>';
  let html = `<section class="card pl-sec" data-sec="online">${playerSecHead('在线玩家', online.length,
    `<button class="btn sm pl-refresh" type="button">${icon('refresh')}刷新</button>`)}<div class="pl-badges">${onlineBadges}</div></section>`;
  for (const s of PLAYER_LISTS) {
    const names = playerNames(lists[s.key]);
    const badges = names.length
      ? names.map((p) => `<span class="pl-badge"><span class="pl-name">${esc(p)}</span>` +
        `<button class="btn sm ghost icon-only pl-act" type="button" data-act="${s.remove}" data-p="${esc(p)}" title="移除" ` +
        `aria-label="${esc(`移除 ${p}（${s.title}）`)}">${icon('x')}</button></span>`).join('')
      : '<div class="pl-none">空</div>';
    html += `<section class="card pl-sec" data-sec="${s.key}">${playerSecHead(s.title, names.length)}` +
      (s.hint ? `<p class="hint">${esc(s.hint)}</p>` : '') +
      `<input type="text" class="pl-add" data-act="${s.add}" placeholder="输入玩家名，回车添加" maxlength="64" autocomplete="off" ` +
      `spellcheck="false" aria-label="${esc(`添加玩家到${s.title}`)}"><div class="pl-badges">${badges}</div></section>`;
  }
  return `<div class="pl-tab">${html}</div>`;
}

function renderPlayersTab(body, inst, gen) {
  const base = `/api/instances/${encodeURIComponent(inst.name)}/players`;
  let seq = 0;

  // Reads the lists and redraws; typed add fields and the focus survive a redraw.
  async function load() {
    const mine = ++seq;
    let lists;
    try {
      lists = await api(base);
    } catch (e) {
      if (stale(gen) || mine !== seq) return;
      body.innerHTML = errBox('无法读取玩家列表', e);
      return;
    }
    if (stale(gen) || mine !== seq) return;
    const typed = {};
    for (const f of body.querySelectorAll('.pl-add')) typed[f.dataset.act] = f.value;
    const active = document.activeElement;
    const focusAct = active && active.classList && active.classList.contains('pl-add') && body.contains(active)
      ? active.dataset.act : '';
    body.innerHTML = playersHTML(lists && typeof lists === 'object' ? lists : {});
    for (const f of body.querySelectorAll('.pl-add')) {
      if (typed[f.dataset.act]) f.value = typed[f.dataset.act];
      if (f.dataset.act === focusAct) f.focus();
    }
  }

  async function act(action, player) {
    try {
      await api(base, { method: 'POST', body: { action, player } });
    } catch (e) {
      if (!stale(gen)) toastErr(playerActText(action, player, false), e);
      return;
    }
    if (stale(gen)) return;
    toast(playerActText(action, player, true, inst.status));
    setTimeout(() => { if (!stale(gen)) load(); }, PLAYER_REDRAW_MS);
  }

  body.addEventListener('click', (e) => {
    if (stale(gen)) return;
    const btn = e.target.closest('button');
    if (!btn || !body.contains(btn)) return;
    if (btn.classList.contains('pl-refresh')) load();
    else if (btn.classList.contains('pl-act')) act(btn.dataset.act, btn.dataset.p);
  });
  body.addEventListener('keydown', (e) => {
    const f = e.target;
    if (e.key !== 'Enter' || e.isComposing || !f.classList || !f.classList.contains('pl-add')) return;
    e.preventDefault();
    const player = f.value.trim();
    if (!player) return;
    f.value = '';
    act(f.dataset.act, player);
  });
  body.innerHTML = `<div class="pl-tab">${skeletonRows(4)}</div>`;
  return load();
}
