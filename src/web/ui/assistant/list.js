// The session list, the new-session menu and clearing.

let asstListSeq = 0;

async function asstShowList() {
  const p = ASST.panel;
  if (!p) return;
  ASST.view = 'list';
  asstHead('会话记录', '本机最多保存最近 20 个会话');
  p.querySelector('.as-foot').hidden = true;
  const body = p.querySelector('.as-body');
  body.innerHTML = '<div class="as-loading">加载中…</div>';
  const seq = ++asstListSeq;
  let rows;
  try {
    rows = await api('/api/assistant/sessions');
  } catch (e) {
    if (seq === asstListSeq && ASST.view === 'list') body.innerHTML = errBox('无法读取会话记录', e);
    return;
  }
  if (seq !== asstListSeq || ASST.view !== 'list' || !ASST.panel) return;
  rows = Array.isArray(rows) ? rows : [];
  if (!rows.length) {
    body.innerHTML = `<div class="as-start">${icon('sparkle')}<h3>还没有会话</h3>` +
      '<p>问问服务器为什么起不来、怎么让朋友连进来，或者让 AI 帮你改配置。</p>' +
      '<button class="btn primary" type="button" data-act="start">开始新会话</button></div>';
    body.querySelector('[data-act="start"]').addEventListener('click', (e) => asstNewMenu(e.currentTarget));
    return;
  }
  body.innerHTML = '<div class="as-list">' + rows.map((r) => {
    const meta = [r.inst, asstWhen(r.updated)].filter(Boolean);
    if (r.origin === 'lan') meta.push(`局域网 · ${r.actor || ''}`);
    const tag = r.waiting ? '<span class="tag warn">待确认</span>' : r.busy ? '<span class="tag">回复中</span>' : '';
    return `<div class="as-row${r.id === ASST.sid ? ' cur' : ''}" data-sid="${esc(r.id)}">` +
      `<button class="as-row-main" type="button"><span class="as-row-t">${esc(r.title || '新会话')}</span>` +
      `<span class="as-row-m">${esc(meta.join(SEP))}</span></button>${tag}` +
      `<button class="btn ghost icon-only" type="button" data-act="del" title="删除" aria-label="删除会话「${esc(r.title || '新会话')}」">${icon('trash')}</button></div>`;
  }).join('') + '</div><div class="as-list-foot"><span class="dim">删掉的会话找不回来</span>' +
    '<button class="btn sm danger" type="button" data-act="clear">清空全部</button></div>';
  body.querySelector('[data-act="clear"]').addEventListener('click', () => asstClearAll());
  for (const row of body.querySelectorAll('.as-row')) {
    const id = row.dataset.sid;
    const title = row.querySelector('.as-row-t').textContent;
    row.querySelector('.as-row-main').addEventListener('click', () => asstShowSession(id));
    row.querySelector('[data-act="del"]').addEventListener('click', async () => {
      const ok = await confirmModal({
        title: `删除会话「${title}」？`, body: '删掉之后找不回来。还没处理的确认卡片一起作废。',
        okText: '删除', danger: true, icon: 'trash',
      });
      if (!ok) return;
      try {
        await api(`/api/assistant/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
        if (id === ASST.sid) asstForget();
        if (ASST.view === 'list') asstShowList();
      } catch (e) { toastErr('无法删除会话', e); }
    });
  }
}

// Creates a session tied to `inst` ('' for none); resolves to its view or null.
async function asstCreate(inst) {
  try {
    return await api('/api/assistant/sessions', { method: 'POST', body: { inst } });
  } catch (e) {
    toastErr('无法开始新会话', e);
    return null;
  }
}

async function asstNewMenu(anchor) {
  let names = [];
  try {
    const list = await api('/api/instances');
    names = (Array.isArray(list) ? list : []).map((x) => (x && typeof x === 'object' ? x.name : x)).filter((n) => typeof n === 'string' && n);
  } catch (e) { names = []; }
  if (!anchor.isConnected) return;
  const start = async (inst) => {
    const v = await asstCreate(inst);
    if (v && v.id && ASST.panel) asstShowSession(v.id);
  };
  const current = asstCurrentInst();
  const ordered = names.includes(current) ? [current, ...names.filter((n) => n !== current)] : names;
  dropMenu(anchor, [{ header: '新会话关联哪台服务器' },
    ...ordered.map((n) => ({ label: n === current ? `${n}（当前）` : n, icon: 'server', onClick: () => start(n) })),
    ...(ordered.length ? [{ sep: true }] : []), { label: '不关联服务器', icon: 'sparkle', onClick: () => start('') }]);
}

// The server of the detail page shown now ("#/inst/<name>" or "#/inst/<name>/<tab>"), or ''.
function asstCurrentInst() {
  const { view, arg } = parseRoute(location.hash);
  return view === 'inst' ? arg.split('/')[0] : '';
}

async function asstClearAll() {
  const local = !ASST.st || ASST.st.local !== false;
  const ok = await confirmModal({
    title: '清空全部会话？',
    body: esc(local ? '会删掉这台电脑上保存的全部助手会话（包括局域网设备开的），删掉之后找不回来。' : '会删掉局域网设备开的全部会话，删掉之后找不回来。'),
    okText: '清空', danger: true, icon: 'trash',
  });
  if (!ok) return false;
  try {
    const r = await api('/api/assistant/sessions', { method: 'DELETE' });
    asstForget();
    const n = r && Number(r.deleted) > 0 ? Number(r.deleted) : 0;
    toast(n ? `已清空 ${n} 个会话` : '没有要清空的会话');
    if (ASST.panel && ASST.view !== 'gate') asstShowList();
    return true;
  } catch (e) {
    toastErr('无法清空会话', e);
    return false;
  }
}
