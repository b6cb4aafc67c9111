// The "伙伴" tab of a server's page: installing the companion mod and its two
// dependencies, what friends' game clients need, the companion settings and no-dig
// zones, the link to the mod, the companions themselves and the mod's recent events.
// Names, positions, errors and events come from the mod and the network: they reach the
// page as text, and only https pages on Modrinth become links. The blocks are drawn by
// companion-view.js, the dialogs are in companion-dialogs.js.

const CP_POLL_MS = 3000;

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

function cpOpenMods(s) {
  return openHostFolder(`/api/instances/${encodeURIComponent(s.inst.name)}/opendir?sub=mods`, undefined, '无法打开 mods 文件夹');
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
  if (v.install && v.install.inBuild === false) {
    // The build lacks the mod, not the server. How a build gets one is for the README.
    body.innerHTML = '<div class="cp-page"><div class="warn-card cp-card"><div class="cp-card-title">这个版本的 Tarnhold 没有带伙伴模组</div>' +
      '<p>所以这里装不了伙伴，也不会动这台服务器的任何文件。服务器本身没有问题。</p></div>' +
      '<p class="hint">要用 AI 伙伴，得换一个带着伙伴模组的 Tarnhold 版本。</p></div>';
    return;
  }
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
