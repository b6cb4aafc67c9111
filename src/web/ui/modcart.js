// The mod cart panel: Modrinth projects and local jars collected for one server (its tab
// "待装清单") or for the server the create wizard is about to make (the draft cart), then
// installed together. One panel per view; answers that arrive after the view changed, or
// after a newer request of the same kind, are dropped (request numbers).
const THModCart = (() => {
  let draftSeen = null;

  const gone = (P) => stale(P.gen) || !P.root.isConnected;
  const el = (P, sel) => P.root.querySelector(sel);

  function target(P) {
    const t = {};
    if (P.inst) t.inst = P.inst;
    if (P.core) t.core = P.core;
    if (P.mc) t.mc = P.mc;
    return t;
  }
  function query(P, extra) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries({ ...extra, ...target(P) })) if (v !== '' && v !== undefined) q.set(k, String(v));
    const s = q.toString();
    return s ? `?${s}` : '';
  }
  const post = (path, body) => api(path, { method: 'POST', body });

  function applyCart(P, data) {
    const d = data && typeof data === 'object' ? data : {};
    P.cart = cartArr(d.items).filter((it) => typeof it === 'object');
    P.local = cartArr(d.local).filter((f) => typeof f === 'object');
  }

  // --- results ---
  function paintHits(P) {
    if (gone(P)) return;
    el(P, '.mc-title').textContent = cartListTitle(P);
    const list = el(P, '.mc-hits');
    const more = el(P, '.mc-more');
    if (P.hitState === 'loading') { list.innerHTML = skeletonRows(5); more.innerHTML = ''; return; }
    if (P.hitState === 'error') {
      list.innerHTML = errBox(`${P.noun}列表没有加载出来`, P.hitErr, {
        hint: cartListErrHint(P), actions: `<button class="btn sm mc-retry" type="button">${icon('refresh')}重试</button>` });
      more.innerHTML = '';
      return;
    }
    list.innerHTML = P.hits.map((h) => cartHitHTML(P, h)).join('');
    for (const img of list.querySelectorAll('img.mc-icon')) img.addEventListener('error', () => img.replaceWith(cartGlyph()), { once: true });
    const moreErr = P.moreErr ? errBox('后面的没有加载出来', P.moreErr) : '';
    more.innerHTML = P.more
      ? `${moreErr}<div class="mc-more-row"><button class="btn mc-load-more" type="button">加载更多</button>` +
        `<span class="hint">已列出 ${P.hits.length} 个</span></div>`
      : `<p class="mc-end hint">${esc(cartEndLine(P))}</p>`;
  }
  function cartGlyph() {
    const s = document.createElement('span');
    s.className = 'mc-icon mc-noicon';
    s.innerHTML = icon('package');
    return s;
  }

  async function loadHits(P, more) {
    const mine = ++P.seq.search;
    if (more) {
      const b = el(P, '.mc-load-more');
      if (b) { b.disabled = true; b.textContent = '加载中…'; }
    } else {
      P.hits = []; P.nextOffset = 0; P.more = false; P.hitState = 'loading'; P.moreErr = null;
      paintHits(P);
    }
    let got;
    try {
      got = await api(`/api/modcart/search${query(P, { q: P.query, category: P.cat, offset: more ? P.nextOffset : '' })}`);
    } catch (e) {
      if (mine !== P.seq.search || gone(P)) return;
      if (more) P.moreErr = e; else { P.hitState = 'error'; P.hitErr = e; }
      paintHits(P);
      return;
    }
    if (mine !== P.seq.search || gone(P)) return;
    const hits = cartArr(got && got.hits).filter((h) => typeof h === 'object');
    const off = got && Number.isFinite(got.offset) ? got.offset : (more ? P.nextOffset : 0);
    if (more) {
      const seen = new Set(P.hits.map((h) => h.project_id));
      for (const h of hits) if (!seen.has(h.project_id)) { seen.add(h.project_id); P.hits.push(h); }
    } else {
      P.hits = hits;
    }
    P.nextOffset = off + CART_PAGE;
    P.more = !!(got && got.more);
    P.hitState = 'ok';
    P.moreErr = null;
    paintHits(P);
  }

  function startSearch(P, cat) {
    P.query = el(P, '.mc-q').value.trim();
    P.cat = cat;
    for (const c of P.root.querySelectorAll('.mc-chip')) c.setAttribute('aria-pressed', String(c.dataset.cat === cat));
    loadHits(P, false);
  }

  // --- cart ---
  function paintCart(P) {
    if (gone(P)) return;
    const n = P.cart.length + P.local.length;
    el(P, '.mc-cart').innerHTML = cartRowsHTML(P);
    el(P, '.mc-count').textContent = `共 ${n} 项`;
    el(P, '.mc-actions').hidden = n === 0;
    const inst = el(P, '.mc-install');
    if (inst) {
      inst.querySelector('span').textContent = `全部安装（${n}）`;
      inst.disabled = P.installing || P.uploading;
    }
    el(P, '.mc-pick').disabled = P.uploading;
    if (P.hitState === 'ok') paintHits(P);
    if (P.dep) el(P, '.mc-deps').innerHTML = cartDepsHTML(P);
    if (P.draft) draftSeen = { expect: P.cart.map((it) => it.projectId), expectLocal: P.local.map((f) => f.sha1) };
  }

  async function readCart(P) {
    const mine = ++P.seq.cart;
    try {
      const got = await api(`/api/modcart${query(P, {})}`);
      if (mine !== P.seq.cart || gone(P)) return;
      applyCart(P, got);
      paintCart(P);
    } catch (e) {
      if (mine !== P.seq.cart || gone(P)) return;
      el(P, '.mc-cart').innerHTML = errBox('待装清单没有读出来', e);
    }
  }

  async function addProjects(P, ids, buttons, one) {
    P.seq.cart++;
    for (const b of buttons) { b.disabled = true; b.innerHTML = `${icon('spinner', 'spin')}加入中…`; }
    let got;
    try {
      got = await post('/api/modcart', { ...target(P), projectIds: ids });
    } catch (e) {
      if (gone(P)) return;
      toastErr('无法加入清单', e);
      paintCart(P);
      if (P.dep) el(P, '.mc-deps').innerHTML = cartDepsHTML(P);
      return;
    }
    if (gone(P)) return;
    applyCart(P, got);
    paintCart(P);
    const skipped = cartArr(got && got.skipped);
    if (skipped.length) {
      toast(skipped.map((s) => `${s.title || s.projectId}：${s.reason}`).join('；'), true);
    } else {
      toast(ids.length === 1 ? `已加入清单：${one}` : `已加入清单：${ids.length} 项前置`);
    }
    return true;
  }

  async function removeOne(P, btn, path, body, local) {
    P.seq.cart++;
    btn.disabled = true;
    try {
      const got = await post(path, { ...target(P), ...body });
      if (gone(P)) return;
      applyCart(P, got);
      paintCart(P);
      if (local && P.dep) runCheck(P);
    } catch (e) {
      if (gone(P)) return;
      toastErr('无法从清单里移除', e);
      btn.disabled = false;
    }
  }

  // --- dependency check ---
  async function runCheck(P) {
    const mine = ++P.seq.dep;
    const btn = el(P, '.mc-check');
    btn.disabled = true;
    el(P, '.mc-deps').innerHTML = `<p class="hint mc-checking">${icon('spinner', 'spin')}检查中…</p>`;
    try {
      const got = await api(`/api/modcart/deps${query(P, {})}`);
      if (mine !== P.seq.dep || gone(P)) return;
      P.dep = got && typeof got === 'object' ? got : {};
      paintCart(P);
    } catch (e) {
      if (mine !== P.seq.dep || gone(P)) return;
      P.dep = null;
      el(P, '.mc-deps').innerHTML = errBox('前置没有查出来', e, { hint: '检查网络或代理设置后，再点「检查前置」。' });
    } finally {
      if (mine === P.seq.dep && !gone(P)) btn.disabled = false;
    }
  }

  // --- uploads ---
  function setBusy(P, busy) {
    P.uploading = busy;
    paintCart(P);
    if (typeof P.onBusy === 'function') P.onBusy(busy);
  }

  async function sendFile(P, file, signal) {
    const form = new FormData();
    form.append('file', file, file.name);
    for (const [k, v] of Object.entries(target(P))) form.append(k, v);
    const res = await fetch('/api/modcart/local', { method: 'POST', headers: { 'X-Token': TOKEN() }, body: form, signal });
    let reply;
    try { reply = await res.json(); } catch (e) { reply = undefined; }
    if (!reply || typeof reply !== 'object' || Array.isArray(reply)) throw new Error(`服务异常 (HTTP ${res.status})`);
    const reason = typeof reply.error === 'string' && reply.error ? reply.error : '';
    if (res.status === 401) { showLogin(); throw new Error(reason || '需要登录'); }
    if (reply.ok !== true) throw new Error(reason || '添加失败');
    return reply.data;
  }

  async function addFiles(P, files) {
    const list = Array.from(files || []);
    if (P.uploading || !list.length || gone(P)) return;
    setBusy(P, true);
    const ctl = new AbortController();
    const watch = setInterval(() => { if (gone(P)) ctl.abort(); }, 150);
    const failed = [];
    let added = 0;
    let dup = 0;
    const state = el(P, '.mc-upload');
    try {
      for (let i = 0; i < list.length; i++) {
        if (gone(P)) return;
        const f = list[i];
        state.innerHTML = `<p class="hint">${icon('spinner', 'spin')}${esc(`正在添加 ${i + 1} / ${list.length}：${f.name}`)}</p>`;
        if (!/\.jar$/i.test(f.name)) { failed.push([f.name, '不是 .jar 文件。模组和插件都是 .jar 文件，压缩包要先解压。']); continue; }
        if (f.size > CART_FILE_LIMIT) {
          failed.push([f.name, `${fmtBytes(f.size)}，超过了 256 MB 的上限。可以等服务器建好以后，自己把它拷进服务器的文件夹。`]);
          continue;
        }
        try {
          const got = await sendFile(P, f, ctl.signal);
          if (gone(P)) return;
          P.seq.cart++;
          applyCart(P, got);
          paintCart(P);
          if (got && got.duplicate) dup++; else added++;
        } catch (e) {
          if (gone(P)) return;
          failed.push([f.name, e && e.message ? e.message : String(e)]);
        }
      }
    } finally {
      clearInterval(watch);
      if (!gone(P)) setBusy(P, false);
    }
    const parts = [];
    if (added) parts.push(`已添加 ${added} 个文件`);
    if (dup) parts.push(`${dup} 个已经在清单里了，没有重复添加`);
    let html = parts.length ? `<p class="mc-up-done">${esc(`${parts.join('；')}。`)}</p>` : '';
    if (failed.length) {
      html += `<div class="warn-card mc-up-fail"><b>${esc(`有 ${failed.length} 个文件没有加进清单：`)}</b><ul>` +
        failed.map(([n, why]) => `<li><span class="mono">${esc(n)}</span>：${esc(why)}</li>`).join('') +
        '</ul><button class="btn sm mc-up-ok" type="button">知道了</button></div>';
    }
    state.innerHTML = html;
    if (added || dup) runCheck(P);
  }

  function wireDrop(P) {
    let depth = 0;
    const side = el(P, '.mc-side');
    const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    const over = (on) => side.classList.toggle('mc-drop', on);
    P.root.addEventListener('dragenter', (e) => { if (!hasFiles(e)) return; e.preventDefault(); depth++; over(true); });
    P.root.addEventListener('dragover', (e) => { if (!hasFiles(e)) return; e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; });
    P.root.addEventListener('dragleave', (e) => { if (!hasFiles(e)) return; depth = Math.max(0, depth - 1); if (!depth) over(false); });
    P.root.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      over(false);
      addFiles(P, e.dataTransfer.files);
    });
  }

  // --- clear and install ---
  async function clearCart(P, btn) {
    btn.disabled = true;
    try {
      await post('/api/modcart/clear', target(P));
    } catch (e) {
      if (!gone(P)) { toastErr('无法清空清单', e); btn.disabled = false; }
      return;
    }
    if (gone(P)) return;
    btn.disabled = false;
    P.dep = null;
    el(P, '.mc-deps').innerHTML = '';
    readCart(P);
  }

  async function install(P) {
    if (P.installing || P.uploading) return;
    const missing = cartMissing(P);
    if (missing.length) {
      const names = missing.map((d) => cartProjOf(d).title || cartProjOf(d).projectId).join('、');
      const ok = await confirmModal({ title: `另外会自动装上 ${missing.length} 项必装前置`,
        body: `<p>${esc(`清单里的东西要用到：${names}。安装时会一起装上。`)}</p>`, okText: '一起安装', cancelText: '先不装' });
      if (!ok || gone(P)) return;
    }
    const n = P.cart.length + P.local.length;
    P.installing = true;
    paintCart(P);
    let got;
    try {
      got = await post(`/api/instances/${encodeURIComponent(P.inst)}/modcart/install`,
        { withDeps: true, expect: P.cart.map((it) => it.projectId), expectLocal: P.local.map((f) => f.sha1) });
    } catch (e) {
      if (gone(P)) return;
      toastErr('无法开始安装', e);
      P.installing = false;
      P.dep = null;
      el(P, '.mc-deps').innerHTML = '';
      paintCart(P);
      readCart(P);
      return;
    }
    if (gone(P)) return;
    toast(`已开始安装清单里的 ${n} 项${P.status !== 'stopped' ? '。服务器正在运行，装完要重启才生效' : ''}`);
    location.hash = `#/task/${encodeURIComponent(String(got && got.taskId !== undefined ? got.taskId : ''))}`;
  }

  function wire(P) {
    const q = el(P, '.mc-q');
    q.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      startSearch(P, P.cat);
    });
    el(P, '.mc-go').addEventListener('click', () => startSearch(P, P.cat));
    el(P, '.mc-chips').addEventListener('click', (e) => {
      const chip = e.target.closest('.mc-chip');
      if (chip && chip.dataset.cat !== P.cat) startSearch(P, chip.dataset.cat);
    });
    const file = el(P, '.mc-file');
    el(P, '.mc-pick').addEventListener('click', () => { if (!P.uploading) file.click(); });
    file.addEventListener('change', () => { const fs = Array.from(file.files || []); file.value = ''; addFiles(P, fs); });
    wireDrop(P);
    P.root.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b || b.disabled || gone(P)) return;
      const cls = b.classList;
      if (cls.contains('mc-retry')) loadHits(P, false);
      else if (cls.contains('mc-load-more')) loadHits(P, true);
      else if (cls.contains('mc-add') || cls.contains('mc-add-opt')) {
        const id = b.dataset.id;
        const hit = P.hits.find((h) => h.project_id === id);
        const opt = cartArr(P.dep && P.dep.optional).map(cartProjOf).find((p) => p.projectId === id);
        addProjects(P, [id], [b], (hit && hit.title) || (opt && opt.title) || id);
      } else if (cls.contains('mc-add-ticked')) {
        const boxes = Array.from(P.root.querySelectorAll('.mc-dep-row input[type="checkbox"]:checked'));
        if (!boxes.length) { toast('先勾上要补的前置', true); return; }
        const ids = boxes.map((x) => x.dataset.id);
        const first = cartProjOf(cartMissing(P).find((d) => cartProjOf(d).projectId === ids[0]));
        addProjects(P, ids, [b], first.title || ids[0]).then((ok) => { if (ok) runCheck(P); });
      } else if (cls.contains('mc-rm')) {
        removeOne(P, b, '/api/modcart/remove', { projectId: b.closest('.mc-item').dataset.id }, false);
      } else if (cls.contains('mc-rm-local')) {
        removeOne(P, b, '/api/modcart/local/remove', { sha1: b.closest('.mc-item').dataset.sha1 }, true);
      } else if (cls.contains('mc-check')) runCheck(P);
      else if (cls.contains('mc-clear')) clearCart(P, b);
      else if (cls.contains('mc-install')) install(P);
      else if (cls.contains('mc-up-ok')) b.closest('.mc-up-fail').remove();
    });
  }

  function panel(box, { inst = '', core = '', mc = '', status = '', onBusy = null }, gen) {
    const P = {
      root: box, gen, inst: String(inst || ''), core: String(core || ''), mc: String(mc || ''), status,
      onBusy, draft: !inst, noun: cartNoun(core), cart: [], local: [], dep: null,
      installing: false, uploading: false, query: '', cat: '', hits: [], nextOffset: 0, more: false,
      hitState: 'loading', hitErr: null, moreErr: null, seq: { cart: 0, dep: 0, search: 0 },
    };
    box.insertAdjacentHTML('beforeend', cartPanelHTML(P));
    P.root = box.lastElementChild;
    wire(P);
    readCart(P);
    loadHits(P, false);
    return P;
  }

  async function installedNote(slot, name, gen) {
    let got;
    try { got = await api(`/api/instances/${encodeURIComponent(name)}/mods/deps`); } catch (e) { return; }
    if (stale(gen) || !slot.isConnected || !got || !(Number(got.count) > 0)) return;
    const lines = cartArr(got.missing).map((m) => `${m.id}（${m.requiredBy} 需要）`);
    slot.innerHTML = cartWarnList(`已装的模组里缺 ${got.count} 项前置`, lines,
      '缺了前置的模组可能让服务器起不来。可以在下面搜到它们，加进清单一起装。');
  }

  return {
    applies: (inst) => !!inst && typeof inst === 'object' && !!inst.core && inst.core !== 'vanilla',
    nounOf: cartNoun,
    draftSeen: () => (draftSeen ? { expect: draftSeen.expect.slice(), expectLocal: draftSeen.expectLocal.slice() } : null),
    render(body, inst, gen) {
      body.innerHTML = '<div class="mc-tab"><div class="mc-installed"></div></div>';
      const tab = body.firstElementChild;
      installedNote($('.mc-installed', tab), inst.name, gen);
      panel(tab, { inst: inst.name, core: inst.core, mc: inst.mc, status: inst.status }, gen);
    },
    wizardPanel(box, { core, mc, onBusy } = {}, gen) {
      draftSeen = null;
      const noun = cartNoun(core);
      box.innerHTML = `<div class="mc-wiz-wrap"><p class="mc-intro">${esc(`想一开服就带上${noun}，现在就把它们加进待装清单，服务器建好后会自动装上。` +
        '也可以先跳过，以后在这台服务器的「待装清单」标签里再加。')}</p></div>`;
      panel(box.firstElementChild, { core, mc, onBusy }, gen);
    },
  };
})();
