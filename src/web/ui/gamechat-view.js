// Markup of the in-game AI tab (gamechat.js): its constants, the checks and texts made
// from typed values and the view, and the blocks of the page (notices, the switch and
// trigger words, the whitelist warnings, players, templates, limits, the history, the
// recognition test and the advanced rules). Pure functions; player names, questions,
// answers and command output go through esc.

const GC_SAMPLE_LINE = '[20:15:31] [Server thread/INFO] [minecraft/MinecraftServer]: [Not Secure] <Steve> @AI /私 今晚怎么打末影龙';
const GC_SAMPLE_PATTERN = '^\\[\\d{2}:\\d{2}:\\d{2} INFO\\]: \\[[^\\]]+\\] (?P<name>[A-Za-z0-9_]{1,16}): (?P<msg>.+)$';

const GC_ICONS = {
  chat: '<path d="M3 3.5h10a1 1 0 0 1 1 1v6a1 1 0 0 1-1 1H7l-3 2.5v-2.5H3a1 1 0 0 1-1-1v-6a1 1 0 0 1 1-1z"/><path d="M5 7.5h.01M8 7.5h.01M11 7.5h.01"/>',
  terminal: '<rect x="1.8" y="2.8" width="12.4" height="10.4" rx="1.5"/><path d="m4.5 6.2 2 1.8-2 1.8M8 10.2h3.5"/>',
  shield: '<path d="M8 1.8 13 3.8v4c0 3-2.2 5.3-5 6.4-2.8-1.1-5-3.4-5-6.4v-4z"/><path d="m5.8 8 1.5 1.5 2.9-3"/>',
};

const GC_KINDS = {
  ask: '提问', help: '帮助', quota: '额度', unknown: '未知选项', nospace: '选项后没空格', misplaced: '选项放错位置',
  cooldown: '冷却中', limit: '次数或额度用完', busy: '正忙', silenced: '刷屏静默', disabled: 'AI 未配置', failed: '没答上',
};
const GC_FORMATS = { forge: 'Forge / NeoForge', vanilla: '原版 / Fabric / Quilt', paper: 'Paper / Purpur', custom: '自定义正则', '': '认不出' };

const GC_LIMITS = [
  { key: 'cooldown', title: '每人冷却', unit: '秒', whole: true, sub: '同一个人问完一次，隔多久才能再问（问 AI 和叫伙伴共用）' },
  { key: 'perPlayer', title: '每人每天', unit: '次', whole: true, sub: '每个人每天最多问几次。「@伙伴名」叫伙伴另算，也是这么多次。' },
  { key: 'perServer', title: '全服每天', unit: '次', whole: true, sub: '这台服务器所有人每天合计最多问几次（问 AI 和叫伙伴合计）' },
  { key: 'budget', title: '全服每天的 token', unit: '万 token', whole: false, sub: '这台服务器每天最多用多少 token（输入、输出都算）' },
];

const gcStr = (v) => (v === null || v === undefined ? '' : String(v));
const gcList = (v) => (Array.isArray(v) ? v : []);

// Aliases as typed: split at commas, "、", semicolons and white space; empty pieces dropped.
function gcSplitAliases(text) {
  return gcStr(text).split(/[,，、;；\s]+/u).filter((x) => x !== '');
}

// The refusal of a name typed for authorising, or '' when it may be sent.
function gcNameProblem(name, allowed) {
  if (name === '') return '先填玩家名';
  if ([...name].length > 16) return '玩家名最多 16 个字';
  if (name.startsWith('@')) return '以 @ 开头的名字不行（写进命令会变成目标选择器）';
  if (/["\\]/.test(name)) return '名字里不能有双引号 " 和反斜杠 \\（写进命令会出错）';
  if (/[^\x21-\x7e]|[<>]/.test(name)) return '名字只能是英文字母、数字和半角符号（不能有中文、空格和 < >）';
  const low = name.toLowerCase();
  if (gcList(allowed).some((a) => gcStr(a).toLowerCase() === low)) return `${name} 已经授权了`;
  return '';
}

// The authorised list with `name` withdrawn (every case-insensitive match) or added.
function gcAllowedWith(allowed, name, on) {
  const low = name.toLowerCase();
  const rest = gcList(allowed).filter((a) => gcStr(a).toLowerCase() !== low);
  return on ? rest.concat([name]) : rest;
}

// A limit as the field shows it: tokens in units of ten thousand for the budget.
function gcLimitText(lim, n) {
  const v = Number(n) || 0;
  return lim.whole ? String(v) : String(Number((v / 10000).toFixed(4)));
}

// Checks a limit as typed; returns {value} (what is saved) or {err}.
function gcLimitValue(lim, text) {
  const t = gcStr(text).trim();
  const n = t === '' ? 0 : Number(t);
  if (!Number.isFinite(n) || n < 0 || (lim.whole && !Number.isInteger(n))) {
    return { err: `请填不小于 0 的${lim.whole ? '整数' : '数'}（单位：${lim.unit}）` };
  }
  return { value: lim.whole ? n : Math.round(n * 10000), shown: n };
}

// "今天谁问了几次": the five busiest players of the day.
function gcTopText(top) {
  const list = gcList(top).filter((u) => u && ((Number(u.count) || 0) > 0 || (Number(u.companion) || 0) > 0));
  if (!list.length) return '今天还没有人问过。';
  const parts = list.slice(0, 5).map((u) => {
    const n = Number(u.count) || 0;
    const c = Number(u.companion) || 0;
    if (!n) return `${gcStr(u.name)} 叫伙伴 ${c} 次`;
    return `${gcStr(u.name)} ${n} 次${c ? `（叫伙伴 ${c} 次）` : ''}`;
  });
  return parts.join('、') + (list.length > 5 ? `，另有 ${list.length - 5} 人。` : '。');
}

// The live cost estimate after the budget's explanation; '' when no price is known.
function gcCostText(ai, budget) {
  const p = ai && ai.price;
  if (!p) return '';
  let text = '';
  const per = Number(p.perMillion) || 0;
  const b = Number(budget) || 0;
  const money = (amount) => fmtCost({ [gcStr(p.currency)]: amount });
  if (p.local) text = '当前是本机模型，不花钱。';
  else if (per > 0 && b > 0 && money(per)) text = `按当前模型的单价估，每天 ${fmtTokens(b)} token ${money((per * b) / 1e6)}。`;
  else if (per > 0 && money(per)) text = `按当前模型的单价估，每 100 万 token ${money(per)}。`;
  if (text && p.note) text += `（${gcStr(p.note)}）`;
  return text;
}

// The status row's two texts: where questions go, and today's use.
function gcStatusTexts(v) {
  const ai = v.ai || {};
  let title = 'AI 还没配置';
  if (ai.enabled) {
    const prov = gcStr(ai.provider);
    title = '提问会发给' + (/^[\x21-\x7e]/.test(prov) ? ' ' : '') + prov + (ai.model ? `（${gcStr(ai.model)}）` : '');
  }
  const t = v.today || {};
  let sub = `今天全服问了 ${Number(t.count) || 0} 次，用了 ${fmtTokens(t.tokens)} token。`;
  if (ai.enabled) sub += '这次开服第一次有人提问时，会在游戏里告诉大家一次提问会发给谁。';
  else if (ai.missing) sub += `还差：${gcStr(ai.missing)}。`;
  return { title, sub };
}

function gcQuotaText(ai) {
  const lim = Number(ai && ai.quotaLimit) || 0;
  return `「设置 → AI」里给游戏内 AI 设的每日额度，所有服务器合计：今天用了 ${fmtTokens(ai && ai.quotaUsed)} token，` +
    (lim > 0 ? `上限 ${fmtTokens(lim)}。` : '没有上限。') + '用完了所有服务器的游戏内 AI 都停到第二天。';
}

function gcSwitch(id, label, on, ro, attrs = '') {
  return `<label class="switch"><input type="checkbox"${id ? ` id="${id}"` : ''} ${attrs} aria-label="${esc(label)}"` +
    `${on ? ' checked' : ''}${ro ? ' disabled' : ''}><span></span></label>`;
}

// A text field with its save button and the line for its refusals.
function gcField(id, { max, placeholder = '', mono = false, type = 'text', min, step, unit, label }) {
  const extra = type === 'number' ? ` min="${min}" step="${step}" inputmode="decimal"` : ` maxlength="${max}"`;
  return `<div class="row set-field gc-field"><input type="${type}" id="${id}"${extra} spellcheck="false" autocomplete="off"` +
    `${mono ? ' class="mono"' : ''} placeholder="${esc(placeholder)}" aria-label="${esc(label)}">` +
    (unit ? `<span class="gc-unit">${esc(unit)}</span>` : '') +
    `<button class="btn" type="button" id="${id}-save" aria-label="${esc(`保存${label}`)}">保存</button></div>` +
    `<div class="field-err" id="${id}-err" role="alert"></div>`;
}

// ---- Drawing ----

function gcNoticeHTML(v) {
  let h = '';
  if (!(v.ai && v.ai.enabled)) {
    h += '<div class="warn-card gc-card"><div class="gc-card-title">AI 还没配置</div><p>先去「设置 → AI」选服务商、填 Key 和模型。' +
      '没配置时，玩家 @AI 只会收到一句「主机还没配置 AI」。</p>' +
      (v.local ? '<button class="btn sm" type="button" data-go-ai>去设置</button>' : '') + '</div>';
  }
  if (!v.local) {
    h += '<p class="hint gc-ro">局域网打开时，只能看设置和最近的问答，也可以做识别测试。改设置要在运行 Tarnhold 的那台电脑上。</p>';
  }
  return h;
}

function gcMainHTML(v) {
  const ro = !v.local;
  return group([
    riRow({ ico: 'chat', title: '打开游戏内 AI', sub: esc('关着时 Tarnhold 不看聊天，也不会回复任何人。'),
      right: gcSwitch('gc-on', '打开游戏内 AI', v.settings && v.settings.enabled, ro) }),
    riRow({ ico: 'sparkle', title: '触发前缀', sub: esc('聊天以它开头才会触发，比如「@AI 今晚怎么打末影龙」。不分大小写，也认全角的 ＠。'),
      field: gcField('gc-prefix', { max: 16, label: '触发前缀' }) }),
    riRow({ ico: 'chat', title: '别名（可以不填）', sub: esc('和前缀一样能触发，比如 @小助手；几个用逗号隔开。'),
      field: gcField('gc-aliases', { max: 200, placeholder: '如 @小助手', label: '别名' }) }),
    riRow({ ico: 'info', titleHTML: '<span id="gc-status"></span>', sub: '<span id="gc-usage"></span>' }),
  ], { ico: true });
}

// The warning cards above the players: the whitelist is off, and names can be taken.
function gcWarnHTML(v, last) {
  const allowed = gcList(v.settings && v.settings.allowed);
  if (!allowed.length) return '';
  let h = '';
  // With the whitelist off its own card says what offline mode allows; a second card
  // would only say it again in other words.
  if (v.onlineMode === false && v.whitelistOn) {
    h += '<div class="warn-card gc-card"><div class="gc-card-title">离线模式下名字能被冒用</div><p>' +
      esc('这台服务器没有正版验证（online-mode=false）：白名单只认名字，知道已授权名字的人照样能进服，让 AI 执行命令。只授权确认不会被冒用的名字。') +
      '</p></div>';
  }
  if (!v.whitelistOn) {
    const low = gcStr(last).toLowerCase();
    const name = allowed.find((a) => gcStr(a).toLowerCase() === low && low !== '') || allowed[0];
    h += '<div class="warn-card gc-card" id="gc-wl-card"><div class="gc-card-title">没有开启白名单</div><p>' +
      esc(`离线模式下，任何人只要用「${gcStr(name)}」这个名字进服，就能让 AI 执行下面打开了的命令。` +
        '白名单能挡住不知道名字的陌生人（比如拿到隧道地址的人）；不开白名单，授权也照样有效。') + '</p>' +
      `<button class="btn sm" type="button" id="gc-wl-on"${v.local ? '' : ' disabled'}>${icon('shield')}开启白名单</button></div>`;
  }
  return h;
}

function gcBadges(p, { allowedBadge = false } = {}) {
  const b = [];
  if (p.online) b.push('在线');
  if (!allowedBadge && p.whitelist) b.push('白名单');
  if (!allowedBadge && p.op) b.push('管理员');
  if (allowedBadge && p.allowed) b.push('已授权');
  if (!p.online && p.seen) b.push('最近来过');
  return b.map((x) => `<span class="badge">${esc(x)}</span>`).join('');
}

function gcPlayersHTML(v) {
  const ro = !v.local;
  const rows = gcList(v.players).filter((p) => p && typeof p === 'object').map((p) => {
    const name = gcStr(p.name);
    const label = `允许 ${name} 让 AI 执行命令`;
    return riRow({ ico: 'player', titleHTML: `<span class="gc-name">${esc(name)}</span>${gcBadges(p)}`,
      right: gcSwitch('', label, p.allowed, ro, `data-allow="${esc(name)}"`) });
  });
  if (!rows.length) {
    rows.push(riRow({ ico: 'player', title: '还没有可以授权的玩家',
      sub: esc('服务器开着时，在线的人会列在这里。白名单里的人、管理员、最近来过的人也会列出来。也可以在下面直接填名字。') }));
  }
  rows.push(riRow({ ico: 'plus', title: '按名字授权', sub: esc('列表里没有的人（比如还没进过服的好友）'),
    field: '<div class="row set-field gc-field"><input type="text" id="gc-auth-name" spellcheck="false" autocomplete="off"' +
      ` placeholder="玩家名，如 Steve" aria-label="按名字授权的玩家名"${ro ? ' disabled' : ''}>` +
      `<button class="btn" type="button" id="gc-auth"${ro ? ' disabled' : ''}>授权</button></div>` +
      '<div class="field-err" id="gc-auth-name-err" role="alert"></div>' }));
  return group(rows, { ico: true });
}

function gcTemplatesHTML(v) {
  const ro = !v.local;
  const on = (v.settings && v.settings.templates) || {};
  return group(gcList(v.templates).filter((t) => t && typeof t === 'object').map((t) => riRow({
    ico: 'terminal',
    titleHTML: esc(t.title) + (t.default ? '' : ' <span class="tag neutral">默认关</span>'),
    sub: esc(t.limit), key: gcStr(t.usage),
    right: gcSwitch('', gcStr(t.title), !!on[t.id], ro, `data-tpl="${esc(t.id)}"`),
  })), { ico: true });
}

function gcLimitsHTML(v) {
  const d = v.defaults || {};
  const rows = GC_LIMITS.map((lim) => riRow({
    ico: lim.key === 'budget' ? 'coin' : 'clock', title: lim.title,
    sub: esc(`${lim.sub}（默认 ${gcLimitText(lim, d[lim.key])} ${lim.unit}）`) +
      (lim.key === 'budget' ? ' <span id="gc-cost"></span>' : ''),
    field: gcField(`gc-lim-${lim.key}`, { type: 'number', min: 0, step: lim.whole ? '1' : 'any', unit: lim.unit, label: lim.title }),
  }));
  rows.push(riRow({ ico: 'player', title: '今天谁问了几次', sub: '<span id="gc-top"></span>' }));
  rows.push(riRow({ ico: 'bolt', title: '游戏内 AI 的每日总额度', sub: '<span id="gc-quota"></span>',
    right: v.local ? '<button class="btn sm ghost" type="button" data-go-ai>去设置</button>' : '' }));
  return group(rows, { ico: true });
}

function gcRecordHTML(r) {
  const kind = gcStr(r.kind);
  const label = Object.prototype.hasOwnProperty.call(GC_KINDS, kind) ? GC_KINDS[kind] : kind;
  const tagCls = kind === 'failed' || kind === 'silenced' ? 'tag warn' : kind === 'ask' ? 'tag' : 'tag neutral';
  const player = gcStr(r.player);
  let head = `<span class="gc-name">${esc(player)}</span><span class="gc-time">${esc(fmtDayTime(r.t))}</span>` +
    `<span class="${tagCls}">${esc(label)}</span>` +
    gcList(r.opts).map((o) => `<span class="badge">${esc(`/${gcStr(o)}`)}</span>`).join('') +
    (r.exec ? '<span class="badge">可执行命令</span>' : '');
  let body = '';
  if (r.question) body += `<div class="gc-qa"><span class="gc-mark">问</span><span>${esc(r.question)}</span></div>`;
  if (r.reply) {
    body += `<div class="gc-qa"><span class="gc-mark">${kind === 'ask' ? '答' : '回'}</span><span>${esc(r.reply)}` +
      (r.private ? esc(`（只发给 ${player}）`) : '') + (r.cut ? '（游戏里截断了）' : '') + '</span></div>';
  }
  for (const c of gcList(r.commands)) {
    if (!c || typeof c !== 'object') continue;
    const ran = !!c.run;
    body += `<div class="gc-cmd ${c.ok ? 'ok' : 'bad'}">${icon(c.ok ? 'check' : 'x')}<code>${esc(`/${gcStr(c.run || c.command)}`)}</code>` +
      (!ran ? `<span class="gc-why">${esc(`没执行：${gcStr(c.reason)}`)}</span>` : '') + '</div>' +
      (ran && c.output ? `<pre class="gc-out">${esc(c.output)}</pre>` : '');
  }
  if (r.err) body += `<div class="gc-err">${esc(r.err)}</div>`;
  if (r.note) body += `<div class="gc-note dim">${esc(r.note)}</div>`;
  const u = r.usage;
  if (u && typeof u === 'object') {
    const sum = (Number(u.input) || 0) + (Number(u.output) || 0) + (Number(u.cacheRead) || 0) + (Number(u.cacheWrite) || 0);
    const cost = fmtCost(r.cost);
    body += `<div class="gc-use dim">${esc(`用了 ${fmtTokens(sum)} token${cost ? ` · ${cost}` : ''}`)}</div>`;
  }
  return riRow({ ico: kind === 'ask' || kind === 'failed' ? 'sparkle' : 'chat', cls: 'gc-rec',
    titleHTML: head, sub: body });
}

function gcHistoryHTML(list, prefix) {
  const recs = gcList(list).filter((r) => r && typeof r === 'object');
  if (!recs.length) {
    return group(riRow({ ico: 'chat', title: '还没有人问过', sub: esc(`打开游戏内 AI 后，在游戏里说「${gcStr(prefix)} 你好」试试。`) }), { ico: true });
  }
  return group(recs.map(gcRecordHTML), { ico: true, cls: 'gc-hist' });
}

function gcTestHTML() {
  return group(riRow({ ico: 'terminal', title: '一行服务器日志', sub: esc('从控制台复制一行玩家的聊天（带前面的时间和线程），或者点「填入示例」。'),
    field: '<div class="row set-field gc-field"><input type="text" id="gc-line" class="mono" spellcheck="false" autocomplete="off"' +
      ` maxlength="4000" placeholder="${esc(GC_SAMPLE_LINE)}" aria-label="一行服务器日志">` +
      '<button class="btn" type="button" id="gc-sample">填入示例</button><button class="btn primary" type="button" id="gc-run">识别</button></div>' +
      '<div class="field-err" id="gc-line-err" role="alert"></div><div id="gc-result"></div>' }), { ico: true });
}

function gcAdvancedHTML(v) {
  const ro = !v.local;
  const s = v.settings || {};
  return group([
    riRow({ ico: 'gear', title: '高级识别', sub: esc('认不出聊天时再来改：放宽名字规则、不看线程名、自定义正则。'), cls: 'choice gc-adv-head',
      attrs: 'id="gc-adv-head" role="button" tabindex="0" aria-expanded="false"', right: icon('chevronDown', 'chev') }),
    riRow({ ico: 'player', title: '放宽名字规则', cls: 'gc-adv-row',
      sub: esc('默认只认 1–16 个字母、数字、下划线的名字；离线服的名字里有 - 或 . 时打开。以 @ 开头、带双引号或反斜杠的名字、中文名仍然不认，因为没法安全地写进命令。'),
      right: gcSwitch('gc-loose', '放宽名字规则', s.looseNames, ro) }),
    riRow({ ico: 'terminal', title: '不看线程名', cls: 'gc-adv-row',
      sub: esc('默认只认服务器主线程打出的聊天。装了改线程名的模组、聊天认不出来时打开（仍要求是 MinecraftServer 记录的）。'),
      right: gcSwitch('gc-anythread', '不看线程名', s.anyThread, ro) }),
    riRow({ ico: 'doc', title: '自定义正则（可以不填）', cls: 'gc-adv-row',
      sub: esc('给装了聊天格式插件或模组的服务器用：命名分组 name 是名字，msg 是聊天内容，匹配整行日志。不填就用内置的规则。先在上面的识别测试里试一试。'),
      field: gcField('gc-pattern', { max: 500, mono: true, placeholder: GC_SAMPLE_PATTERN, label: '自定义正则' }) }),
  ], { ico: true, cls: 'gc-adv' });
}

function gcResultHTML(r) {
  const rows = [];
  const item = (label, html) => rows.push(`<dt>${esc(label)}</dt><dd>${html}</dd>`);
  const fmt = gcStr(r.format);
  item('日志格式', esc(Object.prototype.hasOwnProperty.call(GC_FORMATS, fmt) ? GC_FORMATS[fmt] : fmt));
  if (r.thread) item('线程', esc(r.thread));
  if (r.chat) {
    item('玩家', `<span class="gc-name">${esc(r.player)}</span><span class="badge">${r.online ? '在线' : '不在线'}</span>` +
      (r.authorized ? '<span class="badge">能执行命令</span>' : ''));
    item('正文', esc(r.message));
  }
  const a = r.ask && typeof r.ask === 'object' ? r.ask : null;
  if (a) {
    item('前缀', esc(a.prefix));
    const opts = gcList(a.opts).map((o) => `/${gcStr(o)}`);
    item('选项', esc(opts.length ? opts.join(' ') : '没有'));
    if (a.question) item('问题', esc(a.question));
  }
  return `<dl class="gc-dl">${rows.join('')}</dl><div class="gc-verdict${a ? ' hit' : ''}">${icon(a ? 'check' : 'info')}` +
    `<span>${esc(r.result)}</span></div>`;
}
