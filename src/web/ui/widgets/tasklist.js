// The list of background tasks (newest first) in a slot of the instance list and the
// create page. The slot is rewritten only when its HTML changed and hidden while empty.

function taskRowHTML(t) {
  const id = String(t.id ?? '');
  const title = String(t.title ?? '');
  let state;
  let btn = '查看结果';
  let name;
  if (!t.ended) {
    state = t.label || '进行中';
    btn = '查看进度';
  } else if (t.error) {
    state = '失败';
  } else if (t.pendingCount > 0) {
    state = `已完成，${t.pendingCount} 个文件待处理`;
    btn = '去处理';
    name = `去处理待决文件 ${title} ${id}`;
  } else if (t.warningCount > 0) {
    state = `已完成，${t.warningCount} 条提示`;
  } else {
    state = '已完成';
  }
  const cls = !t.ended ? 'running' : t.error ? 'failed' : 'done';
  return `<div class="task-row ${cls}"><span class="tr-title">${esc(title)}</span>` +
    `<span class="tr-state">${esc(state)}</span><span class="grow"></span>` +
    `<a class="btn sm" href="#/task/${encodeURIComponent(id)}" aria-label="${esc(name || `${btn} ${title} ${id}`)}">${btn}</a></div>`;
}

async function refreshTaskList(slot, gen) {
  if (stale(gen) || !slot || !slot.isConnected || slot.thTaskBusy) return;
  slot.thTaskBusy = true;
  try {
    const list = await api('/api/tasks');
    if (stale(gen) || !slot.isConnected) return;
    const html = Array.isArray(list) && list.length
      ? `<h3 class="task-head">部署与下载任务</h3><div class="task-rows">${list.map(taskRowHTML).join('')}</div>` : '';
    if (slot.thTaskHTML !== html) {
      slot.innerHTML = html;
      slot.thTaskHTML = html;
    }
    slot.hidden = !html;
    if (html) slot.thTaskShown = true;
  } catch (e) {
    if (stale(gen) || !slot.isConnected || slot.thTaskShown) return;
    const html = `<div class="err-inline">${icon('warn')}<span>暂时无法获取后台任务，稍后自动重试</span>` +
      `<button class="copy" type="button" ${errRawAttr(errText(e))} title="复制报错信息" aria-label="复制报错信息">${icon('copy')}</button></div>`;
    if (slot.thTaskHTML !== html) { slot.innerHTML = html; slot.thTaskHTML = html; }
    slot.hidden = false;
  } finally {
    slot.thTaskBusy = false;
  }
}
