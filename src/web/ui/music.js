// The music tab of a server ("音乐共享"): the broadcast block, the checklist, listeners,
// settings and advanced options, polled once a second (the status every 2nd tick, the
// header every 3rd, the sources only while a per-process start is being prepared).
// Every block remembers a signature of what it drew and is redrawn only when it changes,
// so polls neither move the focus nor wipe what the user is typing.
const THMusic = (() => {
  const POLL_MS = 1000;
  const at = (S, sel) => S.body.querySelector(sel);
  const path = (S, tail = '') => `/api/instances/${encodeURIComponent(S.inst.name)}/music${tail}`;

  function curMode(S) {
    const cap = musObj(S.st.capability);
    if (cap.mode !== 'process') return cap.mode || '';
    if (S.mode) return S.mode;
    return musObj(S.st.settings).mode === 'system' ? 'system' : 'process';
  }
  const sourcesWanted = (S) => !!S.st.local && !S.st.broadcast && !S.st.elsewhere;

  function blocker(S) {
    const st = S.st;
    const restart = musArr(st.restart);
    if (!musObj(st.svc).installed) return '先装 Simple Voice Chat';
    if (restart.includes('Simple Voice Chat')) return '装好 Simple Voice Chat 后要重启服务器';
    const b = musObj(st.bridge);
    if (!b.file) return b.installed ? '先更新桥接模组' : '先装桥接模组';
    if (restart.includes('桥接模组')) return '装好桥接模组后要重启服务器';
    if (st.serverStatus !== 'running') return st.serverStatus === 'starting' ? '服务器还在启动，等它启动完成' : '先开服';
    if (!curMode(S)) return '这台电脑录不了声音';
    return '';
  }

  // Redraws slot `sel` with `html()` when `sig` differs from what it last drew.
  function redraw(S, key, sig, sel, html) {
    if (S.sigs[key] === sig) return false;
    S.sigs[key] = sig;
    at(S, sel).innerHTML = html();
    return true;
  }

  // --- broadcast block ---
  function sortedSources(S) {
    return musArr(S.src && S.src.sources).filter((s) => s && typeof s === 'object').sort((a, b) =>
      String(a.exe ?? '').localeCompare(String(b.exe ?? '')) || (Number(a.pid) - Number(b.pid)));
  }

  function fixSelection(S) {
    const list = sortedSources(S);
    if (S.sel && !list.some((s) => Number(s.pid) === S.sel.pid)) S.sel = null;
    if (S.sel) return;
    const saved = String(musObj(S.st.settings).exe ?? '').toLowerCase();
    const pick = (saved && list.find((s) => String(s.exe ?? '').toLowerCase() === saved)) || list.find((s) => s.playing);
    if (pick) S.sel = { pid: Number(pick.pid), exe: String(pick.exe ?? '') };
  }

  function drawSources(S) {
    const box = at(S, '.mus-srcs');
    if (!box || !S.src) return;
    const list = sortedSources(S);
    const sig = JSON.stringify([list.map((s) => [s.pid, s.exe, s.name]), S.sel && S.sel.pid, S.src.error || '']);
    if (S.sigs.srcs !== sig) {
      const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.pid : null;
      S.sigs.srcs = sig;
      const titles = list.map(musSourceTitle);
      const twin = (i) => titles.indexOf(titles[i]) !== titles.lastIndexOf(titles[i]);
      box.innerHTML = list.length ? list.map((s, i) => musSourceRowHTML(s, !!S.sel && Number(s.pid) === S.sel.pid, twin(i))).join('') : musNoSourcesHTML(S.src);
      if (focused) { const row = box.querySelector(`.mus-src[data-pid="${CSS.escape(focused)}"]`); if (row) row.focus(); }
    }
    for (const s of list) {
      const row = box.querySelector(`.mus-src[data-pid="${CSS.escape(String(s.pid))}"]`);
      if (!row) continue;
      const lit = musLit(s.peak);
      row.querySelectorAll('.mus-meter i').forEach((c, i) => c.classList.toggle('lit', i < lit));
      row.querySelector('.mus-src-sub').textContent = musSourceSub(s);
    }
  }

  function drawBroadcast(S) {
    const st = S.st;
    const mode = curMode(S);
    let shape;
    if (st.broadcast) shape = 'live';
    else if (st.elsewhere) shape = `elsewhere:${st.elsewhere}`;
    else if (!st.local) shape = 'remote';
    else shape = `idle:${mode}:${!!musObj(st.capability).warn}:${!!st.systemConfirmed}`;
    // A new frame holds an empty source list: the rows are drawn into it afresh.
    if (redraw(S, 'shape', shape, '.mus-bc', () => musShapeHTML(S, shape, mode))) S.sigs.srcs = '';
    at(S, '.mus-last-slot').innerHTML = musLastHTML(st);
    if (shape === 'live') {
      const b = musObj(st.broadcast);
      at(S, '.mus-pill').innerHTML = musLivePill(b.phase);
      at(S, '.mus-live').innerHTML = musLiveLines(b);
      return;
    }
    const start = at(S, '.mus-start');
    if (!start) return;
    if (mode === 'process') drawSources(S);
    let why = blocker(S);
    if (!why && mode === 'process' && !S.sel) why = '先在上面选一个正在出声的程序';
    start.disabled = S.busy || !!why;
    at(S, '.mus-reason').textContent = why;
  }

  // --- checklist, listeners, advanced ---
  function drawChecks(S, force) {
    const st = S.st;
    at(S, '.mus-restart').innerHTML = musRestartHTML(st);
    const input = at(S, '.mus-vh-input');
    if (!force && input && (document.activeElement === input || input.value !== input.dataset.saved)) return;
    const sig = JSON.stringify([st.serverStatus, st.svc, st.bridge, st.voice, st.voicePort, st.remote, st.restart, st.note, st.local, S.vhOpen, S.svcBusy]);
    if (force) S.sigs.checks = '';
    if (redraw(S, 'checks', sig, '.mus-checks', () => musChecksHTML(S))) wireVoiceHost(S);
  }

  function advancedHTML(S) {
    const st = S.st;
    const cap = musObj(st.capability);
    const b = musObj(st.bridge);
    const live = !!st.broadcast;
    const rows = [];
    if (st.local && cap.mode === 'process') {
      const m = curMode(S);
      const seg = [['process', '只录一个程序'], ['system', '整机录音']].map(([id, label]) =>
        `<button type="button" role="radio" aria-checked="${m === id}" class="${m === id ? 'on' : ''}" data-mode="${id}"${live ? ' disabled' : ''}>${label}</button>`).join('');
      rows.push(riRow({ ico: 'gear', title: '采集方式', right: `<div class="seg mus-mode" role="radiogroup" aria-label="采集方式">${seg}</div>` }));
    } else if (st.local && cap.mode === 'system') {
      rows.push(riRow({ ico: 'gear', title: '采集方式：整机录音', sub: esc(`这台电脑（${cap.os ?? ''}）只能录整机的声音。要只录一个程序，${MUS_PLATFORM.perProcess}。`) }));
    }
    if (st.local && curMode(S) === 'system') {
      const devs = musArr(S.src && S.src.devices).map(musObj);
      const def = devs.find((d) => d.default);
      const opts = [`<option value="">${esc(`系统默认${def ? `（${def.name}）` : ''}`)}</option>`]
        .concat(devs.map((d) => `<option value="${esc(d.id)}"${d.id === S.device ? ' selected' : ''}>${esc(d.name)}</option>`));
      rows.push(riRow({ ico: 'volume', title: '播放设备', right: `<select class="mus-device" aria-label="播放设备"${live ? ' disabled' : ''}>${opts.join('')}</select>` }));
    }
    if (b.installed) {
      const alt = b.variant === 'javafml';
      const other = alt ? '默认' : '备用';
      const stopped = st.serverStatus === 'stopped';
      rows.push(riRow({ ico: 'package', title: `桥接模组的加载方式：${alt ? '备用' : '默认'}`, sub: esc('默认的在服务器上没被 SVC 加载时，换成备用的试试（停服后安装）。'),
        right: `<button class="btn sm mus-variant" type="button" data-variant="${alt ? 'main' : 'javafml'}"${stopped ? '' : ' disabled title="先停服"'}>换成${other}的</button>` }));
    }
    const desc = st.local ? '采集方式、整机录音用哪个播放设备、桥接模组的加载方式。' : '桥接模组的加载方式。';
    return `<div class="mus-adv-head" role="button" tabindex="0" aria-expanded="${S.advOpen}">${icon(S.advOpen ? 'chevronDown' : 'chevronRight')}` +
      `<div><div class="mus-adv-title">高级选项</div><div class="hint">${desc}</div></div></div>` +
      (S.advOpen && rows.length ? group(rows, { ico: true, cls: 'mus-adv-rows' }) : '');
  }

  function drawAll(S) {
    if (stale(S.gen)) return;
    const st = S.st;
    drawBroadcast(S);
    drawChecks(S, false);
    redraw(S, 'listen', JSON.stringify([st.serverStatus, st.players, st.guide]), '.mus-listen', () => musListenHTML(st));
    const b = musObj(st.bridge);
    redraw(S, 'adv', JSON.stringify([musObj(st.capability).mode, curMode(S), S.src && S.src.devices, S.device, b.variant, b.installed,
      st.serverStatus, st.local, S.advOpen, !!st.broadcast]), '.mus-adv', () => advancedHTML(S));
  }

  // --- requests ---
  async function reload(S) {
    let got;
    try { got = await api(path(S)); } catch (e) { return; }
    if (stale(S.gen) || !got || typeof got !== 'object') return;
    S.st = got;
    drawAll(S);
  }

  async function loadSources(S) {
    if (S.srcLoading) return;
    S.srcLoading = true;
    try {
      const got = await api('/api/music/sources');
      if (stale(S.gen)) return;
      S.src = musObj(got);
      if (S.device === undefined) S.device = String(S.src.device ?? '');
    } catch (e) {
      if (stale(S.gen)) return;
      S.src = { sources: [], devices: [], error: e && e.message ? e.message : String(e) };
    } finally {
      S.srcLoading = false;
    }
    fixSelection(S);
    drawAll(S);
  }

  // Runs one action; `fail` is the error notice's action text. Then every block is drawn
  // anew from the reloaded status, so that the buttons the action disabled come back
  // even when the status did not change.
  async function act(S, fail, run) {
    try {
      await run();
    } catch (e) {
      if (!stale(S.gen)) toastErr(fail, e);
    }
    if (stale(S.gen)) return;
    S.sigs = {};
    await reload(S);
    drawAll(S);
  }
  const send = (url, method, body) => api(url, { method, body });

  async function startBroadcast(S) {
    const mode = curMode(S);
    const cap = musObj(S.st.capability);
    if (mode === 'system' && !S.st.systemConfirmed) {
      const yes = await confirmModal({ title: cap.warn ? '这台电脑只能录整机的声音' : '改用整机录音？', danger: true,
        body: `<p>${esc(cap.warning ?? '')}</p><p>想少点回声：主机别在这台电脑上进游戏，或者把游戏和语音的音量调低。</p><p>这台电脑确认一次就记住，以后不再问。</p>`,
        okText: '仍然录整机', cancelText: '先不录' });
      if (!yes || stale(S.gen)) return;
      try { await send('/api/music/confirm-system', 'POST'); } catch (e) { if (!stale(S.gen)) toastErr('无法记下这次确认', e); return; }
      S.st.systemConfirmed = true;
    }
    const sel = S.sel;
    S.busy = true;
    drawBroadcast(S);
    await act(S, '无法开始广播', async () => {
      await send(path(S, '/start'), 'POST', mode === 'process' ? { mode, pid: sel.pid, exe: sel.exe } : { mode, device: S.device || '' });
      toast(mode === 'process' ? `开始广播 ${sel.exe} 的声音` : '开始广播整机的声音');
    });
    S.busy = false;
    if (!stale(S.gen)) drawBroadcast(S);
  }

  const vhMessage = (r) => (!r.changed ? 'voice_host 没有变' : `已写进 voice_host=${r.after || '（空）'}${r.restart ? '：重启服务器后生效' : ''}`);

  function wireVoiceHost(S) {
    const input = at(S, '.mus-vh-input');
    if (!input) return;
    const err = at(S, '.mus-vh-err');
    input.addEventListener('input', () => { err.textContent = ''; input.removeAttribute('aria-invalid'); });
    bindSaveInput(input, at(S, '.mus-vh-save'), async (value) => {
      let r;
      try {
        r = await send(path(S, '/voicehost'), 'PUT', { value: value.trim() });
      } catch (e) {
        err.textContent = e && e.message ? e.message : String(e);
        input.setAttribute('aria-invalid', 'true');
        throw Object.assign(new Error(err.textContent), { silent: true });
      }
      toast(vhMessage(musObj(r)));
      input.dataset.saved = value;
      if (!stale(S.gen)) { await reload(S); drawChecks(S, true); }
      return value;
    }, S.gen);
  }

  function excludeProblem(text) {
    for (const name of text.split(/[,，;；\s]+/).filter((n) => n)) {
      const cps = Array.from(name);
      if (cps.length > 36) return `「${cps.slice(0, 12).join('')}…」太长了：每个名字最多 36 个字`;
      if (/[\\=#!:\u0000-\u001f\u007f-\u009f]/.test(name)) return `「${name}」里有不能用的字符（\\ = # ! :）`;
    }
    return '';
  }

  function wireSettings(S) {
    const input = at(S, '.mus-ex');
    const err = at(S, '.mus-ex-err');
    const mark = (msg) => { err.textContent = msg; if (msg) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid'); };
    input.addEventListener('input', () => { if (input.hasAttribute('aria-invalid')) mark(excludeProblem(input.value)); });
    bindSaveInput(input, at(S, '.mus-ex-save'), async (value) => {
      const text = value.trim();
      const bad = excludeProblem(text);
      if (bad) { mark(bad); throw Object.assign(new Error(bad), { silent: true }); }
      try {
        await send(path(S, '/settings'), 'PUT', { exclude: text });
      } catch (e) {
        mark(e && e.message ? e.message : String(e));
        throw Object.assign(new Error(err.textContent), { silent: true });
      }
      mark('');
      toast(text ? `已保存：不再把音乐发给 ${text}（2 秒内生效）` : '已清空：音乐发给所有连上语音的人');
      return value;
    }, S.gen);
    const vol = at(S, '.mus-vol');
    const shown = at(S, '.mus-vol-val');
    vol.addEventListener('input', () => { shown.textContent = `${vol.value}%`; });
    vol.addEventListener('change', async () => {
      try { await send(path(S, '/settings'), 'PUT', { volume: Number(vol.value) }); } catch (e) { if (!stale(S.gen)) toastErr('无法调整音量', e); }
    });
  }

  async function installBridge(S, variant, fail, done) {
    await act(S, fail, async () => {
      const r = musObj(await send(path(S, '/install'), 'POST', { variant }));
      const removed = musArr(r.removed);
      toast(done(r) + (removed.length ? `（删掉了 ${removed.join('、')}）` : ''));
    });
  }

  async function installSVC(S) {
    S.svcBusy = true;
    drawChecks(S, true);
    await act(S, '无法安装 Simple Voice Chat', async () => {
      const r = musObj(await send(path(S, '/svc'), 'POST'));
      toast(`已装好 Simple Voice Chat ${r.version || r.name || ''}${r.restart ? '：重启服务器后生效' : ''}${r.type ? `（Modrinth 上没有正式版，装的是 ${r.type} 版）` : ''}`);
    });
    S.svcBusy = false;
    if (!stale(S.gen)) drawChecks(S, true);
  }

  function pickSource(S, row) {
    const s = sortedSources(S).find((x) => String(x.pid) === row.dataset.pid);
    if (!s) return;
    S.sel = { pid: Number(s.pid), exe: String(s.exe ?? '') };
    drawBroadcast(S);
  }

  function wire(S) {
    const page = at(S, '.mus-page');
    page.addEventListener('click', (e) => {
      const t = e.target.closest('button, .mus-src, .mus-adv-head');
      if (!t || t.disabled || stale(S.gen)) return;
      const c = t.classList;
      if (c.contains('mus-src')) pickSource(S, t);
      else if (c.contains('mus-adv-head')) { S.advOpen = !S.advOpen; drawAll(S); }
      else if (c.contains('mus-start')) startBroadcast(S);
      else if (c.contains('mus-refresh')) loadSources(S);
      else if (c.contains('mus-stop')) {
        t.disabled = true;
        act(S, '无法停止广播', async () => { await send(path(S, '/stop'), 'POST'); toast('已停止广播'); });
      } else if (c.contains('mus-svc-install')) { t.disabled = true; installSVC(S); }
      else if (c.contains('mus-bridge-install')) {
        t.disabled = true;
        installBridge(S, t.dataset.variant, '无法安装桥接模组', (r) => (r.restart ? '已装好桥接模组：重启服务器后生效' : '已装好桥接模组'));
      } else if (c.contains('mus-variant')) {
        const name = t.dataset.variant === 'javafml' ? '备用' : '默认';
        t.disabled = true;
        installBridge(S, t.dataset.variant, `无法换成${name}加载方式`, (r) => `已换成${name}加载方式：${r.file ?? ''}，开服后看 SVC 有没有加载它`);
      } else if (c.contains('mus-vh-toggle')) { S.vhOpen = !S.vhOpen; drawChecks(S, true); }
      else if (c.contains('mus-vh-tunnel')) {
        t.disabled = true;
        act(S, '无法改用隧道地址', async () => toast(vhMessage(musObj(await send(path(S, '/voicehost'), 'PUT', { fromTunnel: true })))));
      } else if (c.contains('mus-copy')) copy(S.st.guide ?? '', '已复制给好友的说明');
      else if (t.dataset.mode && t.closest('.mus-mode')) {
        S.mode = t.dataset.mode;
        drawAll(S);
        if (S.mode === 'process') loadSources(S);
      }
    });
    page.addEventListener('keydown', (e) => {
      const t = e.target.closest('.mus-src, .mus-adv-head');
      if (!t || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      t.click();
    });
    page.addEventListener('change', (e) => {
      if (e.target.classList.contains('mus-device')) { S.device = e.target.value; drawAll(S); }
    });
  }

  async function render(body, inst, gen, refreshHead) {
    musAddIcons();
    body.innerHTML = `<div class="mus-page">${skeletonRows(6)}</div>`;
    const S = { body, inst: { name: inst.name, core: inst.core, mc: inst.mc }, gen, st: null, src: null, sel: null, mode: '',
      device: undefined, busy: false, svcBusy: false, advOpen: false, vhOpen: false, srcLoading: false, tick: 0, sigs: {} };
    try {
      S.st = musObj(await api(path(S)));
    } catch (e) {
      if (!stale(gen)) at(S, '.mus-page').innerHTML = errBox('无法读取音乐共享的状态', e);
      return;
    }
    if (stale(gen)) return;
    if (!S.st.supported) {
      at(S, '.mus-page').innerHTML = `<div class="warn-card mus-unsupported"><b>这台服务器用不了音乐共享</b><p>${esc(S.st.reason ?? '')}</p>` +
        '<p>音乐共享靠 Simple Voice Chat（简单语音聊天）和 Tarnhold 的桥接模组把音乐推给玩家，现在只支持 NeoForge 1.20.5 以上、Forge 1.20.1 以上的服务器。</p></div>';
      return;
    }
    at(S, '.mus-page').innerHTML = '<div class="mus-bc"></div><div class="mus-last-slot"></div>' +
      '<h3 class="mus-h">检查清单</h3><p class="hint mus-h-sub">都打勾了才能广播。装了 SVC 的玩家都能听到。每个人可以在 SVC 里单独静音。</p>' +
      '<div class="mus-restart"></div><div class="mus-checks"></div><h3 class="mus-h">听众</h3><div class="mus-listen"></div>' +
      `<h3 class="mus-h">设置</h3><div class="mus-settings">${musSettingsHTML(S.st)}</div><div class="mus-adv"></div>`;
    wireSettings(S);
    wire(S);
    drawAll(S);
    if (S.st.local) loadSources(S);
    startPoll(() => {
      S.tick++;
      if (S.tick % 3 === 0 && typeof refreshHead === 'function') refreshHead();
      if (curMode(S) === 'process' && sourcesWanted(S)) loadSources(S);
      if (S.tick % 2 === 0) reload(S);
    }, POLL_MS, gen);
  }

  return {
    applies: (core) => Object.prototype.hasOwnProperty.call(MUS_CORES, core),
    render,
    tunnelForm: (instances, prov) => musTunnelForm(instances, prov),
    tunnelExtra: () => musTunnelExtra(),
    tunnelBadge: (t) => musTunnelBadge(t),
  };
})();
