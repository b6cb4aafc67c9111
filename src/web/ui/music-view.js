// Markup of the music tab (music.js): the broadcast block, the source rows, the checklist,
// the listeners, the settings and the advanced options. Pure functions of the view state;
// every text that came from outside (program, device, player and tunnel names, errors)
// goes through esc.

const MUS_CORES = { neoforge: 'NeoForge', forge: 'Forge', mohist: 'Mohist' };
const MUS_SVC_PORT = 24454;
// What this platform needs where the capture is described; every such text in one place.
const MUS_PLATFORM = {
  capture: '音乐共享要 PulseAudio 或 PipeWire 声音服务',
  perProcess: '需要 PulseAudio 或 PipeWire 声音服务能按程序录音',
  firewall: '防火墙',
};
const MUS_ICONS = {
  music: '<path d="M6 12V3.5l7-1.5V10.5"/><circle cx="4.3" cy="12" r="1.8"/><circle cx="11.3" cy="10.5" r="1.8"/>',
  headphones: '<path d="M2.8 10V8a5.2 5.2 0 0 1 10.4 0v2"/><rect x="2.3" y="9.5" width="3" height="4.3" rx="1"/><rect x="10.7" y="9.5" width="3" height="4.3" rx="1"/>',
  volume: '<path d="M2.5 6h2.3L8.5 3v10L4.8 10H2.5z"/><path d="M10.8 5.6a3.4 3.4 0 0 1 0 4.8M12.6 3.8a6 6 0 0 1 0 8.4"/>',
};

function musAddIcons() {
  for (const [k, v] of Object.entries(MUS_ICONS)) if (!Object.prototype.hasOwnProperty.call(ICON, k)) ICON[k] = v;
}

const musArr = (v) => (Array.isArray(v) ? v : []);
const musObj = (v) => (v && typeof v === 'object' ? v : {});

// Lit cells of a 10-cell meter for a peak level 0..1.
function musLit(peak) {
  const p = Math.max(0, Number(peak) || 0);
  return Math.min(10, Math.ceil(Math.sqrt(p) * 10));
}

function musWhen(text) {
  const d = new Date(String(text ?? ''));
  if (Number.isNaN(d.getTime())) return '';
  const p2 = (n) => String(n).padStart(2, '0');
  const hm = `${p2(d.getHours())}:${p2(d.getMinutes())}`;
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${d.getMonth() + 1} 月 ${d.getDate()} 日 ${hm}`;
}

function musLastHTML(st) {
  if (st.broadcast || !st.last) return '';
  const last = musObj(st.last);
  const at = musWhen(last.at);
  return `<p class="mus-last${last.error ? ' err' : ''}">${esc(`上次广播${at ? `在 ${at} ` : ''}停了：${last.reason ?? ''}`)}</p>`;
}

function musLiveLines(b) {
  const secs = Math.max(0, Math.round((Date.now() - new Date(String(b.since)).getTime()) / 1000)) || 0;
  const lines = [`本机 · ${b.source ?? ''} · 已播 ${fmtDur(secs)}`];
  const n = Number(b.listeners);
  lines.push(n >= 0 ? (n > 0 ? `${n} 人在听` : '还没有人在听') : '听众数：连上桥接模组后显示');
  if (b.phase === 'live') {
    let t = `缓冲 ${Number(b.buffered) || 0} 帧 · 往返 ${Math.round(Number(b.rttMs) || 0)} ms · 已发 ${Number(b.sent) || 0} 帧`;
    if (Number(b.dropped)) t += ` · 丢了 ${b.dropped} 帧`;
    if (Number(b.underruns)) t += ` · 断续 ${b.underruns} 次`;
    lines.push(t);
  } else {
    lines.push(b.busy ? '桥接模组那边已经有别的广播连着：等它停下再连' : (b.lastError || '正在连接桥接模组…'));
  }
  let html = lines.map((l, i) => `<div class="mus-live-line${i === 2 ? ' mono' : ''}">${esc(l)}</div>`).join('');
  if (b.mode === 'system') html += `<div class="mus-live-warn">${icon('warn')}正在录整机声音：游戏声音、语音聊天也会一起播出去</div>`;
  return html;
}

function musLivePill(phase) {
  if (phase === 'live') return '<span class="st-pill running"><span class="dot" aria-hidden="true"></span><span class="st-label">正在播</span></span>';
  return `<span class="st-pill starting"><span class="dot" aria-hidden="true"></span><span class="st-label">${phase === 'connecting' ? '连接中…' : '重连中…'}</span></span>`;
}

// The broadcast block's frame for one shape; the parts that change inside a shape have
// their own slots (.mus-live, .mus-srcs, .mus-reason, .mus-last).
function musShapeHTML(S, shape, mode) {
  const st = S.st;
  const cap = musObj(st.capability);
  if (shape === 'live') {
    return `<div class="card mus-bc-card mus-bc-live"><div class="mus-bc-head"><h3>${icon('music')}正在广播</h3><span class="mus-pill"></span></div>` +
      `<div class="mus-live"></div><div class="mus-bc-acts"><button class="btn danger mus-stop" type="button">${icon('stop')}停止广播</button></div></div>`;
  }
  if (shape.startsWith('elsewhere')) {
    return `<div class="card mus-bc-card"><h3>${icon('music')}${esc(`正在给「${st.elsewhere}」广播`)}</h3>` +
      '<p>同一时间只能有一个广播：先在那边停掉，再回来开始。</p>' +
      `<a class="btn sm mus-go-other" href="${esc(`#/inst/${encodeURIComponent(st.elsewhere)}/music`)}">去看看</a></div>`;
  }
  if (shape === 'remote') {
    return `<div class="card mus-bc-card"><h3>${icon('music')}开始广播只能在主机上操作</h3>` +
      '<p>录的是主机这台电脑的声音，需到主机上的 Tarnhold 里开始；这里可以看状态、停止广播。</p></div>';
  }
  if (!mode) {
    return `<div class="err-box"><div class="eb-msg">${icon('warn')}<span>${esc(`这台电脑录不了声音（${cap.os || '系统不支持'}）：${MUS_PLATFORM.capture}。`)}</span></div></div>`;
  }
  const acts = (label) => `<div class="mus-bc-acts"><button class="btn primary mus-start" type="button">${icon('play')}${label}</button>` +
    '<span class="mus-reason hint"></span></div>';
  if (mode === 'process') {
    return '<div class="card mus-bc-card"><p>选一个正在放歌的程序：只录它的声音，游戏声音和语音聊天都不会被录进去。</p>' +
      '<div class="mus-srcs" role="radiogroup" aria-label="音源"><p class="hint">正在找出声的程序…</p></div>' +
      `${acts('开始广播')}<button class="btn sm ghost mus-refresh" type="button">${icon('refresh')}刷新列表</button></div>`;
  }
  return '<div class="card mus-bc-card">' + (cap.mode === 'process' ? '<p>整机录音：录这台电脑放出来的全部声音。</p>' : '') +
    `<div class="warn-card mus-sys-warn"><b>${cap.warn ? '这台电脑只能录整机的声音' : '整机录音会把所有声音一起播出去'}</b>` +
    '<p>游戏声音、语音聊天（好友说的话）也会一起播出去，好友会听到自己的回声。减少回声：主机不要在这台电脑上进游戏，或调低游戏与语音的音量。' +
    `${st.systemConfirmed ? '' : '开始前会再确认一次（每台电脑一次）。'}</p></div>${acts('开始广播（录整机声音）')}</div>`;
}

function musSourceTitle(s) {
  const exe = String(s.exe ?? '');
  return s.name && s.name !== exe ? `${s.name}（${exe}）` : exe;
}

// A row of the program list; `twin`: another row reads the same, so the process id tells
// them apart.
function musSourceRowHTML(s, selected, twin) {
  const title = twin ? `${musSourceTitle(s)} · 进程 ${s.pid}` : musSourceTitle(s);
  return `<div class="mus-src${selected ? ' on' : ''}" role="radio" tabindex="${selected ? 0 : -1}" aria-checked="${selected}" data-pid="${esc(s.pid)}">` +
    `<div class="mus-src-main"><div class="mus-src-title">${esc(title)}</div><div class="mus-src-sub hint"></div></div>` +
    `${xpBar(10, musLit(s.peak), 'mus-meter')}<span class="mus-src-check">${selected ? icon('check') : ''}</span></div>`;
}

function musSourceSub(s) {
  const devs = musArr(s.devices);
  return (s.playing ? '正在出声' : '没有声音') + (devs.length ? ` · ${devs.join('、')}` : '');
}

function musNoSourcesHTML(src) {
  if (src.error) return errInline('列不出正在出声的程序', new Error(src.error));
  return '<div class="mus-none"><b>没有程序在出声</b><p class="hint">先在音乐软件里放一首歌，再点「刷新列表」。游戏本身（java）不会列出，录进去会有回声。</p></div>';
}

function musRestartHTML(st) {
  const list = musArr(st.restart);
  if (!list.length) return '';
  return `<div class="warn-card"><b>重启服务器后生效</b><p>${esc(`${list.join('、')} 是服务器运行中装上或改过的：重启服务器以后才生效。`)}</p></div>`;
}

const musTag = (on) => (on ? ' <span class="tag warn">重启生效</span>' : '');

function musSvcRow(S) {
  const st = S.st;
  const svc = musObj(st.svc);
  const restart = musArr(st.restart);
  if (svc.installed) {
    return riRow({ ico: 'check', cls: 'mus-ok', titleHTML: `Simple Voice Chat${musTag(restart.includes('Simple Voice Chat'))}`,
      sub: esc(`已装 ${svc.version || '（版本未知）'}。玩家的客户端也要装 SVC，版本和服务器一样最稳妥。`), key: svc.file });
  }
  const loader = S.inst.core === 'neoforge' ? 'NeoForge' : 'Forge';
  let t = `音乐靠它推给玩家。点「安装」从 Modrinth 下载 ${loader} ${S.inst.mc ?? ''} 版里最新的正式版放进 mods（要联网）` +
    `${st.serverStatus !== 'stopped' ? '。服务器正在运行，装好后要重启才生效。' : '。'}玩家的客户端也要装同一个版本。`;
  const dis = musArr(svc.disabled);
  if (dis.length) t += `有被停用的：${dis.join('、')}（不会动它）`;
  return riRow({ ico: 'warn', cls: 'mus-todo', title: 'Simple Voice Chat：mods 里没有', sub: esc(t),
    right: `<button class="btn sm primary mus-svc-install" type="button">${S.svcBusy ? '下载中…' : '安装'}</button>` });
}

function musBridgeRow(S) {
  const st = S.st;
  const b = musObj(st.bridge);
  const stopped = st.serverStatus === 'stopped';
  const btn = (label, variant, enabled, cls = '') => `<button class="btn sm ${cls} mus-bridge-install" type="button" data-variant="${variant}"` +
    `${enabled ? '' : ' disabled'}${!enabled && !stopped ? ' title="先停服"' : ''}>${label}</button>`;
  if (!b.installed) {
    const svcOk = !!musObj(st.svc).installed;
    return riRow({ ico: 'warn', cls: 'mus-todo', title: 'Tarnhold 桥接模组：还没装',
      sub: esc(svcOk ? `Tarnhold 内置的 ${b.version ?? ''} 版，装进 mods 就行，不用联网。` : '先装好 Simple Voice Chat：桥接模组离不开它，没有的话服务器会起不来。'),
      right: btn('安装', 'main', svcOk, 'primary') });
  }
  if (!b.file || musArr(b.others).length) {
    return riRow({ ico: 'warn', cls: 'mus-todo', title: 'Tarnhold 桥接模组：要更新',
      sub: esc(`mods 里有别的版本（${musArr(b.others).join('、')}），换成内置的 ${b.version ?? ''} 版。${stopped ? '' : '服务器运行中换不了（文件被占用），先停服。'}`),
      right: btn('更新', b.variant || 'main', stopped) });
  }
  if (b.loaded === false) {
    const back = b.variant === 'javafml';
    const how = back ? '回默认' : '成备用';
    return riRow({ ico: 'warn', cls: 'mus-todo', title: 'Tarnhold 桥接模组：SVC 没加载它',
      sub: esc(`这次开服 SVC 加载完插件了，却没有桥接模组。可以换${how}加载方式，停服后安装、再开服试试。`),
      right: btn(`换${how}加载方式`, back ? 'main' : 'javafml', stopped) });
  }
  return riRow({ ico: 'check', cls: 'mus-ok', titleHTML: `Tarnhold 桥接模组${musTag(musArr(st.restart).includes('桥接模组'))}`,
    sub: esc(`已装 ${b.version ?? ''} 版${b.variant === 'javafml' ? '（备用加载方式）' : ''}${b.loaded ? '，SVC 已加载它' : ''}。`), key: b.file });
}

function musPortRow(st) {
  const v = musObj(st.voice);
  if (!v.found) {
    return riRow({ ico: 'info', cls: 'mus-todo', title: '语音端口：还不知道', sub: esc(`SVC 第一次开服后才生成配置（默认 UDP ${MUS_SVC_PORT}），开一次服再来看。`) });
  }
  const port = Number(v.port);
  const other = Number(st.voicePort) > 0 && Number(st.voicePort) !== port ? `这次开服 SVC 实际用的是 UDP ${st.voicePort}。` : '';
  return riRow({ ico: 'check', cls: 'mus-ok', title: `语音端口：${port === -1 ? '和游戏同一个端口' : `UDP ${port}`}`,
    sub: esc(`${other}局域网里的好友：在${MUS_PLATFORM.firewall}放行这个 UDP 端口就能连上语音。`), key: v.path });
}

function musRemoteText(st) {
  const r = musObj(st.remote);
  const v = musObj(st.voice);
  const value = String(v.voiceHost ?? '');
  const tuns = musArr(r.tunnels);
  const addr = String(r.addr ?? '');
  switch (r.state) {
    case 'waiting': {
      const t = musObj(tuns[0]);
      const text = t.lastError || (t.running ? '隧道连接中…' : '启动隧道后，Tarnhold 会把公网地址自动写进 voice_host。');
      return { title: `远程好友的语音：隧道「${t.name ?? ''}」还没拿到公网地址`, text: text + (t.autoStart ? '' : ' 勾上「跟随服务器启动」，开服时就会拉起它。') };
    }
    case 'idle': {
      let text;
      if (tuns.some((t) => t && t.autoStart)) text = `隧道停着的时候，谁都连不上 ${addr} 这个地址的语音。把隧道启动，就能恢复。下次开服时它也会跟着启动。voice_host 不用改。`;
      else if (r.managed) text = `voice_host 还是隧道上次的地址 ${addr}。隧道停着的时候，谁都连不上这个地址的语音，本机玩家也一样。把隧道启动，就能恢复。如果不开，下次开服前 Tarnhold 会把它清回空。`;
      else text = `隧道上次的公网地址是 ${addr}。启动隧道，或者勾上「跟随服务器启动」，Tarnhold 会把地址写进 voice_host。`;
      return { title: '远程好友的语音：语音隧道没开', text, link: '去启动' };
    }
    case 'pending':
      return { title: `远程好友的语音：${addr}`, text: v.found ? '下次开服前自动写进 voice_host。' : 'SVC 的配置还没生成：开一次服，Tarnhold 就会把这个地址写进 voice_host。' };
    case 'same':
      return { title: `远程好友的语音：${addr}`, text: 'voice_host 已经是语音隧道的公网地址，远程好友连服后就能听到。' };
    case 'differ':
      return { title: '远程好友的语音：voice_host 和隧道地址不一样', fromTunnel: true,
        text: `voice_host 现在是 ${value}，语音隧道的公网地址是 ${addr}。这是你自己填的，就留着。想用隧道的地址，就点「改用隧道地址」。` };
    default:
      return { title: '远程好友的语音：没有语音隧道', link: '去添加',
        text: `${value ? `voice_host 已经填了 ${value}。` : ''}远程好友要听到声音：在「内网穿透」添加一条 UDP 隧道，用途选「语音」、绑定这台服务器。只有局域网好友就不用管。` };
  }
}

function musRemoteRow(S) {
  const st = S.st;
  const v = musObj(st.voice);
  const value = String(v.voiceHost ?? '');
  const r = musRemoteText(st);
  const ok = ['same', 'pending'].includes(musObj(st.remote).state);
  let right = `<button class="btn sm mus-vh-toggle" type="button" aria-expanded="${S.vhOpen}">手动填写</button>`;
  if (r.fromTunnel) right = `<button class="btn sm primary mus-vh-tunnel" type="button">改用隧道地址</button>${right}`;
  if (r.link) right = `<a class="btn sm" href="#/tunnels">${r.link}</a>${right}`;
  const port = Number(v.port);
  const warns = v.found && port > 0 ? musArr(musObj(st.remote).tunnels)
    .filter((t) => t && Number(t.localPort) > 0 && Number(t.localPort) !== port)
    .map((t) => `<div class="mus-warn-line">${icon('warn')}${esc(`隧道「${t.name}」的本地端口 ${t.localPort} 和 SVC 的端口 ${port} 对不上，核对一下。`)}</div>`).join('') : '';
  const editor = S.vhOpen ? '<div class="mus-vh">' +
    `<div class="mus-vh-row"><input type="text" class="mus-vh-input" value="${esc(value)}" data-saved="${esc(value)}" maxlength="260" ` +
    'autocomplete="off" spellcheck="false" placeholder="voice.example.com:12345；清空表示不填" aria-label="voice_host">' +
    '<button class="btn sm primary mus-vh-save" type="button">保存</button></div><div class="field-err mus-vh-err"></div>' +
    `<p class="hint">填了以后所有人都走这个地址连语音（局域网的人也会绕到穿透节点）。手动填的 Tarnhold 不会自动覆盖。${st.serverStatus !== 'stopped' ? 'SVC 只在启动时读，重启服务器后生效。' : ''}</p></div>` : '';
  return riRow({ ico: ok ? 'check' : 'globe', cls: ok ? 'mus-ok' : 'mus-todo', title: r.title, sub: esc(r.text),
    key: `voice_host = ${value || '（空）'}`, right, field: warns + editor });
}

function musChecksHTML(S) {
  const st = S.st;
  const core = riRow({ ico: 'check', cls: 'mus-ok', title: `核心：${MUS_CORES[S.inst.core] || S.inst.core} ${S.inst.mc ?? ''}`,
    sub: esc(st.note || '支持音乐共享。') });
  return group([core, musSvcRow(S), musBridgeRow(S), musPortRow(st), musRemoteRow(S)], { ico: true, cls: 'mus-checks-group' });
}

function musBadges(names, cls = '') { return `<div class="mus-names">${names.map((n) => `<span class="badge ${cls}">${esc(n)}</span>`).join('')}</div>`; }

function musListenHTML(st) {
  const rows = [];
  if (st.serverStatus !== 'running') {
    rows.push(riRow({ ico: 'headphones', title: '开服后这里会显示谁连上了语音', sub: esc('连上语音的人都能听到音乐。没连上的，多半是没装 SVC，或者版本和服务器不一样。') }));
  } else {
    const p = musObj(st.players);
    const voice = musArr(p.voice);
    rows.push(riRow({ ico: 'headphones', title: voice.length ? `会听到音乐：${voice.length} 人` : '还没有人连上语音',
      sub: (p.known ? '' : esc('Tarnhold 是开服以后才开始看控制台的，可能漏掉了一些人。')) + (voice.length ? musBadges(voice) : '') }));
    const excl = musArr(p.excluded);
    if (excl.length) rows.push(riRow({ ico: 'player', title: '在「我在游戏里的名字」里：不再发给他', sub: musBadges(excl) }));
    const none = musArr(p.noVoice);
    if (none.length) rows.push(riRow({ ico: 'warn', title: `在线但没连上语音：${none.length} 人`, sub: esc('多半没装 Simple Voice Chat，把下面的说明发给他们。') + musBadges(none) }));
    const bad = musArr(p.incompatible).map(musObj);
    if (bad.length) {
      rows.push(riRow({ ico: 'warn', title: `SVC 版本不兼容：${bad.length} 人`, sub: esc('要装和服务器一样版本的 SVC。') +
        musBadges(bad.map((b) => `${b.name}（客户端 ${b.client} / 服务端 ${b.server}）`)) }));
    }
  }
  rows.push(riRow({ ico: 'share', title: '发给好友的说明', sub: `<div class="mus-guide">${esc(st.guide ?? '')}</div>`,
    right: `<button class="btn sm mus-copy" type="button">${icon('copy')}复制</button>` }));
  return group(rows, { ico: true });
}

function musSettingsHTML(st) {
  const s = musObj(st.settings);
  const vol = Number.isFinite(Number(s.volume)) ? Number(s.volume) : 100;
  return group([
    riRow({ ico: 'player', title: '我在游戏里的名字（可以不填）',
      sub: esc('填了就不把音乐再发给你：你在这台电脑上已经直接听到原声了，SVC 再发一份会听到两遍。几个名字用逗号隔开。'),
      field: `<div class="mus-ex-row"><input type="text" class="mus-ex" maxlength="400" placeholder="如 Steve" value="${esc(s.exclude ?? '')}" ` +
        'autocomplete="off" spellcheck="false" aria-label="我在游戏里的名字"><button class="btn sm primary mus-ex-save" type="button">保存</button></div>' +
        '<div class="field-err mus-ex-err"></div>' }),
    riRow({ ico: 'volume', title: '音量', sub: esc('100% 为原样；正在广播时立刻生效。'),
      field: `<div class="mus-vol-row"><input type="range" class="mus-vol" min="0" max="200" step="5" value="${vol}" aria-label="音量">` +
        `<span class="mus-vol-val mono">${vol}%</span></div>` }),
  ], { ico: true });
}
