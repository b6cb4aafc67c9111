// Opening a folder on the host computer: every open-folder button of the page goes
// through openHostFolder. Where the host cannot show the folder (no desktop, nothing
// installed that shows folders, an opener that failed), the program's answer ends in
// "它在：<path>"; the page then shows that path in a dialog, where it can be read whole
// and copied, since a notice would be gone before the user has copied it.
const FOLDER_AT = '它在：';

// POSTs to `path` (with `body`, if any) and says nothing when the folder opened; an
// answer with the folder's place opens the path dialog, any other failure is the error
// notice `what`. Resolves to whether the folder opened.
async function openHostFolder(path, body, what = '无法打开文件夹') {
  try {
    await api(path, body === undefined ? { method: 'POST' } : { method: 'POST', body });
    return true;
  } catch (e) {
    const msg = e && typeof e.message === 'string' ? e.message : '';
    const at = msg.indexOf(FOLDER_AT);
    const where = at > 0 ? msg.slice(at + FOLDER_AT.length).trim() : '';
    if (where) showFolderPlace(msg.slice(0, at).trim(), where);
    else toastErr(what, e);
    return false;
  }
}

// The dialog with why the folder cannot be shown here and its path to copy.
function showFolderPlace(why, where) {
  const m = openModal(`<div class="m-head"><span class="m-ico fp-ico">${icon('folder')}</span>` +
    '<div class="m-title">文件夹在这里</div></div>' +
    `<p class="m-body fp-why">${esc(why)}</p><div class="fp-path mono" tabindex="0" aria-label="文件夹的路径">${esc(where)}</div>` +
    `<div class="m-actions"><button class="btn" type="button" data-act="copy">${icon('copy')}复制路径</button>` +
    '<button class="btn primary" type="button" data-act="close">关闭</button></div>', { cls: 'fp-dialog' });
  m.dialog.querySelector('[data-act="copy"]').addEventListener('click', () => copy(where, '已复制文件夹的路径'));
  m.dialog.querySelector('[data-act="close"]').addEventListener('click', m.close);
  m.dialog.querySelector('[data-act="close"]').focus();
  return m;
}
