// The backups tab of the detail page: the server's world backups, a backup on demand,
// restore and delete, and the one global number of backups kept.

// A backup's size from its MB: below 1 MB in KB (a small world would read "0.0 MB").
function backupSizeText(sizeMb) {
  const mb = Number.isFinite(Number(sizeMb)) && Number(sizeMb) > 0 ? Number(sizeMb) : 0;
  return mb >= 1 ? `${mb.toFixed(1)} MB` : fmtBytes(mb * 1048576) || '0 B';
}

// What a backup left out of the world (links, pipes), by server and file, until the user
// dismisses it: a notice would be gone before it is read.
const BACKUP_LEFT_OUT = new Map();
const leftOutKey = (server, file) => `${server}\n${file}`;
const rememberLeftOut = (server, file, note) => BACKUP_LEFT_OUT.set(leftOutKey(server, file), String(note));

function backupRowHTML(b, note) {
  const file = String(b.file ?? '');
  // Size and time each stay whole on a line.
  const meta = `<span class="nobr">${esc(backupSizeText(b.sizeMb))}</span> · <span class="nobr">${esc(b.time ?? '')}</span>`;
  return `<div class="bk-row" data-file="${esc(file)}">${icon('package')}<div class="bk-main">` +
    `<div class="bk-file mono">${esc(file)}</div><div class="bk-meta">${meta}</div></div>` +
    `<div class="bk-acts"><button class="btn sm bk-restore" type="button" aria-label="${esc(`还原 ${file}`)}">${icon('restore')}还原</button>` +
    `<button class="btn sm danger bk-del" type="button" aria-label="${esc(`删除 ${file}`)}">${icon('trash')}删除</button></div>` +
    (note ? `<div class="bk-left-out" role="note">${icon('warn')}<span class="bk-left-text">${esc(note)}</span>` +
      `<button class="btn sm ghost bk-left-ok" type="button" aria-label="${esc(`知道了，关掉 ${file} 的说明`)}">知道了</button></div>` : '') +
    '</div>';
}

function backupsTopHTML(keep) {
  return '<div class="card bk-top"><div class="bk-bar">' +
    `<input type="text" class="bk-label" maxlength="${BACKUP_LABEL_MAX}" autocomplete="off" placeholder="备份标签（可选，如：更新模组前）" aria-label="备份标签（可选）">` +
    `<button class="btn primary bk-now" type="button">${icon('save')}立即备份世界</button><span class="grow"></span>` +
    '<label class="bk-keep">保留最近<input type="number" class="bk-keep-n" min="1" max="1000" step="1" ' +
    `value="${esc(keep)}" aria-label="保留最近几份备份">份</label><button class="btn bk-keep-save" type="button">保存</button></div>` +
    '<p class="hint bk-note">服务器运行中也可以备份：会先暂停自动保存，把世界打包，再恢复保存。超过保留份数的最旧备份会被删除。' +
    '删除服务器不会删除它的备份。保留份数是全局设置，对所有服务器生效。</p></div>';
}

async function renderBackupsTab(body, inst, gen) {
  const base = `/api/instances/${encodeURIComponent(inst.name)}/backups`;
  body.innerHTML = `<div class="bk-tab">${skeletonRows(4)}</div>`;
  let keep = BACKUP_KEEP_DEFAULT;
  try {
    const info = await api('/api/app');
    const n = info && info.config ? Number(info.config.backupKeep) : NaN;
    if (Number.isFinite(n) && n > 0) keep = n;
  } catch (e) { keep = BACKUP_KEEP_DEFAULT; }
  if (stale(gen)) return;
  let list;
  try {
    list = await api(base);
  } catch (e) {
    if (!stale(gen)) body.innerHTML = errBox('无法读取备份列表', e);
    return;
  }
  if (stale(gen)) return;
  body.innerHTML = `<div class="bk-tab">${backupsTopHTML(keep)}<div class="bk-list card"></div></div>`;
  const listEl = $('.bk-list', body);
  let seq = 0;
  const draw = (items) => {
    const rows = Array.isArray(items) ? items : [];
    listEl.innerHTML = rows.length
      ? rows.map((b) => backupRowHTML(b, BACKUP_LEFT_OUT.get(leftOutKey(inst.name, String(b.file ?? ''))))).join('')
      : '<div class="bk-none">暂无备份</div>';
  };
  // Reads the list again; it shows the server's state whatever an action gave.
  const reload = async () => {
    const mine = ++seq;
    let items;
    try {
      items = await api(base);
    } catch (e) {
      if (!stale(gen) && mine === seq) listEl.innerHTML = errBox('无法读取备份列表', e);
      return;
    }
    if (!stale(gen) && mine === seq) draw(items);
  };
  draw(list);

  const now = $('.bk-now', body);
  const label = $('.bk-label', body);
  now.addEventListener('click', async () => {
    now.disabled = true;
    try {
      const r = await api(base, { method: 'POST', body: { label: label.value.trim() } });
      if (stale(gen)) return;
      const done = `备份完成：${r && r.file ? r.file : ''}`;
      // What the backup left out (links inside the world, say) stays beside it in the list.
      if (r && r.note && r.file) rememberLeftOut(inst.name, r.file, r.note);
      toast(r && r.note ? `${done}。有些东西没放进备份，见列表里这份备份下面的说明` : done);
      label.value = '';
    } catch (e) {
      if (stale(gen)) return;
      toastErr('备份失败', e);
    } finally {
      now.disabled = false;
    }
    reload();
  });

  bindSaveInput($('.bk-keep-n', body), $('.bk-keep-save', body), async (value) => {
    const n = backupKeepOf(value);
    await api('/api/config', { method: 'PUT', body: { backupKeep: n } });
    if (!stale(gen)) toast(`已设置保留最近 ${n} 份（下次备份时生效）`);
    return String(n);
  }, gen);

  listEl.addEventListener('click', async (e) => {
    const btn = e.target.closest('button');
    const row = btn && btn.closest('.bk-row');
    if (!row || stale(gen)) return;
    const file = row.dataset.file;
    if (btn.classList.contains('bk-left-ok')) {
      BACKUP_LEFT_OUT.delete(leftOutKey(inst.name, file));
      btn.closest('.bk-left-out').remove();
    } else if (btn.classList.contains('bk-restore')) {
      const ok = await confirmModal({
        title: '还原备份？', danger: true, icon: 'restore', okText: '还原',
        body: `将把世界回滚到 <b>${esc(file)}</b>。<br>服务器必须是停止状态。当前世界会先自动备份一份。`,
      });
      if (!ok || stale(gen)) return;
      try {
        await api(`${base}/restore`, { method: 'POST', body: { file } });
        if (!stale(gen)) toast('还原完成');
      } catch (err) {
        if (!stale(gen)) toastErr('还原失败', err);
      }
      reload();
    } else if (btn.classList.contains('bk-del')) {
      const ok = await confirmModal({
        title: '删除备份？', danger: true, icon: 'trash', okText: '删除', body: esc(`删除后无法恢复：${file}`),
      });
      if (!ok || stale(gen)) return;
      try {
        await api(`${base}?file=${encodeURIComponent(file)}`, { method: 'DELETE' });
      } catch (err) {
        if (!stale(gen)) toastErr('无法删除备份', err);
      }
      reload();
    }
  });
}
