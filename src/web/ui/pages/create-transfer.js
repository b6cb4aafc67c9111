// Handover import (#/create/transfer): the pack is uploaded as soon as it is chosen, its
// summary shown, then the import task starts with the settings of the new server.
let xferUploads = 0;   // the newest upload; older replies are dropped
let xferPorts = 0;     // the newest port query

// The summary card's label and value pairs, from the pack summary.
function packSummaryRows(p) {
  const core = `${coreName(p.core)} ${p.mc ?? ''}${p.build ? `（构建 ${p.build}）` : ''}`;
  const plugins = Number(p.plugins) || 0;
  return [
    ['原名称', String(p.name ?? '')],
    ['包用途', p.mode === 'distributable' ? '发给朋友，照着开一台' : '服主交接（整台交给你）'],
    ['核心', core],
    ['世界大小', fmtBytes(p.worldBytes) || '0 B'],
    ['模组与插件', `${Number(p.mods) || 0} 个模组${plugins ? ` / ${plugins} 个插件` : ''}`],
    ['内存', `${memGB(Number(p.xmxMb) || 0)} GB（原服务器的分配）`],
    ['Java', `Java ${Number(p.javaMajor) > 0 ? p.javaMajor : '按版本自动选'}`],
    ['导出自', `Tarnhold ${p.tarnholdVersion ?? ''}，${p.exportedAt ?? ''}`],
  ];
}

// The port warning of a typed value; null means "ask the server".
function xferPortLocal(value, packPort) {
  const s = String(value ?? '').trim();
  if (portErrOf(s, 'x')) return '端口需为 1 ~ 65535 的整数';
  if (Number(s) === packPort) return '';
  return null;
}

// The port warning from a port.check answer.
function xferPortWarn(r, port, name) {
  const tcp = r && r.tcp;
  if (tcp && tcp.free === false) {
    const o = Array.isArray(tcp.owners) && tcp.owners[0];
    const owner = o ? o.instance || o.process : '';
    return owner ? `端口 ${port} 正被「${owner}」占用，启动会失败` : `端口 ${port} 正被占用`;
  }
  const others = (r && Array.isArray(r.instances) ? r.instances : []).filter((i) => i && i.instance !== name);
  return others.length ? `端口 ${port} 也是列表里某台服务器要用的` : '';
}

function xferFormHTML(p, info) {
  const major = Number(p.javaMajor) || 0;
  const first = major > 0 ? `跟原来一样：Java ${major}（本机没有就下载）` : '自动：按 Minecraft 版本选（本机没有就下载）';
  const javas = [`<option value="0">${esc(first)}</option>`]
    .concat(JAVA_DOWNLOADABLE.filter((m) => m !== major).map((m) => `<option value="${m}">Java ${m}</option>`)).join('');
  const rows = packSummaryRows(p).map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('');
  return `<div class="cf-cards"><div class="card"><h3>这个包里是什么</h3><dl class="cf-sum">${rows}</dl></div>` +
    `<div class="warn-card"><b>导入前请确认来源</b><p>包里的模组、插件${p.full ? '和服务端核心' : ''}是对方电脑上的程序，` +
    '启动服务器时会在你的电脑上运行。只导入信得过的人给的包。</p></div>' +
    '<p class="hint">原来的 JVM 参数和定时任务不会带过来，导入完成后的日志里会列出；包里有核心时，核心的启动参数也是包里的那份。</p></div>' +
    '<div class="card cf-form">' +
    cfField('xf-name', '名称', `<input type="text" id="xf-name" maxlength="40" value="${esc(p.name ?? '')}">`) +
    cfField('xf-port', '端口', `<input type="number" id="xf-port" min="1" max="65535" value="${Number(p.port) || 25565}">` +
      '<div class="cf-warn" id="xf-port-warn" role="status"></div>') +
    '<div class="field"><div id="xf-mem"></div></div>' +
    cfField('xf-java', 'Java', `<select id="xf-java">${javas}</select>`, { hint: '通常不用改；导入后也能在「内存 / 启动」里换。' }) +
    storageFieldHTML('xf-root', rootText('', info), p.full ? '完整模式：包里有核心，导入时不再下载。' : '瘦身包：导入时下载核心。') +
    `${eulaBoxHTML('xf-eula', 'Minecraft EULA', '原服主在 Tarnhold 里同意过 EULA 的，这步可以不勾。')}</div>`;
}

async function drawTransfer() {
  const gen = beginCreateView();
  const main = Main();
  const head = pageHead('导入交接包', 'Tarnhold 导出的 .thpack 交接包；存档、配置和模组都在包里，导入后可以启动。', '', createCrumbs('导入交接包'));
  const fileField = cfField('xf-file', '交接包文件（.thpack）', '<input type="file" id="xf-file" accept=".thpack,.zip">',
    { hint: '交接包通常有几个 GB，上传需要等待，进度显示在按钮上。扩展名被改过的包，选文件时切到「所有文件」。' });
  const foot = wizFoot('xf-back', '返回', '<button class="btn primary" type="button" id="xf-go" disabled>导入交接包</button>');
  main.innerHTML = `<div class="create-mode">${head}<div class="card cf-form">${fileField}</div><div id="xf-form"></div>${foot}</div>`;
  $('#xf-back', main).addEventListener('click', goCreateHome);
  const infoP = createAppInfo();
  const fileIn = $('#xf-file', main);
  const area = $('#xf-form', main);
  const go = $('#xf-go', main);
  const st = { file: '', pack: null, root: '' };
  fileIn.addEventListener('change', async () => {
    const n = ++xferUploads;
    st.file = '';
    st.pack = null;
    st.root = '';
    area.innerHTML = '';
    go.disabled = true;
    setFieldErr(fileIn, '');
    const file = fileIn.files && fileIn.files[0];
    const refusal = thpackRefusal(file);
    if (refusal) { setFieldErr(fileIn, refusal); return; }
    area.innerHTML = '<p class="cf-status" role="status">上传中…</p>';
    const form = new FormData();
    form.append('file', file, file.name);
    let data;
    try {
      data = await uploadForm('/api/transfer/upload', form, '上传失败');
    } catch (e) {
      if (stale(gen) || n !== xferUploads) return;
      area.innerHTML = '';
      setFieldErr(fileIn, e instanceof ApiError ? e.message : errSummary('上传失败', e).text);
      return;
    }
    const info = await infoP;
    if (stale(gen) || n !== xferUploads) return;
    st.file = data && typeof data.file === 'string' ? data.file : '';
    st.pack = data || {};
    drawTransferForm(gen, main, st, info);
  });
  go.addEventListener('click', () => startTransferImport(gen, main, st));
}

function drawTransferForm(gen, main, st, info) {
  const p = st.pack;
  const area = $('#xf-form', main);
  area.innerHTML = xferFormHTML(p, info);
  const max = memMaxOf(info);
  const own = Number(p.xmxMb) > 0 ? Number(p.xmxMb) : 6144;
  renderMemoryControl($('#xf-mem', main), {
    sliderId: 'xf-xmx', min: 2048, max, value: Math.min(Math.max(own, 2048), max),
    totalMb: info.ramMb, availMb: info.availRamMb, hint: `${memGB(own)} GB 是原来的分配，可沿用或调整`,
  });
  bindStorageField(main, 'xf-root', st, info, gen);
  const portIn = $('#xf-port', main);
  const warn = $('#xf-port-warn', main);
  const packPort = Number(p.port) || 25565;
  portIn.addEventListener('input', async () => {
    const n = ++xferPorts;
    const local = xferPortLocal(portIn.value, packPort);
    if (local !== null) { warn.textContent = local; return; }
    const port = Number(portIn.value);
    let r;
    try { r = await api(`/api/ports/${port}`); } catch (e) { r = null; }
    if (stale(gen) || n !== xferPorts) return;
    warn.textContent = r ? xferPortWarn(r, port, $('#xf-name', main).value.trim()) : '';
  });
  const eulaIn = $('#xf-eula', main);
  eulaIn.addEventListener('change', () => { if (eulaIn.checked) setEulaErr(eulaIn, ''); });
  $('#xf-go', main).disabled = false;
}

async function startTransferImport(gen, main, st) {
  const go = $('#xf-go', main);
  const fileIn = $('#xf-file', main);
  if (!st.file) { setFieldErr(fileIn, '交接包还没上传完，或上传失败了'); return; }
  const nameIn = $('#xf-name', main);
  if (!nameIn.value.trim()) { setFieldErr(nameIn, '请给这台服务器起个名字'); focusField(nameIn); return; }
  setFieldErr(nameIn, '');
  const eulaIn = $('#xf-eula', main);
  const port = Number($('#xf-port', main).value);
  const body = {
    file: st.file,
    name: nameIn.value.trim(),
    xmxMb: Number($('#xf-xmx', main).value),
    port: Number.isFinite(port) ? port : 0,
    eula: eulaIn.checked,
    root: st.root || '',
    javaMajor: Number($('#xf-java', main).value) || 0,
  };
  setBusy(go, true, '导入中…');
  let r;
  try {
    r = await api('/api/transfer/import', { method: 'POST', body });
  } catch (e) {
    if (stale(gen)) return;
    toastErr('无法导入交接包', e);
    if (errText(e).includes('EULA')) { setEulaErr(eulaIn, errText(e)); focusField(eulaIn); }
    setBusy(go, false, '导入交接包');
    return;
  }
  if (stale(gen)) return;
  const p = (r && r.pack) || {};
  toast(`开始导入：${p.core ?? ''} ${p.mc ?? ''}（${Number(p.mods) || 0} 个模组）`);
  toTaskPage(r && r.taskId !== undefined ? r.taskId : '');
}
