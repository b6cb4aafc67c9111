// Markup of the companion tab (companion.js): the constants and small readers of its
// view, the friends' guide, and the blocks of the page (notices, install rows, the
// friends' client mods, settings, zones, the link, the companions and the events). Pure
// functions of the view; everything from the mod and the network goes through esc, and
// only https pages on Modrinth become links.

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

