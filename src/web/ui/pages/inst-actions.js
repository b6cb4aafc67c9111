// What the buttons of an instance card do: start, stop, the "···" menu and deleting.

function instPath(name, tail = '') { return `/api/instances/${encodeURIComponent(name)}${tail}`; }

async function startInstance(name) {
  try {
    await api(instPath(name, '/start'), { method: 'POST' });
    toast(`「${name}」正在启动`);
  } catch (e) {
    toastErr('无法启动服务器', e);
  }
}

async function stopInstance(name) {
  try {
    await api(instPath(name, '/stop'), { method: 'POST' });
    toast(`「${name}」正在停止并保存世界`);
  } catch (e) {
    toastErr('无法停止服务器', e);
  }
}

// The menu of a card; `redraw` runs after the server was removed.
function instMenu(anchor, info, redraw) {
  const stopped = info.status === 'stopped';
  const note = stopped ? '' : '需先停止服务器';
  dropMenu(anchor, [
    { header: '打开文件夹' },
    ...folderItems(info),
    { sep: true },
    {
      label: '导出交接包…', icon: 'share', disabled: !stopped, note,
      onClick: () => { if (typeof transferExportModal === 'function') transferExportModal(info); },
    },
    { sep: true },
    {
      label: '删除服务器…', icon: 'trash', danger: true, disabled: !stopped, note,
      onClick: async () => { if (await deleteInstance(info)) redraw(); },
    },
  ]);
}

const DELETE_KEEP_HINT = '不勾选时只从列表移出，文件留在磁盘上；以后可以用「新建服务器 → 接管已有服务器」把它加回来。';

// Asks, then deletes the server (with or without its folder); returns whether it was removed.
async function deleteInstance(info) {
  const name = String(info.name ?? '');
  const adopted = !!info.adopted;
  const hint = (adopted ? `这台服务器是接管进来的，文件夹是你原来的那个：<code class="mono">${esc(info.dir)}</code>` : '') + DELETE_KEEP_HINT;
  const extra = '<label class="switch-line"><span class="switch"><input type="checkbox" data-k="files"' +
    `${adopted ? '' : ' checked'}><span></span></span><span>同时删除服务器文件夹（含世界存档，无法恢复）</span></label>` +
    `<p class="hint del-hint">${hint}</p>`;
  const answer = confirmModal({
    title: `删除服务器「${name}」？`,
    body: '已有的世界备份不受影响，仍保存在备份文件夹中。',
    extra, okText: adopted ? '移出列表' : '删除服务器', cancelText: '保留', danger: true, icon: 'trash',
  });
  const dialog = document.getElementById('modal-root').lastElementChild;
  const box = dialog.querySelector('input[data-k="files"]');
  const ok = dialog.querySelector('[data-act="ok"]');
  box.addEventListener('change', () => { ok.textContent = box.checked ? '删除服务器' : '移出列表'; });
  const res = await answer;
  if (!res) return false;
  const files = !!res.files;
  try {
    await api(instPath(name, `?files=${files ? 1 : 0}`), { method: 'DELETE' });
    toast(files ? `已删除「${name}」` : `已把「${name}」移出列表，文件还在原处`);
    return true;
  } catch (e) {
    toastErr(files ? '无法删除服务器' : '无法把服务器移出列表', e);
    return false;
  }
}
