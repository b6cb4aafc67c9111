// Run-state pills, segmented bars and loading skeletons.
const ST_TEXT = { running: '运行中', starting: '启动中…', stopping: '正在停止…', stopped: '已停止' };
const ST_CLASSES = ['running', 'starting', 'stopping', 'stopped'];

function stClass(state) { return ST_CLASSES.includes(state) ? state : 'other'; }

// A state pill: a pixel light and the label (the colour is never the only signal).
function stPill(state, meta) {
  const label = Object.prototype.hasOwnProperty.call(ST_TEXT, state) ? ST_TEXT[state] : String(state ?? '');
  return `<span class="st-pill ${stClass(state)}"><span class="dot" aria-hidden="true"></span>` +
    `<span class="st-label">${esc(label)}</span>${meta ? `<span class="st-meta">${esc(meta)}</span>` : ''}</span>`;
}

// Plays the change of a pill already drawn in state `to`: the colour moves from the old
// state's, the old label slides out, and entering "running" sends a ripple from the light.
function animatePill(pill, from, to) {
  if (!pill || from === to || reducedMotion()) return;
  const label = pill.querySelector('.st-label');
  pill.classList.remove(stClass(to));
  pill.classList.add(stClass(from));
  void pill.offsetWidth;
  pill.classList.remove(stClass(from));
  pill.classList.add(stClass(to));
  if (label) {
    const old = document.createElement('span');
    old.className = 'st-label label-out';
    old.setAttribute('aria-hidden', 'true');
    old.textContent = Object.prototype.hasOwnProperty.call(ST_TEXT, from) ? ST_TEXT[from] : String(from ?? '');
    label.before(old);
    const drop = () => old.remove();
    old.addEventListener('animationend', drop);
    setTimeout(drop, 400);
    playClass(label, 'label-in');
  }
  if (to === 'running') playClass(pill.querySelector('.dot'), 'ping');
}

// A bar of `n` cells, the first `on` lit; with `head` the last lit cell blinks.
function xpBar(n, on, cls, head) {
  let cells = '';
  for (let i = 0; i < n; i++) {
    const lit = i < on;
    const isHead = head && lit && i === on - 1;
    cells += `<i class="${lit ? 'lit' : ''}${isHead ? ' head' : ''}" style="--n:${i}" data-i="${i}"></i>`;
  }
  return `<div class="xp${cls ? ` ${cls}` : ''}${head ? ' run' : ''}" aria-hidden="true">${cells}</div>`;
}

function skeletonCards(n = 6) {
  const card = '<div class="sk-card"><div class="row"><span class="sk avatar"></span><div class="grow">' +
    '<div class="sk" style="width:55%"></div><div class="sk" style="width:35%;margin-top:8px"></div></div>' +
    '<span class="sk chip"></span></div><div class="row" style="margin-top:14px"><span class="sk chip"></span>' +
    '<span class="sk chip"></span></div><div class="sk" style="margin-top:14px;width:80%"></div>' +
    '<div class="row" style="margin-top:14px"><span class="sk button"></span><span class="grow"></span></div></div>';
  return `<div class="cards sk-cards" aria-busy="true" aria-label="加载中">${card.repeat(n)}</div>`;
}

function skeletonRows(n = 7) {
  const row = '<div class="sk-row row"><span class="sk" style="width:32px;height:32px"></span><div class="grow">' +
    '<div class="sk" style="width:40%"></div><div class="sk" style="width:24%;margin-top:8px"></div></div></div>';
  return `<div class="sk-rows" aria-busy="true" aria-label="加载中">${row.repeat(n)}</div>`;
}
