// The "伙伴" tab of a server's page: installing the companion mod and its two
// dependencies, what friends' game clients need, the companion settings and no-dig
// zones, the link to the mod, the companions themselves and the mod's recent events.
// Names, positions, errors and events come from the mod and the network: they reach the
// page as text, and only https pages on Modrinth become links.

const CP_POLL_MS = 3000;
const CP_PAGE_HOST = 'modrinth.com';

const CP_ICONS = {
  robot: '<rect x="3" y="5" width="10" height="8" rx="2"/><path d="M8 5V2.8M6 8.5h.01M10 8.5h.01M6.5 11h3M1.5 8.5v2M14.5 8.5v2"/><circle cx="8" cy="2.3" r=".5"/>',
  pickaxe: '<path d="M2.5 5.5C5 2.8 9 2 12.5 3.5 11 2.9 8.5 3.5 6.8 5"/><path d="M10.5 3.5c1.8 2.3 2.4 5.2 1.8 8-.2-2.2-1-4-2.2-5.5"/><path d="m8.8 7.2-6.3 6.3"/>',
  people: '<circle cx="6" cy="5.5" r="2.2"/><path d="M1.8 13.2c.4-2.4 2.1-3.7 4.2-3.7s3.8 1.3 4.2 3.7"/><path d="M10.3 3.6a2.2 2.2 0 0 1 0 4.1M11.6 9.7c1.4.4 2.3 1.6 2.6 3.5"/>',
  heart: '<path d="M8 13.5S2.2 10 2.2 6.1A2.9 2.9 0 0 1 8 4.8a2.9 2.9 0 0 1 5.8 1.3C13.8 10 8 13.5 8 13.5z"/>',
  shield: '<path d="M8 1.8 13 3.8v4c0 3-2.2 5.3-5 6.4-2.8-1.1-5-3.4-5-6.4v-4z"/><path d="m5.8 8 1.5 1.5 2.9-3"/>',
};

// Mod states, link states and companion states: [style, label].
const CP_MOD = { ok: ['', '已装好'], inrange: ['neutral', '能用（不是实测过的版本）'], outdated: ['warn', '要换'], missing: ['warn', '没装'] };
const CP_LINK = {
  off: ['', '没打开'], waiting: ['', '等服务器开好'], connecting: ['starting', '正在连'], live: ['running', '已连上'],
  retrying: ['starting', '断开了，正在重连'], failed: ['stopping', '连不上'],
};
const CP_STATE = { starting: ['starting', '准备中'], idle: ['running', '空闲'], busy: ['starting', '忙'] };
const CP_RESULT = { done: '做完了', incomplete: '没做够', failed: '失败了', cancelled: '停下了', superseded: '被新任务顶掉了', timeout: '超时了' };
const CP_DIMS = [['minecraft:overworld', '主世界'], ['minecraft:the_nether', '下界'], ['minecraft:the_end', '末地']];

const CP_MODPACK_NOTE = '服务器是整合包时，好友还要装同一个版本的整合包；只装这几个模组进不去。';
const CP_MODPACK_GUIDE = '如果服务器是整合包：先装同一个整合包（版本要和服务器一致），再把上面的模组放进那个整合包的 mods 文件夹。';

const cpStr = (v) => (v === null || v === undefined ? '' : String(v));
const cpList = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined) : []);
const cpHas = (table, k) => Object.prototype.hasOwnProperty.call(table, k);
const cpNoMC = (id) => cpStr(id).replace(/^minecraft:/, '');

// A number as a whole number, else with one decimal.
function cpNum(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '';
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}
const cpIsNum = (v) => typeof v === 'number' && Number.isFinite(v);

function cpDimName(id) {
  const hit = CP_DIMS.find(([d]) => d === id);
  return hit ? hit[1] : cpNoMC(id);
}

// An address that may become a link: https on the Modrinth page host only.
function cpPageURL(raw) {
  try {
    const u = new URL(cpStr(raw));
    return u.protocol === 'https:' && u.hostname === CP_PAGE_HOST ? u.href : '';
  } catch (e) {
    return '';
  }
}

function cpLink(url, text, label) {
  return `<a class="btn sm ghost" href="${esc(url)}" target="_blank" rel="noopener noreferrer" aria-label="${esc(label)}">${esc(text)}</a>`;
}

// The title of a task, as the server side words it.
function cpTaskTitle(task) {
  if (!task || typeof task !== 'object') return '任务';
  const a = task.args && typeof task.args === 'object' && !Array.isArray(task.args) ? task.args : {};
  const txt = (k) => (typeof a[k] === 'string' ? a[k] : '');
  const count = cpIsNum(a.count) ? ` ×${cpNum(a.count)}` : '';
  const c = (k) => (cpIsNum(a[k]) ? cpNum(a[k]) : '');
  switch (task.op) {
    case 'collect': return `采集 ${cpNoMC(txt('item'))}${count}`;
    case 'follow': return txt('player') ? `跟着 ${txt('player')}` : '跟着主人';
    case 'goto': return cpIsNum(a.y) ? `去 (${c('x')}, ${c('y')}, ${c('z')})` : `去 (${c('x')}, ${c('z')})`;
    case 'attack': return `打 ${cpNoMC(txt('mob'))}${count}${cpIsNum(a.duration) ? `（守 ${cpNum(a.duration)} 秒）` : ''}`;
    case 'give': return `交出 ${cpNoMC(txt('item'))}${count}${txt('player') ? ` 给 ${txt('player')}` : ''}`;
    default: return cpStr(task.op) || '任务';
  }
}

const cpMB = (bytes) => `${((Number(bytes) || 0) / 1048576).toFixed(1)} MB`;

// ---- Checks of what is typed ----

// The refusal of a companion name, or ''.
function cpNameProblem(name) {
  const n = [...cpStr(name)].length;
  if (n < 1 || n > 16) return '名字要 1–16 个字';
  if (/[\s@＠/／、:：,，<>"\\§\u0000-\u001f\u007f-\u009f]/u.test(name)) {
    return `伙伴的名字「${name}」里有不能用的字符（空格、@、/、、、冒号、逗号、< > " \\ §）：玩家要在聊天里用「@名字」叫它`;
  }
  return '';
}
const cpOwnerOK = (s) => /^[A-Za-z0-9_.]{1,20}$/.test(s);
const cpZoneNameOK = (s) => /^[A-Za-z0-9_-]{1,32}$/.test(s);
const cpDimOK = (s) => s.length <= 100 && /^[a-z0-9_.-]+:[a-z0-9_.\/-]+$/.test(s);
const cpMobOK = (s) => s.length <= 100 && /^(?:[a-z0-9_.-]+:)?[a-z0-9_.\/-]+$/.test(s);

// A coordinate as typed: {value} or {err}.
function cpCoord(axis, text) {
  const t = cpStr(text).trim();
  if (!/^[+-]?\d+$/.test(t)) return { err: '坐标要是整数' };
  const n = Number(t);
  if (axis === 'y' && (n < -2048 || n > 2048)) return { err: 'y 要在 -2048 到 2048 之间' };
  if (axis !== 'y' && Math.abs(n) > 30000000) return { err: 'x、z 要在 ±30000000 以内' };
  return { value: n };
}

// Mob ids as typed, split at commas and white space; {ids} or {err} for the first bad one.
function cpDenyList(text) {
  const ids = cpStr(text).split(/[,，\s]+/u).filter((x) => x !== '');
  const bad = ids.find((id) => !cpMobOK(id));
  if (bad !== undefined) return { err: `「${bad}」不是生物 ID（小写字母、数字和 _ . - / :，如 minecraft:villager）` };
  return { ids };
}

// The text friends are given: which client mods, and where to get them.
function cpGuide(name, client) {
  const req = cpList(client).filter((m) => m.required);
  const lines = [`服务器「${cpStr(name)}」开了 Tarnhold 的 AI 伙伴，客户端要装这几个模组（版本和服务器的一样），放进 .minecraft 的 mods 文件夹：`];
  req.forEach((m, i) => {
    const page = cpPageURL(m.page);
    lines.push(`${i + 1}. ${cpStr(m.name)} ${cpStr(m.version)}：${page || `找房主要文件 ${cpStr(m.file)}`}`);
  });
  lines.push(CP_MODPACK_GUIDE, '进服后在聊天里说「@伙伴的名字 话」就能叫它。');
  return lines.join('\n');
}

// ---- Drawing ----

function cpPill(table, state, fallback) {
  const [cls, label] = cpHas(table, state) ? table[state] : table[fallback];
  return `<span class="st-pill${cls ? ` ${cls}` : ''}"><span class="dot" aria-hidden="true"></span><span class="st-label">${esc(label)}</span></span>`;
}

function cpNoticeHTML(v, name) {
  let h = '';
  const inst = v.install || {};
  if (inst.loaderWarn) {
    h += `<div class="warn-card cp-card"><div class="cp-card-title">加载器的版本不对</div><p>${esc(inst.loaderWarn)}</p></div>`;
  }
  if (!(v.ai && v.ai.enabled)) {
    h += '<div class="warn-card cp-card"><div class="cp-card-title">AI 还没配置</div><p>伙伴靠 AI 听懂玩家的话：先在「设置 → AI」里选好服务商、填好 Key 和模型。' +
      '没配置时伙伴照样能刷出、移除，只是没人能在游戏里指挥它。</p>' +
      (v.local ? '<button class="btn sm" type="button" data-go-ai>去设置</button>' : '') + '</div>';
  } else if (v.settings && v.settings.enabled && !(v.gameai && v.gameai.enabled)) {
    h += `<p class="hint cp-note">玩家要在聊天里叫伙伴，需要先在「游戏内 AI」标签里开启该功能。<a href="${esc(`${instHref(name)}/gameai`)}">去打开</a></p>`;
  }
  return h;
}

// Whether installing now would delete a jar of the folder.
const cpRemoves = (inst) => cpList(inst.mods).some((m) => cpList(m.files).some((f) => f && !f.keep && !f.disabled));

function cpModRow(m, first) {
  const [cls, label] = cpHas(CP_MOD, m.state) ? CP_MOD[m.state] : CP_MOD.missing;
  const parts = [];
  if (m.version) parts.push(`装的是 ${cpStr(m.version)}`);
  if (first || m.kind === 'companion') parts.push(`Tarnhold 内置的是 ${cpStr(m.want)}`);
  else parts.push(`实测过的是 ${cpStr(m.want)}，要求 ${cpStr(m.range)}`);
  const files = cpList(m.files);
  const gone = files.filter((f) => !f.keep && !f.disabled).map((f) => cpStr(f.file));
  const off = files.filter((f) => f.disabled).map((f) => cpStr(f.file));
  if (gone.length) parts.push(`安装时删掉：${gone.join('、')}`);
  if (off.length) parts.push(`停用着的（不动）：${off.join('、')}`);
  const page = cpPageURL(m.page);
  return riRow({
    ico: first ? 'robot' : 'package',
    titleHTML: `${esc(m.name)} <span class="tag${cls ? ` ${cls}` : ''}">${esc(label)}</span>`,
    sub: esc(parts.join(' · ')), key: cpStr(m.file),
    right: page ? cpLink(page, 'Modrinth', `Modrinth 上的 ${cpStr(m.name)}`) : '',
  });
}

function cpActionRow(v, installing) {
  const inst = v.install || {};
  const stopped = v.serverStatus === 'stopped';
  const btn = (text, primary, dis) => `<button class="btn${primary ? ' primary' : ''}" type="button" id="cp-install-btn"` +
    `${dis ? ' disabled' : ''}>${esc(text)}</button>`;
  const verb = cpList(inst.mods).some((m) => m.state === 'outdated') ? '更新' : '安装';
  if (installing) {
    return riRow({ ico: 'spinner', title: '正在安装…', cls: 'cp-busy',
      sub: esc(Number(inst.download) > 0 ? `正在从 Modrinth 下载约 ${cpMB(inst.download)}，网络慢的话要等一会儿` : '正在写进 mods 文件夹') });
  }
  if (!inst.needed) {
    return v.restart
      ? riRow({ ico: 'check', title: '装好了，重启服务器后生效', sub: esc('服务器运行中装的模组，要重启才会加载'), cls: 'cp-ready' })
      : riRow({ ico: 'check', title: '三个都装好了', sub: esc('以后 Tarnhold 更新了伙伴模组，这里会提示「要换」'), cls: 'cp-ready' });
  }
  if (!stopped && cpRemoves(inst)) {
    return riRow({ ico: 'warn', title: '先停服再安装', sub: esc('服务器运行中无法替换已装的旧版本（文件被占用），需先停止服务器。'),
      right: btn(verb, true, true) });
  }
  const size = Number(inst.download) > 0 ? `要从 Modrinth 下载约 ${cpMB(inst.download)}` : '不用下载';
  return riRow({ ico: 'download', title: inst.ready ? '整理 mods 文件夹' : '安装缺少的模组',
    sub: esc(size + (stopped ? '' : '。服务器正在运行，装好后要重启才生效。')), right: btn(verb, true, !v.local) });
}

function cpInstallHTML(v, installing) {
  const mods = cpList((v.install || {}).mods);
  return group(mods.map((m, i) => cpModRow(m, i === 0)).concat([cpActionRow(v, installing)]), { ico: true });
}

function cpClientHTML(v) {
  const rows = cpList(v.client).map((m) => {
    const page = cpPageURL(m.page);
    const right = page ? cpLink(page, '下载页', `${cpStr(m.name)} 的下载页`)
      : v.local ? '<button class="btn sm" type="button" data-open-mods>打开 mods 文件夹</button>' : '';
    return riRow({
      ico: page ? 'package' : 'robot',
      titleHTML: `${esc(m.name)} <span class="mono cp-ver">${esc(m.version)}</span> ` +
        (m.required ? '<span class="tag">要装</span>' : '<span class="tag neutral">不用装</span>'),
      sub: esc(page ? `${m.license ? `${cpStr(m.license)} · ` : ''}从 Modrinth 下载这个版本`
        : 'Tarnhold 内置，不在 Modrinth 上：从服务器的 mods 文件夹里把这个文件发给好友'),
      key: cpStr(m.file), right,
    });
  });
  rows.push(riRow({ ico: 'people', title: '复制给好友的说明', sub: esc('要装哪几个、去哪里下载；复制后直接发出去即可。'),
    right: '<button class="btn sm" type="button" id="cp-guide">复制</button>' }));
  return group(rows, { ico: true });
}

function cpSettingsHTML(v) {
  const st = v.settings || {};
  const ro = !v.local;
  const max = Number(st.maxLimit) || 16;
  const field = (id, html, label) => `<div class="row set-field cp-field">${html}` +
    `<button class="btn" type="button" id="${id}-save" aria-label="${esc(`保存${label}`)}">保存</button>` +
    (id === 'cp-deny' ? `<button class="btn" type="button" id="cp-deny-default"${ro ? ' disabled' : ''}>恢复默认</button>` : '') +
    `</div><div class="field-err" id="${id}-err" role="alert"></div>`;
  return group([
    riRow({ ico: 'robot', title: '打开伙伴', sub: '<span id="cp-on-sub"></span>',
      right: '<label class="switch"><input type="checkbox" id="cp-on" aria-label="打开伙伴"><span></span></label>' }),
    riRow({ ico: 'people', title: '伙伴上限', sub: esc(`同时最多几个伙伴（1–${max}）。调低了不会移除现有的，只是不能再刷。`),
      field: field('cp-max', `<input type="number" id="cp-max" class="cp-max" min="1" max="${max}" step="1" aria-label="伙伴上限">` +
        '<span class="cp-unit">个</span>', '伙伴上限') }),
    riRow({ ico: 'shield', title: '攻击时不许打的生物',
      sub: esc('填生物 ID，用逗号隔开。清空表示没有额外限制。玩家、伙伴、驯服的、起了名字的、拴着的，不管这里怎么写都不打。'),
      field: field('cp-deny', '<input type="text" id="cp-deny" class="mono" maxlength="2000" spellcheck="false" autocomplete="off" aria-label="攻击时不许打的生物">',
        '攻击时不许打的生物') }),
    riRow({ ico: 'coin', title: 'AI 伙伴的每日额度', sub: '<span id="cp-quota"></span>',
      right: v.local ? '<button class="btn sm ghost" type="button" data-go-ai>去设置</button>' : '' }),
  ], { ico: true });
}

function cpAfterHTML(st) {
  let h = '';
  if (st.pending) h += '<p class="hint cp-note">改了的设置伙伴模组还没读到（每 2 秒读一次），稍等一下。</p>';
  const probs = cpList(st.problems).concat(cpList(st.applied && st.applied.problems)).map(cpStr);
  if (probs.length) {
    h += `<div class="warn-card cp-card cp-problems"><div class="cp-card-title">配置文件里有没生效的条目</div>${probs.map((p) => `<p>${esc(p)}</p>`).join('')}</div>`;
  }
  return h;
}

const cpCorner = (c) => `(${cpList(c).slice(0, 3).map(cpNum).join(', ')})`;

function cpZonesHTML(v) {
  const st = v.settings || {};
  const ro = !v.local;
  const zones = cpList(st.zones);
  const rows = zones.map((z, i) => riRow({
    ico: 'pickaxe', title: cpStr(z.name),
    sub: `${esc(cpDimName(z.dim))} · <span class="mono">${esc(`${cpCorner(z.min)} → ${cpCorner(z.max)}`)}</span>`,
    right: `<button class="btn sm" type="button" data-zone-edit="${i}" aria-label="${esc(`编辑 ${cpStr(z.name)}`)}"${ro ? ' disabled' : ''}>编辑</button>` +
      `<button class="btn sm danger" type="button" data-zone-del="${i}" aria-label="${esc(`删除 ${cpStr(z.name)}`)}"${ro ? ' disabled' : ''}>删除</button>`,
  }));
  if (!rows.length) {
    rows.push(riRow({ ico: 'pickaxe', title: '还没有禁挖区域', sub: esc('把家、农场这类不想让伙伴动的地方圈起来。按 F3 能看到自己脚下的坐标。') }));
  }
  rows.push(riRow({ ico: 'plus', title: '添加区域', sub: esc(`最多 ${Number(st.maxZones) || 64} 个`),
    right: `<button class="btn" type="button" id="cp-zone-add"${ro ? ' disabled' : ''}>添加</button>` }));
  return group(rows, { ico: true });
}

function cpLinkHTML(v) {
  const l = v.link || {};
  let sub;
  switch (l.state) {
    case 'off': sub = '在上面「设置」里打开 AI 伙伴。'; break;
    case 'waiting':
      sub = v.serverStatus === 'stopped' ? '开服以后（Done 之后伙伴模组才打开端口），Tarnhold 会自动连上。'
        : v.serverStatus === 'stopping' ? '服务器正在关闭，伙伴留在存档里，下次开服后自动连上。' : '服务器还在启动，开好以后自动连上。';
      break;
    case 'live':
      sub = `伙伴模组 ${cpStr(l.mod)} · PlayerEngine ${cpStr(l.playerEngine)}` + (cpIsNum(l.rttMs) ? ` · 心跳 ${cpNum(l.rttMs)} 毫秒` : '');
      break;
    default:
      sub = cpStr(l.error) + (l.busy ? '（别的程序占着伙伴模组的控制连接，比如测试工具、另一台电脑上的 Tarnhold）' : '');
  }
  return group(riRow({ ico: 'plug', titleHTML: `和伙伴模组的连接 ${cpPill(CP_LINK, l.state, 'connecting')}`, sub: esc(sub) }), { ico: true });
}

function cpCompanionRow(c, ro) {
  const name = cpStr(c.name);
  const lines = [`<div class="cp-fact">${icon('heart', 'cp-heart')}${esc(`${cpNum(c.health)}/${cpNum(c.maxHealth)}`)} · ` +
    `${esc(cpDimName(c.dim))} <span class="mono">${esc(`${cpNum(c.x)}, ${cpNum(c.y)}, ${cpNum(c.z)}`)}</span></div>`];
  if (c.task && typeof c.task === 'object') {
    lines.push(`<div class="cp-fact">${esc(`正在${cpTaskTitle(c.task)}（任务 ${cpStr(c.task.id)}）`)}</div>`);
  }
  const r = c.lastResult;
  if (r && typeof r === 'object') {
    const word = cpHas(CP_RESULT, r.result) ? CP_RESULT[r.result] : CP_RESULT.failed;
    const when = fmtDayTime(r.at || '');
    const title = r.task && typeof r.task === 'object' ? cpTaskTitle(r.task) : '任务';
    lines.push(`<div class="cp-fact">${esc(`上次：${title} ${word}${r.detail ? `（${cpStr(r.detail)}）` : ''}${when ? ` · ${when}` : ''}`)}</div>`);
  }
  return riRow({
    ico: 'robot', cls: 'cp-comp',
    titleHTML: `<span class="cp-name">${esc(name)}</span>${cpPill(CP_STATE, c.state, 'busy')}` +
      (c.owner ? `<span class="badge">${esc(`主人 ${cpStr(c.owner)}`)}</span>` : ''),
    sub: lines.join(''),
    right: (c.task ? `<button class="btn sm" type="button" data-stop="${esc(c.id)}" aria-label="${esc(`让 ${name} 停下`)}"${ro ? ' disabled' : ''}>停下</button>` : '') +
      `<button class="btn sm danger" type="button" data-remove="${esc(c.id)}" aria-label="${esc(`移除 ${name}`)}"${ro ? ' disabled' : ''}>移除</button>`,
  });
}

function cpCompanionsHTML(v) {
  const ro = !v.local;
  const live = v.link && v.link.state === 'live';
  const comps = cpList(v.companions);
  const rows = comps.map((c) => cpCompanionRow(c, ro));
  if (!rows.length) {
    rows.push(live
      ? riRow({ ico: 'robot', title: '还没有伙伴', sub: esc('点「刷出伙伴」叫一个出来，给它起个好记的名字，玩家就能用「@名字」叫它。') })
      : riRow({ ico: 'robot', title: '连上伙伴模组以后，伙伴会列在这里', sub: esc('伙伴存在世界里：关服、断开连接都不会让它消失。') }));
  }
  const limit = Number(v.settings && v.settings.maxCompanions) || 0;
  const primary = !(v.install && v.install.needed);
  rows.push(riRow({ ico: 'plus', title: `刷出伙伴（${comps.length}/${limit}）`,
    sub: esc(live ? '伙伴不占玩家名额，也不在 Tab 列表里。' : '要先开服、打开 AI 伙伴，等连上伙伴模组。'),
    right: `<button class="btn${primary ? ' primary' : ''}" type="button" id="cp-spawn"${live && !ro ? '' : ' disabled'}>刷出伙伴</button>` +
      `<button class="btn" type="button" id="cp-stop-all"${live && !ro && comps.some((c) => c.task) ? '' : ' disabled'}>全部停下</button>` }));
  return group(rows, { ico: true, cls: 'cp-comps' });
}

function cpEventsHTML(v) {
  const evs = cpList(v.events).slice(0, 30);
  if (!evs.length) {
    return group(riRow({ ico: 'info', title: '还没有事件', sub: esc('连上伙伴模组、刷出伙伴、伙伴开始和做完任务时，这里会记一笔。') }), { ico: true });
  }
  return group(evs.map((e) => riRow({ ico: e.level === 'warn' ? 'warn' : 'info', cls: e.level === 'warn' ? 'cp-ev-warn' : '',
    title: cpStr(e.text), sub: esc(fmtDayTime(e.t)) })), { ico: true, cls: 'cp-events' });
}

// ---- The page ----

// Takes a new view and redraws each part whose inputs changed.
function cpApply(s, v) {
  s.v = v;
  const b = s.body;
  const st = v.settings || {};
  const inst = v.install || {};
  const mods = cpList(inst.mods);
  redrawBySig(s.body, s.sig, 'cp-notice', JSON.stringify([inst.loaderWarn, v.ai && v.ai.enabled, st.enabled, v.gameai && v.gameai.enabled, v.local]),
    cpNoticeHTML(v, s.inst.name));
  redrawBySig(s.body, s.sig, 'cp-install', JSON.stringify([inst, v.serverStatus, v.restart, v.local, s.installing]), cpInstallHTML(v, s.installing));
  redrawBySig(s.body, s.sig, 'cp-client', JSON.stringify([v.client, v.local]), cpClientHTML(v));
  redrawBySig(s.body, s.sig, 'cp-after', JSON.stringify([st.pending, st.problems, st.applied && st.applied.problems]), cpAfterHTML(st));
  redrawBySig(s.body, s.sig, 'cp-zones', JSON.stringify([st.zones, st.maxZones, v.local]), cpZonesHTML(v));
  redrawBySig(s.body, s.sig, 'cp-link', JSON.stringify([v.link, v.serverStatus]), cpLinkHTML(v));
  redrawBySig(s.body, s.sig, 'cp-list', JSON.stringify([v.companions, v.link && v.link.state, st.maxCompanions, inst.needed, v.local]), cpCompanionsHTML(v));
  redrawBySig(s.body, s.sig, 'cp-events', JSON.stringify(cpList(v.events).slice(0, 30)), cpEventsHTML(v));

  const missing = !mods.length || mods[0].state === 'missing';
  const sw = b.querySelector('#cp-on');
  if (!sw.dataset.busy && document.activeElement !== sw) sw.checked = !!st.enabled;
  sw.disabled = !v.local || (missing && !st.enabled);
  b.querySelector('#cp-on-sub').textContent = missing && !st.enabled ? '先装伙伴模组，再打开。'
    : st.enabled ? '伙伴模组只接受这台电脑上的 Tarnhold 连接。连接用的令牌不要外传。' : '关着时伙伴模组不开控制端口，Tarnhold 指挥不了伙伴。';
  const lim = Number(v.ai && v.ai.quotaLimit) || 0;
  b.querySelector('#cp-quota').textContent = `玩家叫着伙伴的名字说话时记在这里：今天用了 ${fmtTokens(v.ai && v.ai.quotaUsed)} token，` +
    (lim > 0 ? `每天最多 ${fmtTokens(lim)}。` : '没有上限。') + '活干完了的通知不调用 AI，不计入今天的 token。';
}

async function cpRead(s) {
  const v = await api(s.path);
  if (!stale(s.gen) && v && typeof v === 'object') cpApply(s, v);
  return v;
}

// Saves one settings field; the answer becomes the view.
async function cpSet(s, patch) {
  const v = await api(`${s.path}/settings`, { method: 'PUT', body: patch });
  if (!stale(s.gen) && v && typeof v === 'object') cpApply(s, v);
  return v;
}

// A POST of an action, followed by a fresh read of the view.
async function cpPost(s, sub, body) {
  try {
    return await api(`${s.path}/${sub}`, { method: 'POST', body });
  } finally {
    if (!stale(s.gen)) cpRead(s).catch(() => {});
  }
}

const cpDenyText = (st) => cpList(st && st.attackDeny).map(cpStr).join(', ');

function cpWireSettings(s) {
  const b = s.body;
  const st = s.v.settings || {};
  const max = Number(st.maxLimit) || 16;
  const maxIn = b.querySelector('#cp-max');
  const deny = b.querySelector('#cp-deny');
  maxIn.value = cpStr(st.maxCompanions);
  deny.value = cpDenyText(st);
  const sw = b.querySelector('#cp-on');
  sw.addEventListener('change', async () => {
    const on = sw.checked;
    sw.dataset.busy = '1';
    try {
      await cpSet(s, { enabled: on });
      toast(on ? '已打开伙伴：服务器开着的话，Tarnhold 会自动连上伙伴模组' : '已关掉伙伴：伙伴还在游戏里，但 Tarnhold 不再指挥它们');
    } catch (e) {
      if (stale(s.gen)) return;
      sw.checked = !on;
      toastErr(on ? '无法打开伙伴' : '无法关掉伙伴', e);
    } finally {
      delete sw.dataset.busy;
    }
  });
  if (!s.v.local) {
    for (const el of [maxIn, deny, b.querySelector('#cp-max-save'), b.querySelector('#cp-deny-save')]) el.disabled = true;
    return;
  }
  const refused = (id, e) => {
    if (e && e.status >= 400 && e.status < 500) return fieldRefusal(s.body, id, errText(e));
    return e;
  };
  maxIn.addEventListener('input', () => fieldRefusal(b, 'cp-max', ''));
  bindSaveInput(maxIn, b.querySelector('#cp-max-save'), async (text) => {
    const t = text.trim();
    const n = Number(t);
    if (t === '' || !Number.isInteger(n) || n < 1 || n > max) throw fieldRefusal(s.body, 'cp-max', `请填 1 到 ${max} 之间的整数`);
    try { await cpSet(s, { maxCompanions: n }); } catch (e) { throw refused('cp-max', e); }
    fieldRefusal(b, 'cp-max', '');
    toast(`伙伴上限：${n} 个`);
    return String(n);
  }, s.gen);
  deny.addEventListener('input', () => fieldRefusal(b, 'cp-deny', ''));
  const settleDeny = bindSaveInput(deny, b.querySelector('#cp-deny-save'), async (text) => {
    const m = cpDenyList(text);
    if (m.err) throw fieldRefusal(s.body, 'cp-deny', m.err);
    let v;
    try { v = await cpSet(s, { attackDeny: m.ids }); } catch (e) { throw refused('cp-deny', e); }
    fieldRefusal(b, 'cp-deny', '');
    const saved = cpList(v && v.settings && v.settings.attackDeny).map(cpStr);
    toast(saved.length ? `不许打：${saved.map(cpNoMC).join('、')}` : '攻击时没有额外限制了');
    return saved.join(', ');
  }, s.gen);
  b.querySelector('#cp-deny-default').addEventListener('click', async () => {
    let v;
    try {
      v = await cpSet(s, { denyDefault: true });
    } catch (e) {
      if (!stale(s.gen)) toastErr('无法恢复默认的「攻击时不许打的生物」', e);
      return;
    }
    if (stale(s.gen)) return;
    settleDeny(cpDenyText(v && v.settings));
    fieldRefusal(b, 'cp-deny', '');
    toast('已恢复默认：不打村民、流浪商人、铁傀儡、雪傀儡、悦灵');
  });
}

// A form dialog: `rows` are [label, field HTML, id of the row or '']; `check(dialog)` gives
// {id, err} for the first refusal (shown under the fields, its field focused) or null;
// `submit(dialog)` runs once the checks pass and resolves true when the dialog may close.
function cpFormDialog({ title, okText, text, rows, check, submit, cls = '' }) {
  const body = rows.map(([label, html, rowId]) => `<div class="cp-frow"${rowId ? ` id="${rowId}"` : ''}><span class="cp-flabel">${esc(label)}</span>` +
    `<div class="cp-fval">${html}</div></div>`).join('');
  const m = openModal(`<div class="m-title">${esc(title)}</div><div class="m-body"><p>${esc(text)}</p>` +
    `<div class="cp-form">${body}</div><div class="field-err" role="alert" data-form-err></div></div>` +
    `<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>` +
    `<button class="btn primary" type="button" data-act="ok">${esc(okText)}</button></div>`, { cls: `cp-dialog ${cls}` });
  const d = m.dialog;
  const errLine = d.querySelector('[data-form-err]');
  let busy = false;
  const ok = async () => {
    if (busy) return;
    for (const el of d.querySelectorAll('.invalid')) el.classList.remove('invalid');
    const bad = check(d);
    errLine.textContent = bad ? bad.err : '';
    if (bad) {
      const f = d.querySelector(`#${bad.id}`);
      if (f) { f.classList.add('invalid'); f.focus(); }
      return;
    }
    busy = true;
    try {
      if (await submit(d)) m.close();
    } finally {
      busy = false;
    }
  };
  d.querySelector('[data-act="cancel"]').addEventListener('click', m.close);
  d.querySelector('[data-act="ok"]').addEventListener('click', ok);
  d.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.target.tagName !== 'INPUT') return;
    e.preventDefault();
    ok();
  });
  const first = d.querySelector('input, select');
  if (first) first.focus();
  return m;
}

const cpInput = (id, { max, placeholder = '', value = '', list = '', type = 'text' } = {}) =>
  `<input type="${type}" id="${id}"${max ? ` maxlength="${max}"` : ''} spellcheck="false" autocomplete="off"` +
  ` placeholder="${esc(placeholder)}" value="${esc(value)}"${list ? ` list="${list}"` : ''}>`;

// The zone dialog: a new zone, or zone number `at` of the list.
function cpZoneDialog(s, at) {
  const zones = cpList(s.v.settings && s.v.settings.zones);
  const z = at === null ? null : zones[at];
  const known = z && CP_DIMS.some(([d]) => d === z.dim);
  const dim = z ? (known ? z.dim : 'other') : 'minecraft:overworld';
  const opts = CP_DIMS.map(([d, n]) => [d, `${n}（${d}）`]).concat([['other', '其他（模组的维度）']])
    .map(([d, n]) => `<option value="${esc(d)}"${d === dim ? ' selected' : ''}>${esc(n)}</option>`).join('');
  const corner = (k, c) => '<div class="cp-xyz">' + ['x', 'y', 'z'].map((a, i) =>
    `<input type="text" inputmode="numeric" id="cpz-${k}${a}" aria-label="${esc(`角 ${k} 的 ${a}`)}" placeholder="${a}"` +
    ` value="${esc(c ? cpStr(cpList(c)[i]) : '')}">`).join('') + '</div>';
  const m = cpFormDialog({
    title: z ? `编辑禁挖区域「${cpStr(z.name)}」` : '添加禁挖区域', okText: '保存',
    text: '两个角的方块坐标，包含两端，比如家的东北角和西南角。y 不确定的话，填 -64 到 320，就把上下都圈进去了。',
    rows: [
      ['名字', cpInput('cpz-name', { max: 32, placeholder: '如 base、farm', value: z ? z.name : '' })],
      ['维度', `<select id="cpz-dim" aria-label="维度">${opts}</select>`],
      ['维度 ID', cpInput('cpz-dimid', { max: 100, placeholder: '如 twilightforest:twilight_forest', value: z && !known ? z.dim : '' }), 'cpz-dimrow'],
      ['角 1', corner(1, z && z.min)],
      ['角 2', corner(2, z && z.max)],
    ],
    check: (d) => {
      const name = d.querySelector('#cpz-name').value.trim();
      if (!cpZoneNameOK(name)) return { id: 'cpz-name', err: '名字只能是 1–32 个字母、数字、_、-' };
      if (zones.some((o, i) => i !== at && cpStr(o.name).toLowerCase() === name.toLowerCase())) {
        return { id: 'cpz-name', err: `已经有一个叫「${name}」的区域` };
      }
      if (d.querySelector('#cpz-dim').value === 'other' && !cpDimOK(d.querySelector('#cpz-dimid').value.trim())) {
        return { id: 'cpz-dimid', err: '维度要写完整的 ID，比如 minecraft:overworld' };
      }
      for (const k of [1, 2]) {
        for (const a of ['x', 'y', 'z']) {
          const c = cpCoord(a, d.querySelector(`#cpz-${k}${a}`).value);
          if (c.err) return { id: `cpz-${k}${a}`, err: `角 ${k} 的 ${a}：${c.err}` };
        }
      }
      return null;
    },
    submit: async (d) => {
      const val = (id) => Number(d.querySelector(`#${id}`).value.trim());
      const name = d.querySelector('#cpz-name').value.trim();
      const sel = d.querySelector('#cpz-dim').value;
      const zone = {
        name, dim: sel === 'other' ? d.querySelector('#cpz-dimid').value.trim() : sel,
        min: ['x', 'y', 'z'].map((a) => val(`cpz-1${a}`)), max: ['x', 'y', 'z'].map((a) => val(`cpz-2${a}`)),
      };
      try {
        await cpSet(s, { zones: zones.filter((_, i) => i !== at).concat([zone]) });
      } catch (e) {
        if (!stale(s.gen)) toastErr('无法保存禁挖区域', e);
        return false;
      }
      toast(z ? `已保存区域「${name}」` : `已添加禁挖区域「${name}」`);
      return true;
    },
  });
  const sel = m.dialog.querySelector('#cpz-dim');
  const row = m.dialog.querySelector('#cpz-dimrow');
  const paint = () => { row.hidden = sel.value !== 'other'; };
  sel.addEventListener('change', paint);
  paint();
}

async function cpZoneDelete(s, at) {
  const zones = cpList(s.v.settings && s.v.settings.zones);
  const z = zones[at];
  if (!z) return;
  const name = cpStr(z.name);
  const ok = await confirmModal({ title: `删除禁挖区域「${name}」？`, body: esc('删掉以后伙伴就可以拆、放这片区域里的方块了。'),
    okText: '删除', danger: true, icon: 'pickaxe' });
  if (!ok || stale(s.gen)) return;
  try {
    await cpSet(s, { zones: zones.filter((_, i) => i !== at) });
  } catch (e) {
    if (!stale(s.gen)) toastErr('无法保存禁挖区域', e);
    return;
  }
  toast(`已删除区域「${name}」`);
}

function cpSpawnDialog(s) {
  const online = cpList(s.v.online).map(cpStr);
  const comps = cpList(s.v.companions);
  const near = [['', '主人旁边']].concat(online.map((p) => [p, `${p} 旁边`]))
    .map(([val, label]) => `<option value="${esc(val)}">${esc(label)}</option>`).join('');
  cpFormDialog({
    title: '刷出伙伴', okText: '刷出', cls: 'cp-spawn-dialog',
    text: '伙伴会出生在主人旁边（主人不在线就在世界出生点），也可以指定出生在某个在线玩家旁边。',
    rows: [
      ['名字', cpInput('cps-name', { max: 16, placeholder: '如 小方' })],
      ['主人', cpInput('cps-owner', { max: 20, placeholder: '游戏名，可以不填', value: online.length === 1 ? online[0] : '', list: 'cps-online' }) +
        `<datalist id="cps-online">${online.map((p) => `<option value="${esc(p)}"></option>`).join('')}</datalist>`],
      ['出生在', `<select id="cps-near" aria-label="出生在">${near}</select>`],
    ],
    check: (d) => {
      const name = d.querySelector('#cps-name').value.trim();
      const bad = cpNameProblem(name);
      if (bad) return { id: 'cps-name', err: bad };
      if (comps.some((c) => cpStr(c.name).toLowerCase() === name.toLowerCase())) return { id: 'cps-name', err: `已经有一个叫「${name}」的伙伴` };
      const owner = d.querySelector('#cps-owner').value.trim();
      if (owner && !cpOwnerOK(owner)) return { id: 'cps-owner', err: '主人的游戏名只能是 1–20 个字母、数字、_、.' };
      return null;
    },
    submit: async (d) => {
      const name = d.querySelector('#cps-name').value.trim();
      const body = { name, owner: d.querySelector('#cps-owner').value.trim(), near: d.querySelector('#cps-near').value };
      try {
        await cpPost(s, 'spawn', body);
      } catch (e) {
        if (!stale(s.gen)) toastErr('无法刷出伙伴', e);
        return false;
      }
      toast(`刷出了伙伴「${name}」：玩家在聊天里说「@${name} 跟着我」试试`);
      return true;
    },
  });
}

async function cpRemove(s, id) {
  const c = cpList(s.v.companions).find((x) => cpStr(x.id) === id);
  const name = cpStr(c ? c.name : id);
  const ok = await confirmModal({ title: `移除伙伴「${name}」？`, okText: '移除', danger: true, icon: 'robot',
    body: esc('伙伴会从世界里消失。默认背包里的东西一起消失；想留下来，勾上下面这项。'),
    extra: '<label class="cp-drop row"><span class="grow">背包里的东西掉在原地</span><span class="switch">' +
      '<input type="checkbox" data-k="drop" aria-label="背包里的东西掉在原地"><span></span></span></label>' });
  if (!ok || stale(s.gen)) return;
  try {
    await cpPost(s, 'despawn', { companion: Number(id), drop: !!ok.drop });
  } catch (e) {
    if (!stale(s.gen)) toastErr(`无法移除伙伴「${name}」`, e);
    return;
  }
  toast(`已移除伙伴「${name}」`);
}

async function cpStop(s, id) {
  const all = id === null;
  let r;
  try {
    r = await cpPost(s, 'stop', all ? { all: true } : { companion: Number(id) });
  } catch (e) {
    if (!stale(s.gen)) toastErr(all ? '无法让伙伴全部停下' : '无法让伙伴停下', e);
    return;
  }
  const n = cpList(r && r.stopped).length;
  toast(!n ? '本来就没有在做的任务' : all ? '所有伙伴都停下了' : '已停下');
}

async function cpInstall(s) {
  if (s.installing) return;
  s.installing = true;
  cpApply(s, s.v);
  let r;
  try {
    r = await api(`${s.path}/install`, { method: 'POST' });
  } catch (e) {
    if (!stale(s.gen)) toastErr('无法安装伙伴模组', e);
  }
  s.installing = false;
  if (stale(s.gen)) return;
  if (r && typeof r === 'object') {
    const names = cpList(r.installed).map(cpStr);
    toast(names.length ? `已安装：${names.join('、')}${r.restart ? '（重启服务器后生效）' : ''}` : '都装好了，没什么要改的');
    for (const f of cpList(r.fallback)) toast(cpStr(f), true);
  }
  cpApply(s, s.v);
  cpRead(s).catch(() => {});
}

async function cpOpenMods(s) {
  try {
    await api(`/api/instances/${encodeURIComponent(s.inst.name)}/opendir?sub=mods`, { method: 'POST' });
  } catch (e) {
    if (!stale(s.gen)) toastErr('无法打开 mods 文件夹', e);
  }
}

function cpWire(s) {
  const b = s.body;
  cpWireSettings(s);
  b.addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t || !b.contains(t) || stale(s.gen)) return;
    const d = t.dataset;
    if (d.goAi !== undefined) location.hash = '#/settings/ai';
    else if (t.id === 'cp-install-btn') cpInstall(s);
    else if (t.id === 'cp-guide') copy(cpGuide(s.inst.name, s.v.client), '已复制给好友的说明');
    else if (d.openMods !== undefined) cpOpenMods(s);
    else if (t.id === 'cp-zone-add') cpZoneDialog(s, null);
    else if (d.zoneEdit !== undefined) cpZoneDialog(s, Number(d.zoneEdit));
    else if (d.zoneDel !== undefined) cpZoneDelete(s, Number(d.zoneDel));
    else if (t.id === 'cp-spawn') cpSpawnDialog(s);
    else if (t.id === 'cp-stop-all') cpStop(s, null);
    else if (d.stop !== undefined) cpStop(s, d.stop);
    else if (d.remove !== undefined) cpRemove(s, d.remove);
  });
}

const cpHead = (title, sub) => settingsHead(title, esc(sub));

async function cpRender(body, inst, gen) {
  addIcons(CP_ICONS);
  body.innerHTML = `<div class="cp-page">${skeletonRows(6)}</div>`;
  const path = `/api/instances/${encodeURIComponent(inst.name)}/companion`;
  let v;
  try {
    v = await api(path);
  } catch (e) {
    if (stale(gen)) return;
    body.innerHTML = `<div class="cp-page">${errBox('无法读取伙伴的状态', e)}</div>`;
    return;
  }
  if (stale(gen)) return;
  if (!v || typeof v !== 'object') v = {};
  if (!(v.install && v.install.supported)) {
    body.innerHTML = `<div class="cp-page"><div class="warn-card cp-card"><div class="cp-card-title">这台服务器用不了伙伴</div>` +
      `<p>${esc(v.install && v.install.reason)}</p></div><p class="hint">AI 伙伴是一个服务端模组。PlayerEngine 负责身体，Tarnhold 负责听懂和指挥。` +
      '每种加载器、每个 Minecraft 版本都要单独做一份，现在只有上面列出的这几种。</p></div>';
    return;
  }
  const s = { body, inst, gen, v, path, installing: false, sig: {} };
  body.innerHTML = '<div class="cp-page"><div id="cp-notice" class="cp-notice"></div>' +
    cpHead('安装', '服务端要装这三个模组。伙伴模组随 Tarnhold 自带。PlayerEngine 和 Architectury API 要点「安装」才从 Modrinth 下载，下的是已经试过的那个版本，不会自动换成新版本。') +
    '<div id="cp-install"></div>' +
    cpHead('好友的客户端', `伙伴是模组新加的实体：好友的客户端也要装下面标了「要装」的模组，版本和服务器的一样，放进客户端的 mods 文件夹。${CP_MODPACK_NOTE}`) +
    '<div id="cp-client"></div>' +
    cpHead('设置', '改了以后约 2 秒内生效，不用重启服务器。') + cpSettingsHTML(v) + '<div id="cp-after" class="cp-after"></div>' +
    cpHead('禁挖区域', '伙伴不拆、也不放区域里的方块（倒水、点火、锄地这类也不做），可以从区域里走过，绕不过去时会报「卡住了」。坐标是方块坐标，包含两端，两个角谁先谁后都行。') +
    '<div id="cp-zones"></div>' +
    cpHead('伙伴', '玩家在游戏里用「@名字 话」跟伙伴说话。只有在「游戏内 AI」里授权过的人能让它干活。活干完了，会私下告诉发起的人。') +
    '<div id="cp-link"></div><div id="cp-list" class="cp-list"></div>' +
    cpHead('最近的事件', '这次开服以来伙伴模组报上来的事。新的排在前面，最多 100 条。不写入文件，程序一关就没有了。') +
    '<div id="cp-events"></div></div>';
  cpApply(s, v);
  cpWire(s);
  startPoll(() => { cpRead(s).catch(() => {}); }, CP_POLL_MS, gen);
}

var THCompanion = {
  applies: (inst) => !!inst && (inst.core === 'neoforge' || inst.core === 'forge'),
  render: (body, inst, gen) => cpRender(body, inst, gen),
};
