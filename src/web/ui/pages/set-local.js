// The storage section (where servers and backups go) and the Java section (portable,
// scanned and hand-added runtimes). Folder pickers, opening folders and adding a Java
// work on this computer only; the server refuses them from the LAN with its own words.
const STORAGE_ROWS = [
  { key: 'serversDir', path: 'serversRoot', title: '服务器存放文件夹',
    sub: '新的服务器会建在这个文件夹里，一台一个子文件夹。中文名字不会直接用作文件夹名。',
    changeFail: '无法更改服务器存放文件夹', resetFail: '无法恢复默认的服务器存放文件夹' },
  { key: 'backupsDir', path: 'backupsRoot', title: '备份存放文件夹', sub: '服务器开着时做的备份，放在这里。',
    changeFail: '无法更改备份存放文件夹', resetFail: '无法恢复默认的备份存放文件夹' },
  { key: '', path: 'base', title: '程序数据文件夹', sub: '程序、下载的 Java 和缓存都在这里。整个文件夹可以一起复制走。' },
];

function storageRowHTML(r, info) {
  const path = typeof info[r.path] === 'string' ? info[r.path] : '';
  let right = `<button class="btn sm" type="button" data-open="${r.path}" aria-label="${esc(`打开${r.title}`)}">${icon('folder')}打开</button>`;
  if (r.key) {
    right += `<button class="btn sm" type="button" data-change="${r.key}" aria-label="${esc(`更改${r.title}…`)}">更改…</button>` +
      `<button class="btn sm ghost icon-only" type="button" data-reset="${r.key}" title="恢复默认文件夹"` +
      ` aria-label="${esc(`恢复默认的${r.title}`)}">${icon('restore')}</button>`;
  }
  return riRow({ ico: 'folder', title: r.title, sub: esc(r.sub), key: path, right: `<div class="row">${right}</div>` });
}

// Asks for a folder as a typed path where the picker cannot show its window. Resolves to
// the path once the program took it (`save(path)` ran without error), or '' when cancelled.
function askFolderPath(title, current, save) {
  return new Promise((resolve) => {
    const m = openModal(`<div class="m-head"><div class="m-title">${esc(title)}</div></div><div class="m-body">` +
      `<p class="m-text">${esc('这台电脑没有图形桌面，弹不出选择文件夹的窗口：请直接填文件夹的完整路径，没有的文件夹会建出来。')}</p>` +
      cfField('typed-folder', '文件夹路径', '<input type="text" id="typed-folder" spellcheck="false" autocomplete="off"' +
        ` placeholder="${esc(`如 ${sysWords().folderExample}`)}" value="${esc(current)}">`) + '</div>' +
      '<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>' +
      '<button class="btn primary" type="button" data-act="ok">确定</button></div>',
    { onClose: () => resolve('') });
    const field = m.dialog.querySelector('#typed-folder');
    const ok = m.dialog.querySelector('[data-act="ok"]');
    m.dialog.querySelector('[data-act="cancel"]').addEventListener('click', () => { m.close(); resolve(''); });
    field.addEventListener('input', () => setFieldErr(field, ''));
    const submit = async () => {
      const path = field.value.trim();
      const bad = typedFolderProblem(path);
      if (bad) { setFieldErr(field, bad); field.focus(); return; }
      ok.disabled = true;
      try {
        await save(path);
        m.close();
        resolve(path);
      } catch (err) {
        setFieldErr(field, errSummary('没能用这个文件夹', err).text);
        field.focus();
      } finally {
        ok.disabled = false;
      }
    };
    ok.addEventListener('click', submit);
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submit(); } });
    field.focus();
    field.select();
  });
}

function setStorage(body, info, gen) {
  body.innerHTML =
    settingsHead('存储位置', '服务器和备份放在哪个文件夹。改了之后，只对新建的服务器和备份生效。已经有的不会自动搬过去。') +
    group(STORAGE_ROWS.map((r) => storageRowHTML(r, info)), { ico: true }) +
    '<p class="hint set-hint">更改存放文件夹只能在这台电脑上操作；用手机远程管理时，需要到主机上更改。</p>';
  const rowOf = (key) => STORAGE_ROWS.find((r) => r.key === key);
  body.addEventListener('click', async (e) => {
    const btn = e.target.closest('button');
    if (!btn || !body.contains(btn)) return;
    if (btn.dataset.open) {
      await openHostFolder('/api/openpath', { path: info[btn.dataset.open] || '' });
    } else if (btn.dataset.change) {
      const r = rowOf(btn.dataset.change);
      if (!canPickFolder(info) && info.local !== false) {
        const path = await askFolderPath(`更改${r.title}`, info[r.path] || '', (p) => putConfig({ [r.key]: p }));
        if (!path) return;
        toast('已更改存放文件夹，只对新建的生效');
        await redrawSettings('storage', gen);
        return;
      }
      btn.disabled = true;
      try {
        const picked = await api('/api/pickdir', { method: 'POST' });
        const path = picked && typeof picked.path === 'string' ? picked.path : '';
        if (!path) return;
        await putConfig({ [r.key]: path });
        toast('已更改存放文件夹，只对新建的生效');
        await redrawSettings('storage', gen);
      } catch (err) {
        toastErr(r.changeFail, err);
      } finally {
        btn.disabled = false;
      }
    } else if (btn.dataset.reset) {
      const r = rowOf(btn.dataset.reset);
      try {
        await putConfig({ [r.key]: '' });
        await redrawSettings('storage', gen);
        toast('已恢复默认的存放文件夹');
      } catch (err) {
        toastErr(r.resetFail, err);
      }
    }
  });
}

async function setJava(body, info, gen) {
  body.innerHTML = settingsHead('Java 运行时', '新建服务器时优先用本机已装的 Java；没有合适的，则使用 Tarnhold 下载过的或自动新下一份。') +
    '<p class="hint" id="java-loading">加载中…</p>';
  let list;
  try {
    list = await api('/api/javas');
  } catch (e) {
    list = null;
  }
  if (stale(gen) || !body.isConnected) return;
  const portable = list && Array.isArray(list.portable) ? list.portable : [];
  const scanned = list && Array.isArray(list.scanned) ? list.scanned : [];
  const badges = portable.length
    ? portable.map((p) => `<span class="badge">Java ${esc(p.major)}</span>`).join(' ')
    : '<span class="hint">暂无</span>';
  const rows = [riRow({ ico: 'package', title: '便携运行时', sub: 'Tarnhold 自己下载的 Java，单独放着，不改你系统里已经装的 Java。', right: `<div class="row wrap">${badges}</div>` })];
  if (scanned.length) {
    for (const j of scanned) {
      rows.push(riRow({ ico: 'coffee', title: `Java ${j.major ?? ''}`, key: j.path, right: `<span class="badge mono">${esc(j.version)}</span>` }));
    }
  } else {
    rows.push(riRow({ ico: 'coffee', title: '本机已安装的 Java', sub: '尚未发现，点下方「重新扫描」或手动添加' }));
  }
  rows.push(riRow({
    ico: 'plus', title: '手动添加', sub: `粘贴 ${sysWords().javaFile}或 JDK 文件夹的路径`,
    field: '<div class="row set-field"><input type="text" id="java-path" autocomplete="off" spellcheck="false" aria-label="Java 路径"' +
      ` placeholder="${esc(`如 ${sysWords().javaExample}`)}"><button class="btn" type="button" id="java-add">添加</button></div>`,
  }));
  body.innerHTML = settingsHead('Java 运行时', '新建服务器时优先用本机已装的 Java；没有合适的，则使用 Tarnhold 下载过的或自动新下一份。') +
    group(rows, { ico: true }) +
    `<div class="row set-actions"><button class="btn" type="button" id="java-scan">${icon('refresh')}<span>重新扫描本机 Java</span></button></div>`;

  const field = body.querySelector('#java-path');
  const addBtn = body.querySelector('#java-add');
  const add = async () => {
    const path = field.value.trim();
    if (!path) return;
    addBtn.disabled = true;
    try {
      const j = await api('/api/javas/add', { method: 'POST', body: { path } });
      toast(`已添加 Java ${j && j.major !== undefined ? j.major : ''}（${j && j.version ? j.version : ''}）`);
      field.value = '';
      await redrawSettings('java', gen);
    } catch (e) {
      toastErr('无法添加这个 Java', e);
    } finally {
      addBtn.disabled = false;
    }
  };
  addBtn.addEventListener('click', add);
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } });

  const scan = body.querySelector('#java-scan');
  scan.addEventListener('click', async () => {
    const label = scan.querySelector('span');
    scan.disabled = true;
    label.textContent = '扫描中…（约数秒）';
    try {
      const found = await api('/api/javas/scan', { method: 'POST' });
      toast(`扫描完成，发现 ${Array.isArray(found) ? found.length : 0} 个 Java`);
      await redrawSettings('java', gen);
    } catch (e) {
      toastErr('无法扫描本机 Java', e);
    } finally {
      scan.disabled = false;
      label.textContent = '重新扫描本机 Java';
    }
  });
}
