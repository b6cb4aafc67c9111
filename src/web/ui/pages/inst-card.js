// One card of the instance list: head, badges, key values, the status row and actions.
// Names, versions and the message of the day come from server folders: text only.

function instIsProxy(s) { return (s.kind || coreKind(s.core)) === 'proxy'; }

// The online bar's geometry: cells of `per` players for `max` players.
function onlineCells(maxPlayers, online) {
  const max = Math.max(1, Number(maxPlayers) > 0 ? Number(maxPlayers) : 20);
  const per = max <= 20 ? 1 : Math.ceil(max / 20);
  const n = Math.ceil(max / per);
  return { max, per, n, lit: Math.min(n, Math.ceil((Number(online) || 0) / per)) };
}

// Cells lit while starting: one per 3 seconds, never all 20.
function startingCells(uptime) { return Math.min(19, 1 + Math.floor((Number(uptime) || 0) / 3)); }

function statusRowHTML(s) {
  const up = Number(s.uptimeSec) || 0;
  const clock = `<span class="ic-up num">${icon('clock')}${esc(fmtDur(up))}</span>`;
  if (s.status === 'running' && !instIsProxy(s)) {
    const c = onlineCells(s.maxPlayers, s.onlineCount);
    return `<div class="ic-status"><span class="ic-online" title="在线人数（每格 ${c.per} 人）">` +
      `${xpBar(c.n, c.lit, 'success ic-bar')}<span class="num">${esc(s.onlineCount || 0)}/${c.max}</span></span>${clock}</div>`;
  }
  if (s.status === 'running') return `<div class="ic-status"><span class="ic-up num">${icon('clock')}已运行 ${esc(fmtDur(up))}</span></div>`;
  if (s.status === 'starting') {
    return `<div class="ic-status" title="正在启动"><span class="ic-phase">启动中</span>` +
      `${xpBar(20, startingCells(up), 'warn ic-bar', true)}${clock}</div>`;
  }
  if (s.status === 'stopping') {
    return `<div class="ic-status" title="正在保存世界并停止"><span class="ic-phase">保存世界</span>${xpBar(20, 0, 'busy warn ic-bar')}</div>`;
  }
  return '';
}

function instHref(name) { return `#/inst/${encodeURIComponent(name)}`; }

function instActionHTML(s) {
  const name = esc(s.name);
  if (s.status === 'stopped') {
    return `<button class="btn primary sm ic-start" type="button" aria-label="启动 ${name}">${icon('play')}启动</button>`;
  }
  return `<button class="btn sm ic-stop" type="button" aria-label="停止 ${name}"${s.status === 'stopping' ? ' disabled' : ''}>` +
    `${icon('stop')}停止</button>`;
}

function instCardHTML(s) {
  const proxy = instIsProxy(s);
  const name = esc(s.name);
  const row = statusRowHTML(s);
  const kv = (k, v) => `<div><dt>${k}</dt><dd class="num">${esc(v)}</dd></div>`;
  return `<article class="card inst-card st-${stClass(s.status)}" data-name="${name}">` +
    `<div class="ic-head">${avatarOf(s.core)}<div class="ic-title"><a class="ic-name${longWordIn(s.name) ? ' unbroken' : ''}" href="${instHref(s.name)}">${name}</a>` +
    `<div class="ic-sub">${proxy ? '群组代理' : '游戏服务器'}</div></div>${stPill(s.status)}</div>` +
    `<div class="ic-badges">${coreBadge(s.core)}<span class="badge">${proxy ? 'v' : 'MC '}${esc(s.mc)}</span></div>` +
    `<dl class="ic-kv">${proxy ? '' : kv('端口', s.port)}${kv('内存', `${((Number(s.xmxMb) || 0) / 1024).toFixed(1)} GB`)}` +
    `${kv('Java', s.javaMajor)}</dl><div class="collapse ic-status-wrap${row ? '' : ' closed'}"><div>${row}</div></div>` +
    '<div class="ic-motd"></div><div class="ic-actions">' +
    `${instActionHTML(s)}<a class="btn sm ghost" href="${instHref(s.name)}" aria-label="管理 ${name}">管理</a><span class="grow"></span>` +
    `<button class="btn sm ghost icon-only ic-more" type="button" title="更多操作" aria-label="更多操作 ${name}">${icon('more')}</button></div></article>`;
}

// Builds the card element; the message of the day is drawn from text nodes.
function instCardElement(s) {
  const tpl = document.createElement('template');
  tpl.innerHTML = instCardHTML(s);
  const card = tpl.content.firstElementChild;
  const motd = card.querySelector('.ic-motd');
  motd.thMotd = String(s.motd ?? '');
  // A server without a message of the day has no line (the renderer's "(预览)" is for
  // the editor's preview box).
  motd.hidden = !motd.thMotd;
  renderMotd(motd, motd.thMotd);
  return card;
}

// Redraws the message-of-the-day lines (their colours follow light or dark).
function rerenderMotds() {
  for (const el of document.querySelectorAll('.inst-card .ic-motd')) renderMotd(el, el.thMotd || '');
}

// The effects of a state change on a freshly drawn card: the pill's colour and label,
// the online cells lighting one by one, the swapped button and the status row sliding.
function animateCardChange(card, prev, s) {
  if (reducedMotion()) return;
  animatePill(card.querySelector('.st-pill'), prev.status, s.status);
  playClass(card.querySelector('.ic-start, .ic-stop'), 'swap-in');
  if (s.status === 'running') {
    card.querySelectorAll('.ic-online .xp i.lit').forEach((cell, i) => { cell.style.animationDelay = `${120 + 40 * i}ms`; });
  }
  const wrap = card.querySelector('.ic-status-wrap');
  const had = !!statusRowHTML(prev);
  const has = !!statusRowHTML(s);
  if (!had && has) {
    wrap.classList.add('closed');
    requestAnimationFrame(() => requestAnimationFrame(() => wrap.classList.remove('closed')));
  } else if (had && !has) {
    wrap.firstElementChild.innerHTML = statusRowHTML(prev);
    wrap.classList.remove('closed');
    requestAnimationFrame(() => requestAnimationFrame(() => wrap.classList.add('closed')));
  }
}
