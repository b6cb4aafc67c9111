// The memory and launch tab of the detail page: the maximum memory, the extra JVM
// arguments with the G1 preset and the reset, and the choice of the Java runtime.
// The stored memory is shown as it is; a value the control cannot show (below its
// minimum) counts as an unsaved change instead of being rewritten behind the user's back.

// The two log4j mitigation arguments older versions added; the server adds them back.
const LOG4J_FIX = ['-Dlog4j2.formatMsgNoLookups=true', '-Dlog4j.configurationFile=log4j2_112-116.xml'];
const AIKAR_FLAGS_URL = 'https://mcflags.emc.gs';
const JVM_MEM_MIN = 1024;

// The published G1 settings for game servers, for a maximum memory in MB.
function aikarFlags(mb) {
  const big = Number(mb) >= 12288;
  return ['-XX:+UseG1GC', '-XX:+ParallelRefProcEnabled', '-XX:MaxGCPauseMillis=200', '-XX:+UnlockExperimentalVMOptions',
    '-XX:+DisableExplicitGC', '-XX:+AlwaysPreTouch', `-XX:G1NewSizePercent=${big ? 40 : 30}`,
    `-XX:G1MaxNewSizePercent=${big ? 50 : 40}`, `-XX:G1HeapRegionSize=${big ? '16M' : '8M'}`,
    `-XX:G1ReservePercent=${big ? 15 : 20}`, '-XX:G1HeapWastePercent=5', '-XX:G1MixedGCCountTarget=4',
    `-XX:InitiatingHeapOccupancyPercent=${big ? 20 : 15}`, '-XX:G1MixedGCLiveThresholdPercent=90',
    '-XX:G1RSetUpdatingPauseTimePercent=5', '-XX:SurvivorRatio=32', '-XX:+PerfDisableSharedMem',
    '-XX:MaxTenuringThreshold=1', `-Dusing.aikars.flags=${AIKAR_FLAGS_URL}`, '-Daikars.new.flags=true'];
}

// The text area's arguments: split at white space, empty pieces dropped.
function splitJvmArgs(text) {
  return String(text ?? '').split(/\s+/).filter(Boolean);
}

// The mitigation arguments present among `args`, in LOG4J_FIX order.
function keptLog4j(args) {
  return LOG4J_FIX.filter((a) => args.includes(a));
}

// The largest memory the slider offers for a total in MB.
function jvmMaxMem(ramMb) {
  return Math.max(2048, (Number(ramMb) || 0) - 2048);
}

function sameJavaPath(a, b) {
  const norm = (p) => String(p ?? '').replace(/\//g, '\\').toLowerCase();
  return !!a && !!b && norm(a) === norm(b);
}

// The Java choices: {major, path, kind (portable, local, current, download), label,
// current}. `javas` is the java.list reply, `downloadable` the majors that can always
// be downloaded.
function javaOptions(inst, javas, downloadable) {
  const opts = [];
  for (const j of (javas && javas.portable) || []) {
    opts.push({ major: j.major, path: j.path || '', kind: 'portable', label: `Java ${j.major}（Tarnhold 下载的）` });
  }
  for (const j of (javas && javas.scanned) || []) {
    opts.push({ major: j.major, path: j.path || '', kind: 'local', label: `Java ${j.major}（本机装的 ${j.version || ''}：${j.path || ''}）` });
  }
  let cur = opts.find((o) => sameJavaPath(o.path, inst.javaPath));
  if (!cur && inst.javaSource === 'portable') cur = opts.find((o) => o.kind === 'portable' && o.major === inst.javaMajor);
  if (!cur) {
    cur = { major: inst.javaMajor, path: inst.javaPath || '', kind: 'current',
      label: `Java ${inst.javaMajor}${inst.javaPath ? `（${inst.javaPath}）` : ''}` };
    opts.unshift(cur);
  }
  cur.current = true;
  for (const major of downloadable) {
    if (!opts.some((o) => o.major === major)) {
      opts.push({ major, path: '', kind: 'download', label: `Java ${major}（本机没有，下载一份，约 50 MB）` });
    }
  }
  return opts;
}

function javaOptionsHTML(opts, selected) {
  return opts.map((o, i) => `<option value="${i}"${i === selected ? ' selected' : ''}>${esc(o.label)}${o.current ? ' · 现在用的' : ''}</option>`).join('');
}

async function loadJavaChoice(root, inst, gen) {
  const sel = root.querySelector('.jvm-java');
  const btn = root.querySelector('.jvm-java-set');
  let javas = null;
  try { javas = await api('/api/javas'); } catch (e) { javas = null; }
  if (stale(gen)) return;
  const opts = javaOptions(inst, javas, JAVA_DOWNLOADABLE);
  const paint = () => {
    const cur = opts.findIndex((o) => o.current);
    sel.innerHTML = javaOptionsHTML(opts, cur);
    btn.disabled = true;
  };
  paint();
  sel.addEventListener('change', () => { btn.disabled = opts[Number(sel.value)].current === true; });
  btn.addEventListener('click', async () => {
    const o = opts[Number(sel.value)];
    if (!o || o.current) return;
    btn.disabled = true;
    try {
      const r = await api(`/api/instances/${encodeURIComponent(inst.name)}/java`, { method: 'PUT', body: { major: o.major, path: o.path } });
      if (stale(gen)) return;
      if (r && r.taskId) { location.hash = `#/task/${encodeURIComponent(r.taskId)}`; return; }
      toast(`已换成 Java ${o.major}${inst.status === 'stopped' ? '，下次启动生效' : '，重启服务器后生效'}`);
      inst.javaMajor = o.major;
      inst.javaPath = (r && r.java) || o.path;
      inst.javaSource = o.kind === 'portable' ? 'portable' : 'local';
      for (const x of opts) x.current = x === o;
      paint();
      const badge = document.querySelector('[data-java-badge]');
      if (badge) badge.textContent = `Java ${o.major}`;
    } catch (e) {
      if (stale(gen)) return;
      toastErr('无法更换 Java', e);
      btn.disabled = false;
    }
  });
}

async function renderJvmTab(body, inst, gen) {
  let app = null;
  try { app = await api('/api/app'); } catch (e) { app = null; }
  if (stale(gen)) return;
  const ramMb = app && app.ramMb > 0 ? app.ramMb : 8192;
  const availMb = app && app.ramMb > 0 ? app.availRamMb : 4096;
  const stored = Number(inst.xmxMb) || 0;
  // A stored value above the usual maximum is still shown as it is.
  const max = Math.max(jvmMaxMem(ramMb), stored);
  const storedArgs = Array.isArray(inst.extraJvm) ? inst.extraJvm.map(String) : [];
  const running = inst.status && inst.status !== 'stopped';
  body.innerHTML = '<div class="props-jvm"><div class="jvm-mem"></div>' +
    '<div class="field jvm-args-field"><label for="jvm-args">自定义 JVM 参数</label>' +
    '<div class="hint">每行一个，或用空格分隔；-Xmx、-Xms 由上面的内存自动生成，不在这里填。</div>' +
    '<div class="row jvm-arg-btns"><button type="button" class="btn sm jvm-aikar">套用 Aikar\'s Flags（G1GC 优化）</button>' +
    '<button type="button" class="btn sm ghost jvm-clear">清空</button><span class="hint">套用后将替换下方输入框中的全部现有参数。</span></div>' +
    '<textarea id="jvm-args" class="mono" rows="5" placeholder="如：-XX:+UseG1GC" spellcheck="false"></textarea></div>' +
    '<div class="field jvm-java-field"><label for="jvm-java">Java</label><div class="row">' +
    '<select id="jvm-java" class="jvm-java"><option>加载中…</option></select>' +
    '<button type="button" class="btn jvm-java-set" disabled>更换 Java</button></div>' +
    '<div class="hint">新建时已按 Minecraft 版本选好（1.20.1 用 Java 17，1.21 用 21，26.1 起用 25）。整合包要求其他版本时在这里换，下次启动生效。</div></div>' +
    `<p class="jvm-dir hint">服务器文件夹：<span class="mono">${esc(inst.dir || '')}</span><br>` +
    '自己启动时运行这个文件：run.sh（与这里的设置是同一份）</p>' +
    saveBar('保存', running ? '服务器运行中：保存后需重启生效' : '') + '</div>';
  const root = body.querySelector('.props-jvm');
  // Said out loud, so that the one unsaved change it makes is not a mystery.
  const raised = stored < JVM_MEM_MIN ? `现在保存的是 ${stored} MB，低于这里的最低值 ${JVM_MEM_MIN} MB；保存后按 ${JVM_MEM_MIN} MB 记录。` : '';
  renderMemoryControl(root.querySelector('.jvm-mem'), {
    sliderId: 'jvm-xmx', min: JVM_MEM_MIN, max, value: Math.min(stored, max), totalMb: ramMb, availMb, hint: raised,
  });
  const slider = root.querySelector('#jvm-xmx');
  const area = root.querySelector('#jvm-args');
  area.value = storedArgs.join('\n');
  // The baseline is what is stored, so that a memory the control had to raise shows as
  // a change; after a save it is what the form holds.
  let baseline = { mem: String(stored), args: storedArgs.join(' ') };
  const read = () => (baseline ? baseline : { mem: String(Number(slider.value)), args: splitJvmArgs(area.value).join(' ') });
  const repaint = wireSaveBar(root, gen, read, async () => {
    const xmxMb = Number(slider.value);
    const extraJvm = splitJvmArgs(area.value);
    await api(`/api/instances/${encodeURIComponent(inst.name)}/settings`, { method: 'PUT', body: { xmxMb, xmsMb: 0, extraJvm } });
    inst.xmxMb = xmxMb;
    let added = false;
    try {
      const list = await api('/api/instances');
      const me = Array.isArray(list) ? list.find((x) => x && x.name === inst.name) : null;
      if (me && Array.isArray(me.extraJvm)) {
        inst.extraJvm = me.extraJvm.map(String);
        added = inst.extraJvm.some((a) => !extraJvm.includes(a));
        if (!stale(gen)) area.value = inst.extraJvm.join('\n');
      }
    } catch (e) { /* the save stands; the list is read again with the next view */ }
    toast(`已保存内存与 JVM 参数${added ? '（已自动补回 log4shell 漏洞缓解参数）' : ''}`);
  });
  baseline = null;
  repaint();

  root.querySelector('.jvm-aikar').addEventListener('click', () => {
    const kept = keptLog4j(splitJvmArgs(area.value));
    area.value = [...aikarFlags(Number(slider.value)), ...kept].join('\n');
    repaint();
    toast(`已填入 Aikar's Flags${kept.length ? '（保留 log4shell 漏洞缓解参数）' : ''}，保存后生效`);
  });
  root.querySelector('.jvm-clear').addEventListener('click', () => {
    const kept = keptLog4j(splitJvmArgs(area.value));
    area.value = kept.join('\n');
    repaint();
    if (kept.length) toast('已清空（保留 log4shell 漏洞缓解参数）');
  });
  loadJavaChoice(root, inst, gen);
}
