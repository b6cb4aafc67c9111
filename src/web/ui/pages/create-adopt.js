// Adoption (#/create/adopt): recognise a server folder on this computer, let the user
// confirm or correct what was found, then start the adoption task.

// The last adoption this page started: its task, the folder and the form as sent. When
// that task failed, the next adoption page opens filled in with it, so that the task
// page's "返回重试" is a retry rather than a new form.
let adoptLast = null;

// The Java choices: the downloadable majors and those of the listed runtimes, sorted.
function adoptJavaOptions(javas) {
  const have = new Set();
  for (const key of ['portable', 'scanned']) {
    for (const j of Array.isArray(javas && javas[key]) ? javas[key] : []) {
      const m = Number(j && j.major);
      if (m > 0) have.add(m);
    }
  }
  const all = [...new Set([...JAVA_DOWNLOADABLE, ...have])].sort((a, b) => a - b);
  return all.map((m) => ({ major: m, text: `Java ${m}（${have.has(m) ? '本机已有' : '要下载，约 50 MB'}）` }));
}

// The checks of "接管这台服务器", in field order: [field id, message].
function adoptErrors(v) {
  const out = [];
  if (!v.name.trim()) out.push(['ad-name', '请给服务器起个名字']);
  if (!v.core) out.push(['ad-core', '请选一个最接近的类型：插件服选 Paper，模组服按加载器选']);
  if (!v.mc.trim()) out.push(['ad-mc', v.proxy ? '请填代理端的版本号' : '请填 Minecraft 版本，如 1.20.1']);
  if (v.needEula && !v.eula) out.push(['ad-eula', '开服前需要同意 Minecraft EULA']);
  return out;
}

function adoptFormHTML(scan, javas) {
  const notes = Array.isArray(scan.notes) && scan.notes.length
    ? `<div class="warn-card"><b>识别时注意到</b><ul>${scan.notes.map((n) => `<li>${esc(n)}</li>`).join('')}</ul></div>` : '';
  const cores = Object.values(CORES).map((c) => `<option value="${esc(c.id)}"${c.id === scan.core ? ' selected' : ''}>${esc(coreName(c.id))}</option>`).join('');
  const none = scan.core && CORES[scan.core] ? '' : ' selected';
  const targets = (Array.isArray(scan.targets) ? scan.targets : []).map((t, i) =>
    `<option value="${i}"${t.target === scan.launchTarget ? ' selected' : ''}>${esc(t.label || t.target)}</option>`).join('');
  const javaOpts = adoptJavaOptions(javas).map((o) => `<option value="${o.major}">${esc(o.text)}</option>`).join('');
  return `<div class="cf-cards">${notes}</div><div class="card cf-form">` +
    cfField('ad-name', '名称', `<input type="text" id="ad-name" maxlength="40" value="${esc(scan.name ?? '')}">`) +
    cfField('ad-core', '服务端类型', `<select id="ad-core"><option value="" disabled${none}>请选择…</option>${cores}</select>`) +
    `<div class="field" data-field="ad-mc"><label for="ad-mc" id="ad-mc-label"></label><input type="text" id="ad-mc" maxlength="40" ` +
    `placeholder="如 1.20.1" value="${esc(scan.mc ?? '')}"><div class="field-err" id="ad-mc-err" role="alert"></div></div>` +
    cfField('ad-target', '启动文件', `<select id="ad-target">${targets}</select>`) +
    '<div class="field"><div id="ad-mem"></div></div>' +
    cfField('ad-java', 'Java', `<select id="ad-java"><option value="0">自动：按 Minecraft 版本选，本机没有就下载</option>${javaOpts}</select>`,
      { hint: '通常选「自动」。整合包说明里指定了 Java 版本的，按它选；接管后也能在「内存 / 启动」里换。' }) +
    `<div id="ad-eula-wrap">${eulaBoxHTML('ad-eula', 'Minecraft 最终用户许可协议 (EULA)')}</div>` +
    '<div class="hint adopt-notes">' +
    (scan.managed ? '<p>该文件夹曾由 Tarnhold 管理，原有的名称、内存和定时任务配置会自动恢复。</p>' : '') +
    '<p>接管只会往文件夹里写入 Tarnhold 自己的 instance.json 和启动脚本 run.bat、run.sh（已有的先另存为 run.before-tarnhold.bat、' +
    'run.before-tarnhold.sh），' +
    '其他文件一概不动。接管前需先停止原来的服务器，否则启动时端口会冲突。</p>' +
    '<p id="ad-noworld">这个文件夹里没看到存档（world），启动后会生成一个新世界。存档放在别处的话，先确认选对了文件夹。</p></div></div>';
}

async function drawAdopt() {
  const gen = beginCreateView();
  const main = Main();
  const [info, cores, javas] = await Promise.all([
    createAppInfo(),
    api('/api/cores').catch(() => []),
    api('/api/javas').catch(() => ({})),
  ]);
  if (stale(gen)) return;
  for (const c of Array.isArray(cores) ? cores : []) if (c && typeof c.id === 'string') CORES[c.id] = c;
  const head = pageHead('接管已有服务器', '接管本机外部服务器：选择服务器所在文件夹即可直接关联。文件留在原地，存档、模组、插件与配置均不改动。',
    '', createCrumbs('接管已有服务器'));
  const dirField = cfField('ad-dir', '服务器所在的文件夹', '<div class="row cf-pick"><input type="text" id="ad-dir" autocomplete="off" ' +
    `placeholder="${esc(`如 ${sysWords().folderExample}（包含服务端核心或启动文件的文件夹）`)}">` +
    `<button class="btn" type="button" id="ad-dir-pick">${icon('folder')}浏览…</button>` +
    '<button class="btn primary" type="button" id="ad-scan">识别</button></div>');
  const foot = wizFoot('ad-back', '返回', '<button class="btn primary" type="button" id="ad-go" disabled>接管这台服务器</button>');
  main.innerHTML = `<div class="create-mode">${head}<div class="card cf-form">${dirField}</div><div id="ad-form"></div>${foot}</div>`;
  $('#ad-back', main).addEventListener('click', goCreateHome);
  const dirIn = $('#ad-dir', main);
  const scanBtn = $('#ad-scan', main);
  const area = $('#ad-form', main);
  const go = $('#ad-go', main);
  const st = { scan: null, seq: 0 };
  const forget = () => { st.scan = null; st.seq++; area.innerHTML = ''; go.disabled = true; };
  const recognise = async () => {
    const dir = dirIn.value.trim();
    if (!dir) { setFieldErr(dirIn, '请先选择或填写服务器所在的文件夹'); focusField(dirIn); return; }
    forget();
    const n = st.seq;
    setBusy(scanBtn, true, '识别中…');
    try {
      const scan = await api('/api/adopt/scan', { method: 'POST', body: { dir } });
      if (stale(gen) || n !== st.seq) return;
      st.scan = scan || {};
      if (typeof st.scan.dir === 'string' && st.scan.dir) dirIn.value = st.scan.dir;
      setFieldErr(dirIn, '');
      drawAdoptForm(gen, main, st, info, javas);
      area.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'start' });
    } catch (e) {
      if (stale(gen) || n !== st.seq) return;
      setFieldErr(dirIn, errText(e) || '识别失败');
    } finally {
      if (!stale(gen)) setBusy(scanBtn, false, '识别');
    }
  };
  dirIn.addEventListener('input', () => { setFieldErr(dirIn, ''); forget(); });
  dirIn.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); recognise(); } });
  scanBtn.addEventListener('click', recognise);
  // No picker window can reach the user: the folder is typed.
  if (!canPickFolder(info)) $('#ad-dir-pick', main).hidden = true;
  else $('#ad-dir-pick', main).addEventListener('click', async () => {
    const path = await pickFolder('无法选择服务器所在的文件夹', gen);
    if (!path || stale(gen)) return;
    dirIn.value = path;
    recognise();
  });
  go.addEventListener('click', () => startAdopt(gen, main, st));
  dirIn.focus();
  retryFailedAdopt(gen, st, dirIn, recognise);
}

// Fills the page in again from the last adoption when its task failed.
async function retryFailedAdopt(gen, st, dirIn, recognise) {
  const last = adoptLast;
  adoptLast = null;
  if (!last) return;
  let t;
  try { t = await api(`/api/tasks/${encodeURIComponent(last.taskId)}`); } catch (e) { return; }
  if (stale(gen) || !t || !t.ended || !t.error || dirIn.value.trim()) return;
  dirIn.value = last.dir;
  st.restore = last;
  recognise();
}

function drawAdoptForm(gen, main, st, info, javas) {
  const scan = st.scan;
  $('#ad-form', main).innerHTML = adoptFormHTML(scan, javas);
  const max = Math.max(memMaxOf(info), 1024);
  const restore = st.restore && st.restore.dir === scan.dir ? st.restore : null;
  st.restore = null;
  const known = Number(scan.xmxMb) > 0;
  const own = restore ? restore.body.xmxMb : known ? Number(scan.xmxMb) : 4096;
  renderMemoryControl($('#ad-mem', main), {
    sliderId: 'ad-xmx', min: 1024, max, value: Math.min(Math.max(own, 1024), max),
    totalMb: info.ramMb, availMb: info.availRamMb,
    hint: known ? `原启动脚本里分配的是 ${memGB(own)} GB，已按它填好` : '推荐分配：模组服 4 GB 以上；无模组的小型服务器 2~4 GB。',
  });
  const coreIn = $('#ad-core', main);
  const mcIn = $('#ad-mc', main);
  const targetIn = $('#ad-target', main);
  const eulaIn = $('#ad-eula', main);
  const paint = () => {
    const proxy = !!coreIn.value && coreKind(coreIn.value) === 'proxy';
    $('#ad-mc-label', main).textContent = proxy ? '代理端版本' : 'Minecraft 版本';
    $('#ad-eula-wrap', main).hidden = proxy || !!scan.eula;
    $('#ad-noworld', main).hidden = proxy || !!scan.hasWorld;
  };
  coreIn.addEventListener('change', () => { setFieldErr(coreIn, ''); paint(); });
  targetIn.addEventListener('change', () => {
    const t = (scan.targets || [])[Number(targetIn.value)];
    if (t && t.core && CORES[t.core]) { coreIn.value = t.core; setFieldErr(coreIn, ''); }
    if (t && t.mc) mcIn.value = t.mc;
    paint();
  });
  eulaIn.addEventListener('change', () => { if (eulaIn.checked) setEulaErr(eulaIn, ''); });
  if (restore) {
    $('#ad-name', main).value = restore.body.name;
    if (CORES[restore.body.core]) coreIn.value = restore.body.core;
    mcIn.value = restore.body.mc;
    if (targetIn.options[restore.target]) targetIn.value = restore.target;
    const java = $('#ad-java', main);
    if ([...java.options].some((o) => o.value === String(restore.body.javaMajor))) java.value = String(restore.body.javaMajor);
    eulaIn.checked = restore.eula;
  }
  paint();
  $('#ad-go', main).disabled = false;
}

async function startAdopt(gen, main, st) {
  const scan = st.scan;
  if (!scan) return;
  const go = $('#ad-go', main);
  const core = $('#ad-core', main).value;
  const proxy = !!core && coreKind(core) === 'proxy';
  const needEula = !proxy && !scan.eula;
  const eulaIn = $('#ad-eula', main);
  const v = { name: $('#ad-name', main).value, core, mc: $('#ad-mc', main).value, proxy, needEula, eula: eulaIn.checked };
  const errs = adoptErrors(v);
  for (const id of ['ad-name', 'ad-core', 'ad-mc']) setFieldErr($(`#${id}`, main), (errs.find((x) => x[0] === id) || [])[1] || '');
  setEulaErr(eulaIn, (errs.find((x) => x[0] === 'ad-eula') || [])[1] || '');
  if (errs.length) { focusField($(`#${errs[0][0]}`, main)); return; }
  const t = (scan.targets || [])[Number($('#ad-target', main).value)] || {};
  const body = {
    dir: scan.dir,
    name: v.name.trim(),
    core,
    mc: v.mc.trim(),
    build: t.core === core ? t.build || '' : '',
    launchTarget: t.target || scan.launchTarget || '',
    xmxMb: Number($('#ad-xmx', main).value),
    javaMajor: Number($('#ad-java', main).value) || 0,
    eula: needEula,
  };
  go.disabled = true;
  let r;
  try {
    r = await api('/api/adopt', { method: 'POST', body });
  } catch (e) {
    if (stale(gen)) return;
    toastErr('无法接管服务器', e);
    go.disabled = false;
    return;
  }
  const taskId = r && r.taskId !== undefined ? r.taskId : '';
  adoptLast = { taskId, dir: scan.dir, body, target: $('#ad-target', main).value, eula: eulaIn.checked };
  if (stale(gen)) { toast('已开始接管，可在新建服务器页查看进度'); return; }
  toTaskPage(taskId);
}
