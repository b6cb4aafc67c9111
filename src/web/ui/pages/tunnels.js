// The tunnels page (#/tunnels): the add form, the tunnel list polled every 4 s (and every
// second after a start or stop until the tunnel settles) and one live frpc log at a time.
const TUN_POLL_MS = 4000;
const TUN_BURST_MS = 1000;
const TUN_WATCH_MS = 30000;
const TUN_COPIED_MS = 1300;
const TUN_LOG_MAX_LINES = 2000;
const PROV_NAMES = { openfrp: 'OpenFrp', natfrp: '樱花frp', custom: '自定义' };

function provName(id) {
  return Object.prototype.hasOwnProperty.call(PROV_NAMES, id) ? PROV_NAMES[id] : String(id ?? '');
}

function tunMusic() {
  return typeof THMusic === 'object' && THMusic ? THMusic : null;
}

const TUN_CRED_LABELS = { openfrp: '用户密钥（个人中心复制）', natfrp: '访问密钥', custom: 'auth token（frps 未设可留空）' };
const TUN_HELP = {
  openfrp: '先在 <a href="https://console.openfrp.net/" target="_blank" rel="noopener">OpenFrp 控制台</a>' +
    '创建一条 TCP 隧道，本地端口填这台服务器的端口；然后把隧道 ID 填在下面，用户密钥在控制台的个人中心复制。',
  natfrp: '先在 <a href="https://www.natfrp.com/" target="_blank" rel="noopener">樱花frp 网站</a>' +
    '创建隧道，把访问密钥和隧道 ID 填在下面；第一次启动时按提示放好 frpc。',
  custom: '填你自己的 frps 的地址、端口和 token。公网远程端口是朋友连进来用的端口，本地端口是这台服务器的端口。',
};

function tunFormHTML(instances) {
  const opts = instances.map((s) => `<option value="${esc(s.name)}">${esc(`${s.name}（端口 ${s.port ?? ''}）`)}</option>`).join('');
  const field = (id, label, input, cls) => `<div class="field${cls ? ` ${cls}` : ''}"><label for="${id}">${label}</label>${input}</div>`;
  return '<div class="card tun-form" id="tun-form"><h3>添加隧道</h3>' +
    `<p class="hint tun-help" id="tun-help">${TUN_HELP.openfrp}</p><div class="tun-grid">` +
    field('tun-prov', '服务商', '<select id="tun-prov"><option value="openfrp">OpenFrp（免费）</option>' +
      '<option value="natfrp">樱花frp SakuraFrp</option><option value="custom">自定义 frps</option></select>') +
    field('tun-name', '隧道名称', '<input type="text" id="tun-name" value="我的隧道" maxlength="30" autocomplete="off">', 'tun-f-name') +
    field('tun-cred', `<span id="tun-cred-label">${TUN_CRED_LABELS.openfrp}</span>`,
      '<input type="password" id="tun-cred" placeholder="仅保存在本机" autocomplete="off">') +
    field('tun-proxy', '隧道 ID', '<input type="text" id="tun-proxy" placeholder="如 123456" autocomplete="off">', 'tun-svc') +
    field('tun-addr', 'frps 服务器地址', '<input type="text" id="tun-addr" placeholder="IP 地址或域名，如 frp.example.com" autocomplete="off">', 'tun-own') +
    field('tun-sport', 'frps 端口', '<input type="number" id="tun-sport" value="7000" min="1" max="65535">', 'tun-own tun-f-sport') +
    field('tun-rport', '公网远程端口', '<input type="number" id="tun-rport" value="25566" min="1" max="65535">', 'tun-own') +
    field('tun-lport', '本地端口（这台服务器的端口）', '<input type="number" id="tun-lport" value="25565" min="1" max="65535">', 'tun-own') +
    field('tun-bound', '绑定服务器', `<select id="tun-bound"><option value="">不绑定</option>${opts}</select>`) +
    '</div><div class="tun-follow row"><label class="switch"><input type="checkbox" id="tun-auto" checked aria-label="跟随服务器启动">' +
    '<span></span></label><div><div class="tun-follow-title">跟随服务器启动</div>' +
    '<div class="hint">绑定的服务器启动时自动拉起隧道，停服后跟着停</div></div></div>' +
    `<div class="row tun-form-actions"><button class="btn primary" type="button" id="tun-add">${icon('plus')}添加隧道</button></div></div>`;
}

// Which state line a tunnel shows: the first rule that applies.
function tunState(t) {
  if (t.credBroken) return { kind: 'broken' };
  if (t.lastError && !(t.running && t.online)) return { kind: 'error' };
  if (t.publicAddr && (!t.running || t.online)) return { kind: 'addr' };
  return { kind: t.running ? 'connecting' : 'idle' };
}

function tunRowHTML(t) {
  const name = String(t.name ?? '');
  const music = tunMusic();
  let badges = `<span class="badge">${esc(provName(t.provider))}</span>`;
  if (music && typeof music.tunnelBadge === 'function') badges += music.tunnelBadge(t) || '';
  if (t.boundInstance) {
    const bound = `${t.boundInstance}${t.autoStart ? ' · 跟随' : ''}`;
    badges += `<span class="badge tun-bound" title="${esc(bound)}">${icon('link')}<span class="tb-name">${esc(bound)}</span></span>`;
  }
  const st = tunState(t);
  let state;
  if (st.kind === 'broken') {
    state = `<span class="tun-warn" title="${esc(`凭据加密绑定当前电脑和 ${sysWords().account}，换了就解不开`)}">${icon('warn')}凭据无法解开，请删除后重新添加</span>`;
  } else if (st.kind === 'error') {
    state = `<span class="tun-warn">${icon('warn')}${t.running ? '连接出错' : '上次出错'}</span>`;
  } else if (st.kind === 'addr') {
    state = `<span class="tun-addr mono">${esc(t.publicAddr)}</span><button class="btn sm tun-copy" type="button" ` +
      `aria-label="${esc(`复制 ${name} 的公网地址`)}">${icon('copy')}<span>复制</span></button>`;
  } else {
    state = `<span class="tun-idle">${st.kind === 'connecting' ? '连接中…' : '尚未启动'}</span>`;
  }
  const run = t.running
    ? `<button class="btn sm tun-stop" type="button" aria-label="${esc(`停止 ${name}`)}">${icon('stop')}停止</button>`
    : `<button class="btn sm primary tun-start" type="button" aria-label="${esc(`启动 ${name}`)}">${icon('play')}启动</button>`;
  const clear = t.provider === 'custom' && t.hasCredential
    ? `<button class="btn sm tun-clear" type="button" aria-label="${esc(`清除 ${name} 保存的凭据`)}">清除凭据</button>` : '';
  return `<div class="tun-item" data-id="${esc(t.id)}"><div class="tun-row">` +
    `${stPill(t.running ? 'running' : 'stopped')}<div class="tun-main"><div class="tun-title">` +
    `<span class="tun-name">${esc(name)}</span>${badges}</div><div class="tun-state">${state}</div></div>` +
    `<div class="tun-acts">${run}<button class="btn sm tun-log-btn" type="button" aria-label="${esc(`日志 ${name}`)}">${icon('doc')}日志</button>` +
    `${clear}<button class="btn sm danger tun-del" type="button" aria-label="${esc(`删除 ${name}`)}">${icon('trash')}删除</button></div></div>` +
    (st.kind === 'error' ? `<div class="tun-err">${esc(t.lastError)}</div>` : '') +
    '<pre class="tun-log console" hidden tabindex="0"></pre></div>';
}

function tunSummary(list) {
  if (!list.length) return '';
  return `${list.length} 条隧道${SEP}运行中 ${list.filter((t) => t.running).length}`;
}

function tunEmptyHTML() {
  return `<div class="empty tun-empty">${THPixel.emptySVG(160)}<h3>还没有隧道</h3>` +
    '<p>在上面填好表单添加第一条。启动隧道后会显示公网地址，发给朋友即可连接。</p></div>';
}

async function renderTunnels() {
  const gen = viewGen;
  const main = Main();
  main.innerHTML = '<div class="tun-page"><div class="tun-loading">加载中…</div></div>';
  let instances = [];
  try {
    const got = await api('/api/instances');
    if (Array.isArray(got)) instances = got;
  } catch (e) { instances = []; }
  if (stale(gen)) return;
  const sub = '把这台电脑上的服务器映射到公网，不在同一网络的朋友也能连。服务商可选 OpenFrp、樱花穿透（SakuraFrp），或自己的 frps。';
  main.innerHTML = '<div class="tun-page">' +
    pageHead('内网穿透', esc(sub), `<button class="btn primary" type="button" id="tun-toggle" hidden>${icon('plus')}添加隧道</button>`,
      null, '', 'tun-summary') + tunFormHTML(instances) + `<div id="tun-list">${skeletonRows(4)}</div></div>`;
  const list = $('#tun-list', main);
  const form = $('#tun-form', main);
  const toggle = $('#tun-toggle', main);
  const summary = $('#tun-summary', main);
  const prov = $('#tun-prov', form);
  const st = { open: false, empty: true, shown: false, logId: '', json: null, seq: 0, drawn: 0, watch: new Map(), burst: null, byId: new Map() };
  const music = tunMusic();
  if (music && typeof music.tunnelForm === 'function') music.tunnelForm(instances, prov);

  function applyProvider() {
    const p = prov.value;
    const own = p === 'custom';
    for (const el of form.querySelectorAll('.tun-own')) el.hidden = !own;
    for (const el of form.querySelectorAll('.tun-svc')) el.hidden = own;
    $('#tun-cred-label', form).textContent = TUN_CRED_LABELS[p] || '凭据';
    $('#tun-help', form).innerHTML = TUN_HELP[p] || '';
  }
  function applyForm() {
    const showForm = st.empty || st.open;
    form.hidden = !showForm;
    toggle.hidden = st.empty;
    toggle.classList.toggle('primary', !st.open);
    toggle.innerHTML = st.open ? '收起' : `${icon('plus')}添加隧道`;
    toggle.setAttribute('aria-expanded', String(showForm));
  }
  prov.addEventListener('change', applyProvider);
  applyProvider();
  applyForm();
  toggle.addEventListener('click', () => {
    st.open = !st.open;
    applyForm();
    if (st.open) {
      form.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'start' });
      $('#tun-name', form).focus({ preventScroll: true });
    }
  });

  function closeLog() {
    if (consoleES) { consoleES.close(); consoleES = null; }
    for (const box of list.querySelectorAll('.tun-log')) box.hidden = true;
    st.logId = '';
  }

  function openLog(id, box) {
    box.hidden = false;
    box.textContent = '';
    st.logId = id;
    const es = new EventSource(`/api/tunnels/${encodeURIComponent(id)}/console?token=${encodeURIComponent(TOKEN())}`);
    consoleES = es;
    es.onmessage = (ev) => {
      if (consoleES !== es) return;
      let line;
      try { line = JSON.parse(ev.data); } catch (e) { line = ev.data; }
      const el = list.querySelector(`.tun-item[data-id="${CSS.escape(id)}"] .tun-log`) || box;
      const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
      el.appendChild(document.createTextNode(`${typeof line === 'string' ? line : JSON.stringify(line)}\n`));
      while (el.childNodes.length > TUN_LOG_MAX_LINES) el.firstChild.remove();
      if (atEnd || el.childNodes.length < 3) el.scrollTop = el.scrollHeight;
    };
  }

  // Reads and draws the list; resolves to the list read (null on failure).
  async function draw() {
    if (stale(gen)) return null;
    const seq = ++st.seq;
    let got;
    try {
      got = await api('/api/tunnels');
    } catch (e) {
      if (stale(gen) || seq < st.drawn) return null;
      st.drawn = seq;
      if (st.shown) {
        summary.innerHTML = errInline('无法刷新隧道列表', e);
      } else {
        closeLog();
        st.json = null;
        list.innerHTML = errBox('无法获取隧道列表', e, { hint: '正在自动重试' });
      }
      return null;
    }
    const tunnels = Array.isArray(got) ? got : [];
    if (stale(gen) || seq < st.drawn) return tunnels;
    st.drawn = seq;
    const json = JSON.stringify(tunnels);
    summary.textContent = tunSummary(tunnels);
    if (json === st.json) return tunnels;
    st.json = json;
    st.shown = true;
    st.byId = new Map(tunnels.map((t) => [String(t.id), t]));
    const wasEmpty = st.empty;
    st.empty = !tunnels.length;
    if (wasEmpty !== st.empty) { if (!st.empty) st.open = false; applyForm(); }
    if (!tunnels.length) {
      closeLog();
      list.innerHTML = tunEmptyHTML();
      return tunnels;
    }
    let keep = null;
    if (st.logId) {
      if (!st.byId.has(st.logId)) closeLog();
      else keep = list.querySelector(`.tun-item[data-id="${CSS.escape(st.logId)}"] .tun-log`);
    }
    list.innerHTML = `<div class="tun-list">${tunnels.map((t) => tunRowHTML(t)).join('')}</div>`;
    if (keep) {
      const slot = list.querySelector(`.tun-item[data-id="${CSS.escape(st.logId)}"] .tun-log`);
      if (slot) slot.replaceWith(keep);
    }
    return tunnels;
  }

  // A burst: redraw now, drop the watched tunnels that settled or timed out, repeat each
  // second while any remain.
  async function burst() {
    clearTimeout(st.burst);
    st.burst = null;
    if (stale(gen)) return;
    const got = await draw();
    if (stale(gen)) return;
    const now = Date.now();
    const byId = got ? new Map(got.map((t) => [String(t.id), t])) : null;
    for (const [id, w] of st.watch) {
      if (now > w.deadline) { st.watch.delete(id); continue; }
      if (!byId) continue;
      const t = byId.get(id);
      if (!t || w.test(t)) st.watch.delete(id);
    }
    if (st.watch.size && !st.burst) st.burst = setTimeout(() => { if (!stale(gen)) burst(); }, TUN_BURST_MS);
  }
  function watch(id, test) {
    st.watch.set(id, { test, deadline: Date.now() + TUN_WATCH_MS });
    burst();
  }

  async function add(btn) {
    const p = prov.value;
    const own = p === 'custom';
    const num = (sel, dflt) => { const v = $(sel, form).value.trim(); return v === '' ? dflt : Number(v); };
    const body = {
      provider: p,
      name: $('#tun-name', form).value.trim(),
      credential: $('#tun-cred', form).value.trim(),
      proxyId: own ? '' : $('#tun-proxy', form).value.trim(),
      serverAddr: own ? $('#tun-addr', form).value.trim() : '',
      serverPort: own ? num('#tun-sport', 0) : 0,
      remotePort: own ? num('#tun-rport', 0) : 0,
      localPort: own ? num('#tun-lport', 25565) : 0,
      boundInstance: $('#tun-bound', form).value,
      autoStart: $('#tun-auto', form).checked,
    };
    if (music && typeof music.tunnelExtra === 'function') {
      const extra = music.tunnelExtra() || {};
      if (extra.purpose !== undefined) body.purpose = extra.purpose;
      if (own && extra.proto !== undefined) body.proto = extra.proto;
    }
    btn.disabled = true;
    try {
      await api('/api/tunnels', { method: 'POST', body });
    } catch (e) {
      btn.disabled = false;
      if (!stale(gen)) toastErr('无法添加隧道', e);
      return;
    }
    btn.disabled = false;
    if (stale(gen)) return;
    toast('隧道已添加');
    st.open = false;
    for (const sel of ['#tun-cred', '#tun-proxy', '#tun-addr']) $(sel, form).value = '';
    applyForm();
    await draw();
  }
  $('#tun-add', form).addEventListener('click', (e) => add(e.currentTarget));

  async function runAction(btn, path, failText, okText) {
    btn.disabled = true;
    try {
      await api(path, { method: 'POST' });
      if (okText && !stale(gen)) toast(okText);
      return true;
    } catch (e) {
      if (!stale(gen)) toastErr(failText, e);
      return false;
    } finally {
      btn.disabled = false;
    }
  }

  function copyAddr(btn, addr) {
    copy(addr, `已复制公网地址：${addr}`).then((ok) => {
      if (!ok || btn.classList.contains('copied')) return;
      const before = btn.innerHTML;
      btn.classList.add('copied');
      btn.innerHTML = `<span class="pop">${icon('check')}</span><span>已复制</span>`;
      setTimeout(() => { btn.classList.remove('copied'); btn.innerHTML = before; }, TUN_COPIED_MS);
    });
  }

  async function clearCred(t) {
    const name = String(t.name ?? '');
    const ok = await confirmModal({
      title: `清除「${name}」保存的凭据？`, danger: true, icon: 'trash', okText: '清除',
      body: '之后启动这条隧道不带 auth token。frps 设了 token 的话会连不上，到时删掉这条隧道重新添加、填上 token 就行。',
    });
    if (!ok || stale(gen)) return;
    const body = {
      provider: t.provider ?? '', name, proxyId: t.proxyId ?? '', serverAddr: t.serverAddr ?? '',
      serverPort: Number(t.serverPort) || 0, remotePort: Number(t.remotePort) || 0, localPort: Number(t.localPort) || 0,
      boundInstance: t.boundInstance ?? '', autoStart: !!t.autoStart, publicAddr: t.publicAddr ?? '',
      purpose: t.purpose ?? '', proto: t.proto ?? '', credential: '', clearCredential: true,
    };
    try {
      await api(`/api/tunnels/${encodeURIComponent(t.id)}`, { method: 'PUT', body });
      if (!stale(gen)) toast(`已清除「${name}」保存的凭据`);
    } catch (e) {
      if (!stale(gen)) toastErr('无法清除凭据', e);
    }
    if (!stale(gen)) draw();
  }

  async function del(t) {
    const ok = await confirmModal({
      title: '删除隧道？', body: '仅删除本机配置，服务商侧隧道不受影响。', okText: '删除', danger: true, icon: 'trash',
    });
    if (!ok || stale(gen)) return;
    try {
      await api(`/api/tunnels/${encodeURIComponent(t.id)}`, { method: 'DELETE' });
    } catch (e) {
      if (!stale(gen)) toastErr('无法删除隧道', e);
    }
    if (!stale(gen)) draw();
  }

  list.addEventListener('click', async (e) => {
    const btn = e.target.closest('button');
    const item = e.target.closest('.tun-item');
    if (!btn || !item || btn.hasAttribute('data-err-raw')) return;
    const id = item.dataset.id;
    const t = st.byId.get(id);
    if (!t) return;
    const path = `/api/tunnels/${encodeURIComponent(id)}`;
    if (btn.classList.contains('tun-copy')) copyAddr(btn, String(t.publicAddr ?? ''));
    else if (btn.classList.contains('tun-start')) {
      await runAction(btn, `${path}/start`, '无法启动隧道', '隧道启动中，公网地址稍后显示在列表');
      if (!stale(gen)) watch(id, (x) => !x.running || x.online || !!x.lastError);
    } else if (btn.classList.contains('tun-stop')) {
      await runAction(btn, `${path}/stop`, '无法停止隧道');
      if (!stale(gen)) watch(id, (x) => !x.running);
    } else if (btn.classList.contains('tun-log-btn')) {
      const again = st.logId === id;
      closeLog();
      if (!again) openLog(id, $('.tun-log', item));
    } else if (btn.classList.contains('tun-clear')) clearCred(t);
    else if (btn.classList.contains('tun-del')) del(t);
  });

  draw();
  startPoll(draw, TUN_POLL_MS, gen);
}
