// The export dialog: packs one stopped server into a handover pack (.thpack).

// Whether an export folder may be sent: empty (the default) or a complete path — a drive
// path on Windows, an absolute path on the other systems the program runs on.
function exportDestOK(dest) {
  const d = String(dest ?? '').trim();
  return d === '' || /^[A-Za-z]:[\\/]/.test(d) || d.startsWith('/');
}

function transferExportHTML(name) {
  return `<div class="m-title">${esc(`交接「${name}」`)}</div>` +
    '<p class="m-text">将服务器打包为 .thpack 文件发给接手的人，对方通过「新建服务器 → 导入交接包」即可导入：存档、配置、模组和白名单都在包里。</p>' +
    '<div class="warn-card"><b>含玩家数据</b><p>包内含玩家存档、白名单和 OP 名单（不包含运行日志）。注意：配置文件中的密码会原样打包' +
    '（如 server.properties 的 RCON 密码、插件配置中的数据库密码与机器人令牌），在别处复用的密码请先修改后再交接。</p></div>' +
    '<fieldset><legend>这个包给谁</legend><div class="xfer-modes" role="radiogroup" aria-label="这个包给谁">' +
    '<label><input type="radio" name="xe-mode" value="handover" checked>交给下一任服主</label>' +
    '<label><input type="radio" name="xe-mode" value="distributable">发给朋友，照着开一台</label></div>' +
    '<div class="hint">包里的东西一样，只是对方导入时看到的说法不同。</div></fieldset>' +
    `<div class="cf-switches">${cfSwitchHTML('xe-full', '完整模式', '把服务端核心也一起打包；不勾则对方导入时自动重新下载（包更小）', false)}</div>` +
    // Where an empty field puts the pack is said under the field, where it wraps: a hint
    // inside it is cut short on a phone.
    cfField('xe-dest', '导出到哪个文件夹', '<div class="row cf-pick"><input type="text" id="xe-dest" autocomplete="off" ' +
      `placeholder="默认位置"><button class="btn" type="button" id="xe-pick">${icon('folder')}浏览…</button></div>` +
      `<div class="hint xe-default">${esc(['默认：程序数据文件夹', 'cache', 'transfer'].join(` ${sysWords().sep} `))}</div>`,
    { hint: '世界存档较大时交接包可能达数 GB；可在任务页查看打包进度，中断后可重新导出。' }) +
    '<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>' +
    '<button class="btn primary" type="button" data-act="ok">开始打包</button></div>';
}

function transferExportModal(info) {
  const root = document.getElementById('modal-root');
  if (root && root.querySelector('.modal.xfer-export')) return;
  const name = String(info && info.name ? info.name : '');
  const m = openModal(transferExportHTML(name), { cls: 'xfer-export' });
  const d = m.dialog;
  const dest = $('#xe-dest', d);
  const ok = $('[data-act="ok"]', d);
  $('[data-act="cancel"]', d).addEventListener('click', m.close);
  $('#xe-pick', d).addEventListener('click', async () => {
    try {
      const r = await api('/api/pickdir', { method: 'POST' });
      const path = r && typeof r.path === 'string' ? r.path : '';
      if (path && dest.isConnected) { dest.value = path; setFieldErr(dest, ''); }
    } catch (e) {
      toastErr('无法选择导出文件夹', e);
    }
  });
  dest.addEventListener('input', () => setFieldErr(dest, ''));
  ok.addEventListener('click', async () => {
    const folder = dest.value.trim();
    if (!exportDestOK(folder)) { setFieldErr(dest, '请填完整的文件夹路径，或清空用默认位置'); dest.focus(); return; }
    const picked = d.querySelector('input[name="xe-mode"]:checked');
    const body = { full: $('#xe-full', d).checked, mode: picked ? picked.value : 'handover', dest: folder };
    ok.disabled = true;
    let r;
    try {
      r = await api(`/api/instances/${encodeURIComponent(name)}/transfer/export`, { method: 'POST', body });
    } catch (e) {
      toastErr('无法导出交接包', e);
      ok.disabled = false;
      if (errText(e).includes('导出文件夹不可用') && dest.isConnected) setFieldErr(dest, errText(e));
      return;
    }
    m.close();
    toast('开始打包交接包');
    toTaskPage(r && r.taskId !== undefined ? r.taskId : '');
  });
  dest.focus();
}
