// The instance list (#/instances): one card per server, polled every 3 s and redrawn only
// when something visible changed.
const INST_POLL_MS = 3000;

function instHeadHTML() {
  return '<div class="inst-head" hidden>' +
    pageHead('服务器', '', `<a class="btn primary" href="#/create">${icon('plus')}新建服务器</a>`, null, '', 'inst-summary') +
    `<div class="inst-tools row"><div class="search-field">${icon('search')}<input type="search" id="inst-q" ` +
    'placeholder="搜索服务器名称" aria-label="搜索服务器名称" autocomplete="off"></div>' +
    '<select id="inst-sort" aria-label="排序方式"><option value="created">排序：最近创建</option>' +
    '<option value="running">排序：运行中优先</option><option value="name">排序：名称</option></select></div></div>';
}

function instEmptyHTML() {
  return `<div class="empty inst-empty">${THPixel.emptySVG(240)}<h3>还没有服务器</h3>` +
    '<p>选择核心与版本后，Tarnhold 将自动补全服务端文件及匹配的 Java 运行环境。</p>' +
    `<a class="btn primary" href="#/create/new">${icon('plus')}从零创建</a>` +
    '<a class="quiet-link" href="#/create">导入整合包、导入交接包或接管已有服务器 →</a></div>';
}

function instSummary(list) {
  if (!list.length) return '';
  const running = list.filter((s) => s.status === 'running').length;
  const online = list.reduce((n, s) => n + (Number(s.onlineCount) || 0), 0);
  return `共 ${list.length} 台${SEP}运行中 ${running} 台${online > 0 ? `${SEP}在线 ${online} 人` : ''}`;
}

// What the user can see change: state, the uptime's minutes and the online count of
// running servers, a starting server's cell, the search and the sort.
function instSignature(list, q, sort) {
  return JSON.stringify([q, sort, list.map((s) => {
    const up = Number(s.uptimeSec) || 0;
    if (s.status === 'running') return [s.name, s.status, Math.floor(up / 60), s.onlineCount];
    if (s.status === 'starting') return [s.name, s.status, Math.floor(up / 3)];
    return [s.name, s.status];
  })]);
}

function instVisible(list, q, sort) {
  let out = q ? list.filter((s) => String(s.name).toLowerCase().includes(q)) : list.slice();
  if (sort === 'running') out = [...out.filter((s) => s.status === 'running'), ...out.filter((s) => s.status !== 'running')];
  else if (sort === 'name') out.sort((a, b) => String(a.name).localeCompare(String(b.name), 'zh-CN'));
  return out;
}

function renderInstances() {
  const gen = viewGen;
  const main = Main();
  main.innerHTML = `<div class="inst-page">${instHeadHTML()}<div class="task-slot" id="inst-tasks" hidden></div>` +
    `<div id="inst-area">${skeletonCards(4)}</div></div>`;
  const head = $('.inst-head', main);
  const area = $('#inst-area', main);
  const slot = $('#inst-tasks', main);
  const qIn = $('#inst-q', main);
  const sortIn = $('#inst-sort', main);
  const st = { sig: null, first: true, prev: new Map(), seq: 0, shown: 0, drawnHTML: '' };
  const query = () => qIn.value.trim().toLowerCase();
  const setArea = (html) => { if (st.drawnHTML !== html) { area.innerHTML = html; st.drawnHTML = html; } };
  const redraw = () => { st.sig = null; draw(); };

  async function draw() {
    if (stale(gen)) return;
    refreshTaskList(slot, gen);
    const seq = ++st.seq;
    let list;
    try {
      list = await api('/api/instances');
    } catch (e) {
      if (stale(gen) || seq < st.shown) return;
      st.shown = seq;
      st.sig = null;
      st.cards = null;
      setArea(errBox('无法获取服务器列表', e, { hint: '正在自动重试' }));
      return;
    }
    if (stale(gen) || seq < st.shown) return;
    st.shown = seq;
    list = Array.isArray(list) ? list : [];
    $('#inst-summary', main).textContent = instSummary(list);
    if (!list.length) {
      head.hidden = true;
      st.sig = 'empty';
      st.cards = null;
      st.first = false;
      setArea(instEmptyHTML());
      st.prev = new Map();
      return;
    }
    head.hidden = false;
    const q = query();
    const sig = instSignature(list, q, sortIn.value);
    if (sig === st.sig) return;
    st.sig = sig;
    const shown = instVisible(list, q, sortIn.value);
    if (st.first) {
      st.first = false;
      if (!reducedMotion() && area.querySelector('.sk-cards')) {
        area.firstElementChild.classList.add('fade-out');
        await new Promise((r) => setTimeout(r, MOTION.short - 40));
        if (stale(gen) || seq < st.shown) return;
      }
      drawCards(shown, list, true);
    } else {
      drawCards(shown, list, false);
    }
  }

  // Keeps the cards that did not change, replaces the others, and orders them.
  function drawCards(shown, list, entering) {
    const byName = new Map(list.map((s) => [s.name, s]));
    if (!shown.length) {
      st.cards = null;
      setArea(`<div class="empty-search">没有名称包含「${esc(query())}」的服务器</div>`);
    } else {
      if (!st.cards) {
        st.drawnHTML = '';
        area.innerHTML = '<div class="cards inst-cards"></div>';
        st.cards = new Map();
      }
      const box = area.firstElementChild;
      const next = new Map();
      shown.forEach((s, i) => {
        const key = instCardHTML(s) + '\u0000' + String(s.motd ?? '');
        let card = st.cards.get(s.name);
        if (!card || card.thKey !== key) {
          const old = card;
          card = instCardElement(s);
          card.thKey = key;
          if (old) old.replaceWith(card);
          const prev = st.prev.get(s.name);
          if (prev && prev.status !== s.status) animateCardChange(card, prev, s);
        }
        if (entering) card.style.setProperty('--i', i);
        next.set(s.name, card);
      });
      for (const [name, card] of st.cards) if (!next.has(name)) card.remove();
      shown.forEach((s, i) => { const card = next.get(s.name); if (box.children[i] !== card) box.insertBefore(card, box.children[i] || null); });
      st.cards = next;
      // The staggered entry plays once; its class goes when it ended, so that moving a
      // card later does not replay it.
      if (entering) for (const card of next.values()) playClass(card, 'item-enter');
    }
    st.prev = byName;
  }

  area.addEventListener('click', async (e) => {
    const card = e.target.closest('.inst-card');
    if (!card) return;
    const info = st.prev.get(card.dataset.name);
    const btn = e.target.closest('button');
    if (btn && info) {
      if (btn.classList.contains('ic-more')) { instMenu(btn, info, redraw); return; }
      const start = btn.classList.contains('ic-start');
      if (!start && !btn.classList.contains('ic-stop')) return;
      btn.disabled = true;
      await (start ? startInstance(info.name) : stopInstance(info.name));
      if (!stale(gen)) redraw();
      return;
    }
    if (e.target.closest('a, input, select, label, button')) return;
    location.hash = instHref(card.dataset.name);
  });
  qIn.addEventListener('input', draw);
  sortIn.addEventListener('change', draw);
  draw();
  startPoll(draw, INST_POLL_MS, gen);
}
