// The task page (#/task/<id>): follows one background task until it ends. Later polls
// change only what changed: check marks pop in, cells light one after the other.
const TASK_CELLS = 30;
const TASK_POLL_MS = 800;
const TASK_NET_FRESH_S = 60;

function taskStallMs() {
  const v = Number(window.__TH_STALL_MS);
  return v > 0 ? v : 30000;
}

function taskSkeletonHTML() {
  return '<ol class="task-steps"></ol><div class="task-progress" hidden><div class="tp-head"><span class="tp-label"></span>' +
    `<span class="grow"></span><span class="tp-pct num"></span></div><div class="xp lg task-bar">${'<i></i>'.repeat(TASK_CELLS)}</div>` +
    '<div class="tp-line hint num"></div></div><div class="warn-card task-slow" hidden role="status"><b class="ts-title"></b>' +
    '<p>下载慢或在重试。可以检查网络或代理；网络恢复后会自动接着下载，不需要重新部署。</p></div>' +
    '<div class="task-msgs"></div><ul class="task-resolved" hidden></ul><div class="task-pending"></div>' +
    '<pre class="task-log" tabindex="0" aria-label="任务日志"></pre><div class="task-foot"></div>';
}

const STEP_ICON = { done: 'check', running: 'spinner', error: 'x' };

function drawTaskSteps(box, steps, st) {
  if (box.children.length !== steps.length) {
    box.innerHTML = steps.map(() => '<li class="ts-row"><span class="ts-ico"></span><span class="ts-name"></span></li>').join('');
    st.stepStates = [];
  }
  steps.forEach((s, i) => {
    const row = box.children[i];
    const name = String(s.name ?? '');
    if (row.lastChild.textContent !== name) row.lastChild.textContent = name;
    const status = String(s.status ?? '');
    if (st.stepStates[i] === status) return;
    const known = st.stepStates[i] !== undefined;
    st.stepStates[i] = status;
    row.dataset.status = status;
    const ico = STEP_ICON[status] || 'pending';
    row.firstChild.innerHTML = icon(ico, status === 'running' ? 'spin' : status === 'done' && known ? 'pop' : '');
  });
}

function taskEyebrow(t) {
  const n = t.steps.length;
  if (!n) return '';
  if (t.ended && !t.error) return `已完成${SEP}共 ${n} 步`;
  const done = t.steps.filter((s) => s.status === 'done').length;
  return `第 ${Math.min(n, done + 1)} 步 / 共 ${n} 步`;
}

function drawTaskProgress(box, t, row, st) {
  const ok = t.ended && !t.error;
  const label = ok ? row.doneLabel : String(t.label || '');
  box.hidden = !label;
  const cells = box.querySelectorAll('.task-bar i');
  if (label !== st.label) {
    cells.forEach((c) => { c.className = ''; c.style.animationDelay = ''; });
    st.lit = 0;
    st.label = label;
  }
  const total = Number(t.total) || 0;
  const pct = ok ? 100 : total > 0 ? Math.min(100, ((Number(t.done) || 0) / total) * 100) : 0;
  const n = Math.min(TASK_CELLS, Math.floor((pct / 100) * TASK_CELLS + 1e-6));
  const still = reducedMotion();
  for (let i = st.lit; i < n; i++) {
    cells[i].style.animationDelay = still ? '' : `${24 * Math.min(i - st.lit, 12)}ms`;
    cells[i].className = 'lit';
  }
  st.lit = Math.max(st.lit, n);
  box.querySelector('.tp-label').textContent = label;
  box.querySelector('.tp-pct').textContent = `${Math.round(pct)}%`;
  const amount = (v) => fmtBytes(v) || '0 B';
  box.querySelector('.tp-line').textContent = ok ? row.doneLine
    : `${amount(t.done)}${total > 0 ? ` / ${amount(total)}` : ''}`;
  if (ok && !st.flashed) { st.flashed = true; playClass(box.querySelector('.task-bar'), 'flash'); }
}

function taskMessagesHTML(t, row) {
  let html = '';
  if (t.error) {
    html += `<div class="err-box task-fail"><div class="tf-text">${esc(`${row.failHead}：${t.error}\n\n${row.failAdvice}`)}</div>` +
      `<div class="row actions"><button class="btn sm" type="button" ${errRawAttr(t.error)}>${icon('copy')}复制报错信息</button></div></div>`;
  }
  for (const w of Array.isArray(t.warnings) ? t.warnings : []) {
    const items = Array.isArray(w.items) ? w.items : [];
    html += `<div class="warn-card task-warn"><b>${esc(w.title)}</b>${w.note ? `<p>${esc(w.note)}</p>` : ''}` +
      (items.length ? `<ul>${items.map((it) => `<li>${outsideLink(it.url, it.name) || esc(it.name)}</li>`).join('')}</ul>` : '') +
      (w.kind === 'java-req' && t.result ? `<a class="btn sm" href="${taskHref('#/inst/{r}/jvm', t.result)}">去「内存 / 启动」换 Java</a>` : '') +
      '</div>';
  }
  return html;
}

function taskFootHTML(t, row) {
  if (t.ended && !t.error) return `<a class="btn primary" href="${esc(taskHref(row.okHref, t.result))}">${esc(row.okText)}</a>`;
  if (t.ended) return `<a class="btn" href="${esc(taskHref(row.failHref, t.result))}">${esc(row.failText)}</a>`;
  return `<div class="task-busy">${icon('warn')}<span>${esc(row.busy)}</span></div>`;
}

// Writes `html` into `el` only when it differs from what was written last.
function setHTMLOnce(el, html) {
  if (el.thHTML === html) return;
  el.thHTML = html;
  el.innerHTML = html;
}

function drawTaskSlow(box, t, st) {
  const now = Date.now();
  const log = Array.isArray(t.log) ? t.log : [];
  const sig = JSON.stringify([t.steps.map((s) => s.status), t.label, t.done, t.total, log.length, log[log.length - 1]]);
  if (sig !== st.sig) { st.sig = sig; st.changedAt = now; }
  const net = t.net && Number(t.net.ago) <= TASK_NET_FRESH_S ? t.net : null;
  const idle = now - st.changedAt;
  box.hidden = !!t.ended || !(net || idle >= taskStallMs());
  if (box.hidden) return;
  const title = net ? `${net.host ? `${net.host} ` : ''}${net.what ?? ''}，已重试 ${net.count} 次`
    : `已经 ${stallWords(Math.floor(idle / 1000))}没有新进度`;
  const el = box.querySelector('.ts-title');
  if (el.textContent !== title) el.textContent = title;
}

function renderTaskPage(id) {
  const gen = viewGen;
  const first = TASK_KINDS[''];
  const main = Main();
  main.innerHTML = `<div class="task-page">${pageHead(first.title, esc(first.line), '', null, '', 'task-eyebrow')}` +
    '<div class="task-status" hidden></div><div class="task-body"><div class="task-loading">加载中…</div></div></div>';
  const status = $('.task-status', main);
  const body = $('.task-body', main);
  const st = { ended: false, built: false, busy: false, label: null, lit: 0, stepStates: [], sig: null, changedAt: Date.now() };
  let panel = null;

  const stop = () => { st.ended = true; if (!stale(gen)) { clearInterval(pollTimer); pollTimer = null; } };

  const build = (t, row) => {
    if (t.kind && row !== first) {
      $('.page-head h1', main).textContent = row.title;
      $('.page-head .sub', main).textContent = row.line;
    }
    body.innerHTML = taskSkeletonHTML();
    panel = pendingPanel($('.task-pending', body), id, gen);
    st.built = true;
  };

  const draw = (t) => {
    const row = taskKind(t.kind);
    t.steps = Array.isArray(t.steps) ? t.steps : [];
    if (!st.built) build(t, row);
    drawTaskSteps($('.task-steps', body), t.steps, st);
    $('#task-eyebrow', main).textContent = taskEyebrow(t);
    drawTaskProgress($('.task-progress', body), t, row, st);
    setHTMLOnce($('.task-msgs', body), taskMessagesHTML(t, row));
    panel.update(t.pending);
    const log = $('.task-log', body);
    const text = (Array.isArray(t.log) ? t.log : []).join('\n');
    if (log.textContent !== text) { log.textContent = text; log.scrollTop = log.scrollHeight; }
    drawTaskSlow($('.task-slow', body), t, st);
    setHTMLOnce($('.task-foot', body), taskFootHTML(t, row));
    if (t.ended) {
      stop();
      if (!t.error) toast(row.toast);
    }
  };

  const poll = async () => {
    if (stale(gen) || st.ended || st.busy) return;
    st.busy = true;
    let t;
    try {
      t = await api(`/api/tasks/${encodeURIComponent(id)}`);
    } catch (e) {
      if (stale(gen)) return;
      if (e && e.status === 404) stop();
      status.hidden = false;
      setHTMLOnce(status, errBox('无法刷新任务进度', e, st.ended ? {} : { hint: '正在自动重试' }));
      if (st.ended && !st.built) body.innerHTML = `<a class="btn" href="#/create">${icon('arrowLeft')}返回新建服务器</a>`;
      return;
    } finally {
      st.busy = false;
    }
    if (stale(gen)) return;
    status.hidden = true;
    setHTMLOnce(status, '');
    draw(t && typeof t === 'object' ? t : {});
  };

  (async () => {
    try {
      await poll();
    } catch (e) {
      console.error('首次任务渲染失败，转由轮询接管：', e);
    }
    if (!st.ended) startPoll(() => { poll().catch((e) => console.error(e)); }, TASK_POLL_MS, gen);
  })();
}
