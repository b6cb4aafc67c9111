// The console tab of the detail page: the live console over the server's event stream,
// its filter, encoding and font size, and the command field with history and completion.
// Console lines come from the server: they go into rows as text only.
const CON_BROKEN_LINE = '[Tarnhold] 控制台连接中断，切换页面可重连';
const CON_PLAYERS_DELAY_MS = 600;
const CON_BLUR_CLOSE_MS = 120;
const CON_HIDDEN_FLUSH_MS = 500;
const CON_ENCODINGS = [['auto', '自动'], ['utf-8', 'UTF-8'], ['gbk', 'GBK']];

function conStoreGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

function conStoreSet(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* storage off: this view only */ }
}

function consoleHTML(inst) {
  const enc = CON_ENCODINGS.some(([v]) => v === inst.consoleEncoding) ? inst.consoleEncoding : 'auto';
  const key = (k) => `<kbd class="key">${k}</kbd>`;
  return '<div class="con-tools">' +
    `<div class="search-field con-filter">${icon('search')}<input type="search" id="con-filter" ` +
    'placeholder="过滤日志（如 ERROR / 玩家名）" aria-label="过滤日志" autocomplete="off"></div>' +
    '<label class="con-auto"><span class="switch"><input type="checkbox" id="con-auto" checked><span></span></span>自动滚动</label>' +
    '<label class="con-enc"><span>编码</span><select id="con-enc">' +
    CON_ENCODINGS.map(([v, label]) => `<option value="${v}"${v === enc ? ' selected' : ''}>${label}</option>`).join('') +
    '</select></label><span class="grow"></span>' +
    '<button class="btn sm" type="button" id="con-fs-dn" title="缩小字号" aria-label="缩小字号">A-</button>' +
    '<button class="btn sm" type="button" id="con-fs-up" title="放大字号" aria-label="放大字号">A+</button>' +
    `<button class="btn sm icon-only" type="button" id="con-copy" title="复制全部" aria-label="复制全部">${icon('copy')}</button>` +
    `<button class="btn sm icon-only" type="button" id="con-export" title="导出为 txt" aria-label="导出为 txt">${icon('download')}</button>` +
    '</div><div class="con-banner" id="con-banner"></div>' +
    '<div class="console" id="con-out" role="log" aria-label="控制台输出" tabindex="0"></div>' +
    '<div class="cmd-row"><div class="cmd-suggest" id="cmd-suggest" role="listbox" aria-label="命令补全" hidden></div>' +
    '<input type="text" id="cmd-in" placeholder="如 op 玩家名 / say 大家好" aria-label="服务器命令" autocomplete="off" ' +
    'spellcheck="false" role="combobox" aria-autocomplete="list" aria-controls="cmd-suggest" aria-expanded="false">' +
    `<button class="btn primary" type="button" id="cmd-send">${icon('arrowRight')}发送</button></div>` +
    `<div class="con-keys"><span>${key('回车')} 发送</span><span>${key('Tab')} 补全</span>` +
    `<span>${key('↑')}${key('↓')} 翻历史</span><span>${key('Esc')} 关掉补全</span>` +
    `<span>在别处按 ${key('T')} 或 ${key('/')} 跳到这里</span></div>`;
}

// Draws the console tab of `inst` into `body` and opens its event stream.
function renderConsoleTab(body, inst, gen) {
  const name = inst.name;
  body.innerHTML = consoleHTML(inst);
  const out = $('#con-out', body);
  const filterIn = $('#con-filter', body);
  const autoIn = $('#con-auto', body);
  const encIn = $('#con-enc', body);
  const cmdIn = $('#cmd-in', body);
  const box = $('#cmd-suggest', body);
  const assist = typeof THAssist !== 'undefined' && THAssist ? THAssist : null;
  const st = {
    pending: [], frame: 0, frameTimer: 0, broken: false, online: [], enc: encIn.value,
    fs: conFontRead(conStoreGet('vst_con_fs')),
    hist: histParse(conStoreGet(`vst_hist_${name}`)), hs: { pos: -1, saved: '' },
    sugg: [], sel: -1, blurTimer: null,
  };

  // Font size; the end stays in view while auto-scroll is on.
  const applyFont = () => { out.style.fontSize = `${st.fs}px`; };
  const stepFont = (dir) => {
    st.fs = conFontStep(st.fs, dir);
    conStoreSet('vst_con_fs', String(st.fs));
    applyFont();
    if (autoIn.checked) out.scrollTop = out.scrollHeight;
  };
  applyFont();
  $('#con-fs-dn', body).addEventListener('click', () => stepFont(-1));
  $('#con-fs-up', body).addEventListener('click', () => stepFont(1));
  // The box itself changes size too (the diagnosis banner, the window): the end stays.
  new ResizeObserver(() => { if (autoIn.checked) out.scrollTop = out.scrollHeight; }).observe(out);

  // Rows. Lines are gathered and added once per frame: a reconnect or a busy server
  // delivers thousands at once, and one layout per line, or thousands of new rows in one
  // frame, would stall the page. How many a frame takes follows what the last frame cost
  // (the rows' layout included), between CON_FRAME_ROWS_MIN and CON_FRAME_ROWS, so that
  // a slow or busy machine gets smaller frames instead of long ones. A flood faster than
  // that is shown with the lines that would scroll out unseen marked as skipped. The rows
  // past the limit go in one step, and the layout is read once, for the scroll.
  const rows = conRows(out);
  let frameRows = CON_FRAME_ROWS;
  // One frame is asked for at a time; the timer stands in for frames a hidden page does
  // not get (a busy page gets its frames well before it fires).
  function schedule() {
    if (st.frame) return;
    st.frame = requestAnimationFrame(flush);
    st.frameTimer = setTimeout(flush, CON_HIDDEN_FLUSH_MS);
  }
  function flush() {
    cancelAnimationFrame(st.frame);
    clearTimeout(st.frameTimer);
    st.frame = 0;
    if (stale(gen) || !st.pending.length) return;
    const began = performance.now();
    const lines = conTakeFrame(st.pending, CON_MAX_ROWS, frameRows).map((e) => (typeof e === 'string' ? e : conGapLine(e.gap)));
    const filter = filterIn.value;
    rows.add(lines, CON_MAX_ROWS, (row, line) => conPaintRow(row, line, filter));
    const end = out.scrollHeight;
    if (autoIn.checked) out.scrollTop = end;
    if (lines.length === frameRows || st.pending.length) frameRows = conFrameRows(frameRows, performance.now() - began);
    if (st.pending.length) schedule();
  }
  function addLine(line) {
    st.pending.push(line);
    // Lines waiting beyond the kept rows would only scroll out: they become a gap now, so
    // that waiting for a frame never holds more than that.
    if (st.pending.length > 2 * CON_MAX_ROWS) conTakeFrame(st.pending, CON_MAX_ROWS, 0);
    schedule();
  }
  filterIn.addEventListener('input', () => {
    const filter = filterIn.value;
    for (const row of rows.rows()) row.hidden = !conLineShown(row.textContent, filter);
  });
  $('#con-copy', body).addEventListener('click', () => copy(rows.text(), '已复制控制台内容'));
  $('#con-export', body).addEventListener('click', () => {
    const url = URL.createObjectURL(new Blob([rows.text()], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `${name}-console.txt`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  });

  // Online names for completion, refreshed 600 ms after a join or leave line.
  async function loadPlayers() {
    let got;
    try { got = await api(instPath(name, '/players')); } catch (e) { return; }
    if (stale(gen)) return;
    st.online = Array.isArray(got && got.online) ? got.online.filter((n) => typeof n === 'string') : [];
  }
  loadPlayers();

  // The stream. A reconnection resends the server's whole buffer, which replaces the rows.
  // Lines come in batches, one per piece the network delivers (core/events.js).
  function takeLine(raw) {
    let line;
    try { line = JSON.parse(raw); } catch (e) { line = raw; }
    if (typeof line !== 'string') line = String(line ?? '');
    addLine(line);
    if (conPlayersChanged(line)) {
      clearTimeout(prTimer);
      prTimer = setTimeout(loadPlayers, CON_PLAYERS_DELAY_MS);
    }
    if (assist && typeof assist.consoleLine === 'function') {
      try { assist.consoleLine(name, line); } catch (e) { console.error(e); }
    }
  }
  const es = followEvents(`${instPath(name, '/console')}?token=${encodeURIComponent(TOKEN())}`, {
    onOpen: () => {
      if (consoleES !== es || !st.broken) return;
      st.broken = false;
      st.pending = [];
      rows.clear();
    },
    onBatch: (datas) => {
      if (consoleES !== es || stale(gen)) return;
      for (const raw of datas) takeLine(raw);
    },
    onError: () => {
      if (consoleES !== es || stale(gen)) return;
      st.broken = true;
      addLine(CON_BROKEN_LINE);
    },
  });
  consoleES = es;

  // Encoding of the server's output, for lines still to come.
  encIn.addEventListener('change', async () => {
    const value = encIn.value;
    try {
      await api(instPath(name, '/settings'), { method: 'PUT', body: { xmxMb: 0, xmsMb: 0, consoleEncoding: value } });
      st.enc = value;
      inst.consoleEncoding = value;
      toast('编码已切换，对之后的新输出生效');
    } catch (e) {
      toastErr('无法切换控制台编码', e);
      if (!stale(gen) && encIn.value === value) encIn.value = st.enc;
    }
  });

  // Completion.
  const listOpen = () => st.sugg.length > 0;
  function drawSuggest() {
    if (!st.sugg.length) {
      box.hidden = true;
      box.replaceChildren();
      cmdIn.setAttribute('aria-expanded', 'false');
      cmdIn.removeAttribute('aria-activedescendant');
      return;
    }
    box.innerHTML = st.sugg.map((s, i) => `<div class="cs-item${i === st.sel ? ' on' : ''}" role="option" id="cs-${i}" ` +
      `data-i="${i}" aria-selected="${i === st.sel}">${esc(s.label)}</div>`).join('');
    box.hidden = false;
    cmdIn.setAttribute('aria-expanded', 'true');
    if (st.sel >= 0) cmdIn.setAttribute('aria-activedescendant', `cs-${st.sel}`);
    else cmdIn.removeAttribute('aria-activedescendant');
  }
  function suggest() {
    st.sugg = cmdSuggestions(cmdIn.value, st.online);
    st.sel = -1;
    drawSuggest();
  }
  function closeSuggest() {
    st.sugg = [];
    st.sel = -1;
    drawSuggest();
  }
  function apply(i) {
    const s = st.sugg[i];
    if (!s) return;
    cmdIn.value = s.insert;
    cmdIn.focus();
    suggest();
  }
  box.addEventListener('mousedown', (e) => {
    const item = e.target.closest('.cs-item');
    if (!item) return;
    e.preventDefault();
    apply(Number(item.dataset.i));
  });
  cmdIn.addEventListener('input', suggest);
  cmdIn.addEventListener('focus', () => clearTimeout(st.blurTimer));
  cmdIn.addEventListener('blur', () => {
    clearTimeout(st.blurTimer);
    st.blurTimer = setTimeout(closeSuggest, CON_BLUR_CLOSE_MS);
  });

  // Sending.
  async function send() {
    const cmd = cmdIn.value.trim();
    if (!cmd) return;
    cmdIn.value = '';
    closeSuggest();
    st.hist = histPush(st.hist, cmd);
    conStoreSet(`vst_hist_${name}`, JSON.stringify(st.hist));
    st.hs = { pos: -1, saved: '' };
    try {
      await api(instPath(name, '/command'), { method: 'POST', body: { cmd } });
    } catch (e) {
      toastErr('无法发送命令', e);
    }
  }
  $('#cmd-send', body).addEventListener('click', send);

  cmdIn.addEventListener('keydown', (e) => {
    // Enter while an input method is composing picks the characters; it sends nothing.
    if (e.isComposing || e.keyCode === 229) return;
    if (listOpen()) {
      const n = st.sugg.length;
      if (e.key === 'Tab') { e.preventDefault(); apply(st.sel >= 0 ? st.sel : 0); return; }
      if (e.key === 'ArrowDown') { e.preventDefault(); st.sel = (st.sel + 1) % n; drawSuggest(); return; }
      if (e.key === 'ArrowUp') { e.preventDefault(); st.sel = st.sel <= 0 ? n - 1 : st.sel - 1; drawSuggest(); return; }
      if (e.key === 'Escape') { e.preventDefault(); closeSuggest(); return; }
      if (e.key === 'Enter' && st.sel >= 0) { e.preventDefault(); apply(st.sel); return; }
    }
    if (e.key === 'Enter') { e.preventDefault(); send(); return; }
    const step = e.key === 'ArrowUp' ? histBack(st.hs, st.hist, cmdIn.value)
      : e.key === 'ArrowDown' ? histForward(st.hs, st.hist) : null;
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') e.preventDefault();
    if (!step) return;
    st.hs = { pos: step.pos, saved: step.saved };
    cmdIn.value = step.text;
    cmdIn.setSelectionRange(step.text.length, step.text.length);
  });

  // The console gives up the height the diagnosis banner takes (with its margin), so that
  // the command row stays in view.
  const banner = $('#con-banner', body);
  new ResizeObserver(([entry]) => {
    const h = entry.borderBoxSize && entry.borderBoxSize[0] ? entry.borderBoxSize[0].blockSize : entry.contentRect.height;
    body.style.setProperty('--con-banner-h', h > 0 ? `${Math.ceil(h) + 10}px` : '0px');
  }).observe(banner);
  if (assist && typeof assist.banner === 'function') {
    try { assist.banner(banner, name, gen); } catch (e) { console.error(e); }
  }
}
