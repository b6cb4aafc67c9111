// Modpack import (#/create/import): a Modrinth or CurseForge pack, or a ready-made
// server archive, uploaded with the settings of the new server; the import task follows.
const CF_CONSOLE_URL = 'https://console.curseforge.com/';

function importFormHTML(info) {
  const cfHint = info.cfKeySet === false
    ? '<div class="warn-card cf-key-hint">解析 CurseForge 整合包需配置 API Key。可先前往 ' +
      `<a href="${esc(CF_CONSOLE_URL)}" target="_blank" rel="noopener noreferrer">免费申请</a>` +
      '，并在「设置 → 下载与网络」中完成绑定。（Modrinth 整合包不受此限制）</div>' : '';
  return '<div class="card cf-form">' +
    cfField('imp-file', '整合包文件', '<input type="file" id="imp-file" accept=".mrpack,.zip">') +
    cfField('imp-name', '名称', '<input type="text" id="imp-name" maxlength="40" value="我的整合包服务器">') +
    cfField('imp-port', '端口', '<input type="number" id="imp-port" min="1" max="65535" value="25565">') +
    '<div class="field"><div id="imp-mem"></div></div>' +
    storageFieldHTML('imp-root', rootText('', info)) +
    cfField('imp-src', '本地来源文件夹（可选）', '<div class="row cf-pick"><input type="text" id="imp-src" autocomplete="off">' +
      `<button class="btn" type="button" id="imp-src-pick">${icon('folder')}浏览…</button></div>`,
    { hint: '优先使用此文件夹里的同名文件补全缺失项（跳过线上校验）；未命中的文件可在导入后前往任务面板手动处理。' }) +
    `<div class="cf-switches">${cfSwitchHTML('imp-online', '正版验证', '默认关闭', false)}` +
    `${cfSwitchHTML('imp-flight', '允许飞行', '整合包建议开启', true)}</div>${cfHint}` +
    `${eulaBoxHTML('imp-eula', 'Minecraft EULA')}</div>`;
}

// The notice after a successful upload, from the recognised pack.
function importToast(pack) {
  const p = pack && typeof pack === 'object' ? pack : {};
  if (p.format === 'server') {
    return p.core && p.mc ? `已识别为现成服务端（${p.core} ${p.mc}），开始导入` : '已识别为现成服务端，核心和版本解压后再认';
  }
  const pending = Number(p.pending) || 0;
  return `已识别 ${p.core ?? ''} ${p.mc ?? ''}（${Number(p.files) || 0} 个组件）` +
    (pending > 0 ? `；其中${pending} 项待处理，导入后到任务页逐个处理` : '');
}

async function drawImport() {
  const gen = beginCreateView();
  const main = Main();
  const head = pageHead('导入整合包', 'Modrinth（.mrpack）、CurseForge（zip），或作者打包好的现成服务端。清单和服务端文件可以在最外层，' +
    '也可以只套一层文件夹。核心和版本会自动识别。', '', createCrumbs('导入整合包'));
  const foot = wizFoot('imp-back', '返回', '<button class="btn primary" type="button" id="imp-go" disabled>导入并部署</button>');
  main.innerHTML = `<div class="create-mode">${head}<div id="imp-body">${skeletonRows(4)}</div>${foot}</div>`;
  $('#imp-back', main).addEventListener('click', goCreateHome);
  const info = await createAppInfo();
  if (stale(gen)) return;
  $('#imp-body', main).innerHTML = importFormHTML(info);
  const max = memMaxOf(info);
  renderMemoryControl($('#imp-mem', main), {
    sliderId: 'imp-xmx', min: 2048, max, value: Math.min(6144, max),
    totalMb: info.ramMb, availMb: info.availRamMb, hint: '推荐分配 6 GB 以上',
  });
  const st = { root: '' };
  bindStorageField(main, 'imp-root', st, info, gen);
  const fileIn = $('#imp-file', main);
  const eulaIn = $('#imp-eula', main);
  const srcIn = $('#imp-src', main);
  // No picker window can reach the user: the folder is typed.
  if (!canPickFolder(info)) $('#imp-src-pick', main).hidden = true;
  else $('#imp-src-pick', main).addEventListener('click', async () => {
    const path = await pickFolder('无法选择本地来源文件夹', gen);
    if (path && !stale(gen)) srcIn.value = path;
  });
  fileIn.addEventListener('change', () => setFieldErr(fileIn, ''));
  eulaIn.addEventListener('change', () => { if (eulaIn.checked) setEulaErr(eulaIn, ''); });
  const go = $('#imp-go', main);
  go.disabled = false;
  go.addEventListener('click', async () => {
    const file = fileIn.files && fileIn.files[0];
    const refusal = modpackRefusal(file);
    if (refusal) { setFieldErr(fileIn, refusal); focusField(fileIn); return; }
    if (!eulaIn.checked) { setEulaErr(eulaIn, '导入前需要同意 Minecraft EULA'); focusField(eulaIn); return; }
    setBusy(go, true, '上传中…');
    const form = new FormData();
    form.append('file', file, file.name);
    form.append('name', $('#imp-name', main).value.trim());
    form.append('xmxMb', $('#imp-xmx', main).value);
    form.append('port', $('#imp-port', main).value);
    form.append('eula', 'true');
    form.append('onlineMode', String($('#imp-online', main).checked));
    form.append('allowFlight', String($('#imp-flight', main).checked));
    form.append('root', st.root || '');
    form.append('localSource', srcIn.value.trim());
    let data;
    try {
      data = await uploadForm('/api/import/modpack', form, '导入失败');
    } catch (e) {
      if (stale(gen)) return;
      toastErr('无法导入整合包', e);
      setBusy(go, false, '导入并部署');
      return;
    }
    if (stale(gen)) return;
    toast(importToast(data && data.pack));
    toTaskPage(data && data.taskId !== undefined ? data.taskId : '');
  });
}
