// The "游戏内 AI" tab of a server's page: the chat AI's switch and trigger words, who may
// have it run commands, the command templates, limits and quotas, the recent questions
// and answers, a recognition test and the advanced recognition rules. Player names,
// questions, answers and command output come from outside: they reach the page as text.
// Parts with controls redraw only when their inputs changed, so typing survives a poll.
// The blocks are drawn by gamechat-view.js.

const GC_POLL_MS = 5000;

// Takes a new view: redraws what depends on it and rewrites the texts in place.
function gcApply(s, v) {
  s.v = v;
  const b = s.body;
  const st = v.settings || {};
  redrawBySig(s.body, s.sig, 'gc-notice', JSON.stringify([v.ai && v.ai.enabled, v.local]), gcNoticeHTML(v));
  redrawBySig(s.body, s.sig, 'gc-warn', JSON.stringify([st.allowed, v.whitelistOn, v.onlineMode, s.last, v.local]), gcWarnHTML(v, s.last));
  // The typed name and a focused switch survive the players' redraw.
  const typed = b.querySelector('#gc-auth-name');
  const kept = typed ? typed.value : '';
  const active = document.activeElement;
  const focus = active && b.contains(active) ? (active.id === 'gc-auth-name' ? '#gc-auth-name'
    : active.dataset && active.dataset.allow !== undefined ? `[data-allow="${CSS.escape(active.dataset.allow)}"]` : '') : '';
  if (redrawBySig(s.body, s.sig, 'gc-players', JSON.stringify([v.players, v.local]), gcPlayersHTML(v))) {
    b.querySelector('#gc-auth-name').value = kept;
    const f = focus && b.querySelector(`#gc-players ${focus}`);
    if (f) f.focus();
  }
  redrawBySig(s.body, s.sig, 'gc-tpl', JSON.stringify([v.templates, st.templates, v.local]), gcTemplatesHTML(v));
  const { title, sub } = gcStatusTexts(v);
  b.querySelector('#gc-status').textContent = title;
  b.querySelector('#gc-usage').textContent = sub;
  b.querySelector('#gc-cost').textContent = gcCostText(v.ai, st.budget);
  b.querySelector('#gc-top').textContent = gcTopText(v.today && v.today.top);
  b.querySelector('#gc-quota').textContent = gcQuotaText(v.ai);
  for (const [id, key] of [['gc-on', 'enabled'], ['gc-loose', 'looseNames'], ['gc-anythread', 'anyThread']]) {
    const sw = b.querySelector(`#${id}`);
    if (sw && !sw.dataset.busy && document.activeElement !== sw) sw.checked = !!st[key];
  }
}

// Saves a patch of one field; the answer becomes the view.
async function gcPut(s, patch) {
  const v = await api(`/api/instances/${encodeURIComponent(s.inst.name)}/gameai`, { method: 'PUT', body: patch });
  if (!stale(s.gen) && v && typeof v === 'object') gcApply(s, v);
  return v;
}

// A switch that saves at once and goes back when the save fails.
function gcWireSwitch(s, sw, patchOf, okText, failText) {
  sw.addEventListener('change', async () => {
    const on = sw.checked;
    sw.dataset.busy = '1';
    try {
      await gcPut(s, patchOf(on));
      toast(okText(on));
    } catch (e) {
      if (stale(s.gen)) return;
      sw.checked = !on;
      toastErr(failText(on), e);
    } finally {
      delete sw.dataset.busy;
    }
  });
}

// A field saved through its own button: `make(text)` gives {patch, toast} or {err}, `shown(v)`
// the text the field holds after the save.
function gcBindField(s, id, make, shown) {
  const input = s.body.querySelector(`#${id}`);
  const btn = s.body.querySelector(`#${id}-save`);
  if (!s.v.local) {
    input.disabled = true;
    btn.disabled = true;
    return;
  }
  input.addEventListener('input', () => fieldRefusal(s.body, id, ''));
  bindSaveInput(input, btn, async (text) => {
    const m = make(text);
    if (m.err) throw fieldRefusal(s.body, id, m.err);
    let v;
    try {
      v = await gcPut(s, m.patch);
    } catch (e) {
      if (e && e.status >= 400 && e.status < 500) throw fieldRefusal(s.body, id, errText(e));
      throw e;
    }
    fieldRefusal(s.body, id, '');
    toast(m.toast(v));
    return shown(v);
  }, s.gen);
}

async function gcLoadLog(s) {
  let list;
  try {
    list = await api(`/api/instances/${encodeURIComponent(s.inst.name)}/gameai/log?limit=50`);
  } catch (e) {
    if (stale(s.gen) || s.sig['gc-hist'] !== undefined) return;
    s.sig['gc-hist'] = '';
    s.body.querySelector('#gc-hist').innerHTML = errBox('无法读取最近的问答', e);
    return;
  }
  if (stale(s.gen)) return;
  const prefix = s.v.settings && s.v.settings.prefix;
  redrawBySig(s.body, s.sig, 'gc-hist', JSON.stringify([list, prefix]), gcHistoryHTML(list, prefix));
}

function gcWireMain(s) {
  const b = s.body;
  const v = s.v;
  const st = v.settings || {};
  b.querySelector('#gc-prefix').value = gcStr(st.prefix);
  b.querySelector('#gc-aliases').value = gcList(st.aliases).join('，');
  for (const lim of GC_LIMITS) b.querySelector(`#gc-lim-${lim.key}`).value = gcLimitText(lim, st[lim.key]);
  b.querySelector('#gc-pattern').value = gcStr(st.pattern);

  gcWireSwitch(s, b.querySelector('#gc-on'), (on) => ({ enabled: on }),
    (on) => (on ? `已打开游戏内 AI：玩家在聊天里说「${gcStr(s.v.settings.prefix)} 问题」就能问` : '已关闭游戏内 AI'),
    (on) => (on ? '无法打开游戏内 AI' : '无法关闭游戏内 AI'));
  gcWireSwitch(s, b.querySelector('#gc-loose'), (on) => ({ looseNames: on }),
    (on) => (on ? '已放宽名字规则' : '名字只认字母、数字、下划线'), (on) => `${on ? '无法打开' : '无法关闭'}「放宽名字规则」`);
  gcWireSwitch(s, b.querySelector('#gc-anythread'), (on) => ({ anyThread: on }),
    (on) => (on ? '已不看线程名' : '只认服务器主线程打出的聊天'), (on) => `${on ? '无法打开' : '无法关闭'}「不看线程名」`);

  gcBindField(s, 'gc-prefix', (text) => {
    const p = text.trim();
    if (!p) return { err: '前缀不能是空的' };
    return { patch: { prefix: p }, toast: (nv) => `触发前缀改成了 ${gcStr(nv.settings.prefix)}` };
  }, (nv) => gcStr(nv.settings.prefix));
  gcBindField(s, 'gc-aliases', (text) => ({
    patch: { aliases: gcSplitAliases(text) },
    toast: (nv) => {
      const list = gcList(nv.settings.aliases);
      return list.length ? `别名：${list.join('、')}` : '已清空别名';
    },
  }), (nv) => gcList(nv.settings.aliases).join('，'));
  for (const lim of GC_LIMITS) {
    gcBindField(s, `gc-lim-${lim.key}`, (text) => {
      const m = gcLimitValue(lim, text);
      if (m.err) return m;
      return { patch: { [lim.key]: m.value }, toast: () => (m.value ? `${lim.title}：${m.shown} ${lim.unit}` : `${lim.title}：不限`) };
    }, (nv) => gcLimitText(lim, nv.settings[lim.key]));
  }
  gcBindField(s, 'gc-pattern', (text) => {
    const p = text.trim();
    return { patch: { pattern: p }, toast: () => (p ? '已保存自定义正则' : '已清空自定义正则，改用内置的规则') };
  }, (nv) => gcStr(nv.settings.pattern));
}

// Authorises or withdraws `name`; false when the save failed.
async function gcAuthorise(s, name, on) {
  try {
    await gcPut(s, { allowed: gcAllowedWith(s.v.settings && s.v.settings.allowed, name, on) });
  } catch (e) {
    if (!stale(s.gen)) toastErr(on ? `无法允许 ${name} 让 AI 执行命令` : `无法收回 ${name} 的执行权限`, e);
    return false;
  }
  if (on) {
    s.last = name;
    gcApply(s, s.v);
  }
  toast(on ? `已允许 ${name} 让 AI 执行命令${s.v.whitelistOn ? '' : '（没有开启白名单，见上面的提醒）'}` : `已收回 ${name} 的执行权限`);
  return true;
}

async function gcAuthoriseTyped(s) {
  const input = s.body.querySelector('#gc-auth-name');
  const name = input.value.trim();
  const bad = gcNameProblem(name, s.v.settings && s.v.settings.allowed);
  fieldRefusal(s.body, 'gc-auth-name', bad);
  if (bad) { input.focus(); return; }
  if (await gcAuthorise(s, name, true)) {
    const now = s.body.querySelector('#gc-auth-name');
    if (now) now.value = '';
  }
}

// The whitelist dialog: tick who goes on the list, then switch it on.
async function gcWhitelist(s) {
  const v = s.v;
  const last = gcStr(s.last).toLowerCase();
  const wanted = (p) => p.online || p.seen || p.allowed || (last !== '' && gcStr(p.name).toLowerCase() === last);
  // Names authorised by hand may not be in the list yet.
  const known = gcList(v.players).filter((p) => p && typeof p === 'object');
  const lows = new Set(known.map((p) => gcStr(p.name).toLowerCase()));
  for (const n of gcList(v.settings && v.settings.allowed).concat(s.last ? [s.last] : [])) {
    if (!lows.has(gcStr(n).toLowerCase())) { lows.add(gcStr(n).toLowerCase()); known.push({ name: gcStr(n), allowed: true }); }
  }
  const players = known.filter(wanted);
  const cands = players.filter((p) => !p.whitelist);
  const listed = players.filter((p) => p.whitelist).map((p) => gcStr(p.name));
  const valid = cands.filter((p) => /^[A-Za-z0-9_]{1,16}$/.test(gcStr(p.name)));
  const invalid = cands.filter((p) => !valid.includes(p)).map((p) => gcStr(p.name));
  const boxes = valid.length
    ? valid.map((p) => `<label class="gc-wl-item"><input type="checkbox" checked data-k="${esc(p.name)}"><span class="gc-name">${esc(p.name)}</span>` +
      `${gcBadges(p, { allowedBadge: true })}</label>`).join('')
    : '<p>在线的、最近来过的、授权了的人都已经在白名单里了。</p>';
  const body = '<p>先把勾选的人加进白名单，再开启白名单，免得把好友关在外面。' +
    (v.running ? '服务器正在运行：会发送 whitelist add 和 whitelist on。' : '服务器停着：直接改名单文件，并把 server.properties 的 white-list 改成 true。') +
    `</p><div class="gc-wl-list">${boxes}</div>` +
    (invalid.length ? `<p class="hint">${esc(`${invalid.join('、')} 不是 1–16 个字母、数字或下划线，加不进白名单。`)}</p>` : '') +
    (listed.length ? `<p class="hint">${esc(`已经在白名单里：${listed.join('、')}`)}</p>` : '');
  const m = openModal(`<div class="m-head"><span class="m-ico gc-m-ico">${icon('shield')}</span><div class="m-title">开启白名单</div></div>` +
    `<div class="m-body">${body}</div><div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>` +
    '<button class="btn primary" type="button" data-act="ok">加进白名单并开启</button></div>', { cls: 'gc-wl-dialog' });
  m.dialog.querySelector('[data-act="cancel"]').addEventListener('click', m.close);
  const ok = m.dialog.querySelector('[data-act="ok"]');
  ok.focus();
  ok.addEventListener('click', async () => {
    const names = [...m.dialog.querySelectorAll('input[data-k]')].filter((x) => x.checked).map((x) => x.dataset.k);
    m.close();
    let nv;
    try {
      nv = await api(`/api/instances/${encodeURIComponent(s.inst.name)}/gameai/whitelist`, { method: 'POST', body: { players: names } });
    } catch (e) {
      if (!stale(s.gen)) toastErr('无法开启白名单', e);
      return;
    }
    if (stale(s.gen)) return;
    if (nv && typeof nv === 'object') gcApply(s, nv);
    toast(names.length ? `已把 ${names.join('、')} 加进白名单，并开启了白名单` : '已开启白名单');
  });
}

async function gcRunTest(s) {
  const b = s.body;
  const line = b.querySelector('#gc-line').value;
  const out = b.querySelector('#gc-result');
  if (!line.trim()) {
    fieldRefusal(s.body, 'gc-line', '先贴一行日志');
    out.innerHTML = '';
    return;
  }
  fieldRefusal(s.body, 'gc-line', '');
  const req = { line, aliases: gcSplitAliases(b.querySelector('#gc-aliases').value), pattern: b.querySelector('#gc-pattern').value.trim() };
  const prefix = b.querySelector('#gc-prefix').value.trim();
  if (prefix) req.prefix = prefix;
  const run = b.querySelector('#gc-run');
  run.disabled = true;
  let r;
  try {
    r = await api(`/api/instances/${encodeURIComponent(s.inst.name)}/gameai/test`, { method: 'POST', body: req });
  } catch (e) {
    if (stale(s.gen)) return;
    if (e && e.status >= 400 && e.status < 500) fieldRefusal(s.body, 'gc-line', errText(e));
    else toastErr('识别失败', e);
    out.innerHTML = '';
    return;
  } finally {
    run.disabled = false;
  }
  if (stale(s.gen)) return;
  out.innerHTML = r && typeof r === 'object' ? gcResultHTML(r) : '';
}

function gcWire(s) {
  const b = s.body;
  gcWireMain(s);
  b.addEventListener('click', (e) => {
    const t = e.target.closest('button, [data-go-ai]');
    if (!t || !b.contains(t) || stale(s.gen)) return;
    if (t.matches('[data-go-ai]')) location.hash = '#/settings/ai';
    else if (t.id === 'gc-auth') gcAuthoriseTyped(s);
    else if (t.id === 'gc-wl-on') gcWhitelist(s);
    else if (t.id === 'gc-sample') { b.querySelector('#gc-line').value = GC_SAMPLE_LINE; fieldRefusal(s.body, 'gc-line', ''); }
    else if (t.id === 'gc-run') gcRunTest(s);
  });
  b.addEventListener('change', async (e) => {
    const sw = e.target;
    if (!sw.dataset || stale(s.gen)) return;
    if (sw.dataset.allow !== undefined) {
      sw.dataset.busy = '1';
      if (!(await gcAuthorise(s, sw.dataset.allow, sw.checked)) && sw.isConnected) sw.checked = !sw.checked;
      delete sw.dataset.busy;
    } else if (sw.dataset.tpl !== undefined) {
      const on = sw.checked;
      const tpl = gcList(s.v.templates).find((x) => x && x.id === sw.dataset.tpl);
      const title = `「${gcStr(tpl ? tpl.title : sw.dataset.tpl)}」`;
      try {
        await gcPut(s, { templates: { [sw.dataset.tpl]: on } });
        toast(`${on ? '已打开' : '已关闭'}${title}`);
      } catch (err) {
        if (stale(s.gen)) return;
        if (sw.isConnected) sw.checked = !on;
        toastErr(`${on ? '无法打开' : '无法关闭'}${title}`, err);
      }
    }
  });
  b.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    if (e.target.id === 'gc-auth-name') { e.preventDefault(); gcAuthoriseTyped(s); }
    if (e.target.id === 'gc-line') { e.preventDefault(); gcRunTest(s); }
  });
  b.querySelector('#gc-auth-name').addEventListener('input', () => fieldRefusal(s.body, 'gc-auth-name', ''));
  const head = b.querySelector('#gc-adv-head');
  const toggle = () => {
    s.adv = !s.adv;
    b.querySelector('.gc-adv').classList.toggle('open', s.adv);
    head.classList.toggle('open', s.adv);
    head.setAttribute('aria-expanded', String(s.adv));
  };
  head.addEventListener('click', toggle);
  head.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    toggle();
  });
}

function gcHead(title, sub) {
  return settingsHead(title, sub ? esc(sub) : '');
}

async function gcRender(body, inst, gen) {
  addIcons(GC_ICONS);
  body.innerHTML = `<div class="gc-page">${skeletonRows(6)}</div>`;
  const path = `/api/instances/${encodeURIComponent(inst.name)}/gameai`;
  let v;
  try {
    v = await api(path);
  } catch (e) {
    if (stale(gen)) return;
    body.innerHTML = `<div class="gc-page">${errBox('无法读取游戏内 AI 的设置', e)}</div>`;
    return;
  }
  if (stale(gen)) return;
  if (!v || typeof v !== 'object') v = {};
  const s = { body, inst, gen, v, last: '', adv: false, sig: {} };
  body.innerHTML = '<div class="gc-page"><div id="gc-notice" class="gc-notice"></div>' +
    gcHead('游戏内 AI', '玩家在聊天里用「前缀 + 问题」提问，回复默认全服可见；问题前加 /私 只回提问者，加 /帮助 看全部用法。') + gcMainHTML(v) +
    gcHead('能让 AI 执行命令的玩家', '只有勾选的人能让 AI 执行下面打开了的命令，其他人只能提问。按名字授权：离线模式下，名字能被别人冒用。') +
    '<div id="gc-warn" class="gc-warn"></div><div id="gc-players"></div>' +
    gcHead('命令模板', 'AI 只能执行这里打开了的几类命令。每个参数都会按模板检查。「自己」会换成提问的人。op、deop、ban、stop、execute 永远不允许，这里也打不开。') +
    '<div id="gc-tpl"></div>' +
    gcHead('限流和额度', '0 表示不限。不调用 AI 的回复不计数（/帮助、/额度、打错的选项）。一个人 1 分钟内问超过 5 次，接下来 3 分钟不回答，' +
      '并在游戏里私下告诉他还要等多久（因为冷却或次数被拒的不再重复计数）。同一时间只回答一个问题，最多 3 个在排队。') +
    gcLimitsHTML(v) +
    gcHead('最近的问答和执行记录', '游戏里每条回复最多 3 条消息，太长的会截掉。这里是完整的回答。只保存最近 100 条，存在这台服务器的文件夹里。') +
    '<div id="gc-hist"></div>' +
    gcHead('识别测试', '贴一行服务器日志，看 Tarnhold 认出的玩家、正文和选项，以及会怎么处理。用的是上面填的前缀，还有下面的高级识别。没保存的也算。不会发任何东西。') +
    gcTestHTML() + gcAdvancedHTML(v) + '</div>';
  gcApply(s, v);
  gcWire(s);
  await gcLoadLog(s);
  startPoll(async () => {
    let nv;
    try { nv = await api(path); } catch (e) { nv = null; }
    if (stale(gen)) return;
    if (nv && typeof nv === 'object') gcApply(s, nv);
    await gcLoadLog(s);
  }, GC_POLL_MS, gen);
}

var THGameChat = {
  applies: (inst) => !!inst && !instIsProxy(inst),
  render: (body, inst, gen) => gcRender(body, inst, gen),
};
