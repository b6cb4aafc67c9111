// The conversation view: the session's event stream, its items and the footer.

const ASST_SUGGEST_INST = ['服务器为什么起不来？', '帮我看看最近的报错', '朋友连不进来怎么办？', '内存设多少合适？'];
const ASST_SUGGEST = ['怎么开一个装模组的服务器？', 'Paper 和 Fabric 有什么区别？', '怎么让朋友连进我的服务器？'];

// Forgets the current session (its stream, its view and the stored id).
function asstForget() {
  if (ASST.es) { ASST.es.close(); ASST.es = null; }
  ASST.sid = '';
  ASST.sess = null;
  ASST.attach = false;
  ASST.retry = '';
  asstStore('');
  asstPaintEntry();
}

function asstConnect(id) {
  if (ASST.es) ASST.es.close();
  const es = new EventSource(`/api/assistant/sessions/${encodeURIComponent(id)}/events?token=${encodeURIComponent(TOKEN())}`);
  ASST.es = es;
  es.onmessage = (m) => {
    if (ASST.es !== es) return;
    let ev;
    try { ev = JSON.parse(m.data); } catch (e) { return; }
    if (ev && typeof ev === 'object') asstEvent(ev);
  };
  es.onerror = () => {
    if (ASST.es !== es || es.readyState !== EventSource.CLOSED) return;
    const shown = ASST.panel && ASST.view === 'chat';
    asstForget();
    if (shown) {
      toast('这个会话已经不在了', true);
      asstShowList();
    }
  };
}

function asstShowSession(id) {
  const p = ASST.panel;
  if (!p) return;
  ASST.view = 'chat';
  if (id !== ASST.sid || !ASST.es) {
    ASST.sid = id;
    ASST.sess = null;
    ASST.attach = false;
    ASST.retry = '';
    asstStore(id);
    asstConnect(id);
  }
  asstHead('AI 助手', '');
  p.querySelector('.as-foot').hidden = false;
  asstBuildFooter();
  if (ASST.sess) asstRenderChat();
  else p.querySelector('.as-body').innerHTML = '<div class="as-loading">加载中…</div>';
}

function asstItemsOf() { return ASST.sess && Array.isArray(ASST.sess.items) ? ASST.sess.items : []; }

function asstEvent(ev) {
  const s = ASST.sess;
  switch (ev.type) {
    case 'session': {
      const v = ev.session && typeof ev.session === 'object' ? ev.session : {};
      if (!Array.isArray(v.items)) v.items = [];
      ASST.sess = v;
      ASST.dirty.clear();
      if (ASST.panel && ASST.view === 'chat') asstRenderChat();
      asstPaintEntry();
      return;
    }
    case 'item': {
      if (!s || !ev.item) return;
      const items = asstItemsOf();
      const at = items.findIndex((x) => x.id === ev.item.id);
      if (at >= 0) items[at] = ev.item; else items.push(ev.item);
      ASST.dirty.delete(ev.item.id);
      ASST.retry = '';
      asstPaintItem(ev.item, at < 0);
      asstPaintFooter();
      return;
    }
    case 'delta': {
      const it = s && asstItemsOf().find((x) => x.id === ev.id);
      if (!it) return;
      it.text = (it.text || '') + String(ev.text ?? '');
      ASST.toolName.delete(ev.id);
      if (ASST.retry) { ASST.retry = ''; asstPaintFooter(); }
      asstSchedule(ev.id);
      return;
    }
    case 'tool_start':
      ASST.toolName.set(ev.id, String(ev.name ?? ''));
      asstSchedule(ev.id);
      return;
    case 'thinking':
      if (ASST.thinking.has(ev.id)) return;
      ASST.thinking.add(ev.id);
      asstSchedule(ev.id);
      return;
    case 'remove': {
      if (!s) return;
      s.items = asstItemsOf().filter((x) => x.id !== ev.id);
      ASST.dirty.delete(ev.id);
      const el = asstItemEl(ev.id);
      if (el) el.remove();
      return;
    }
    case 'retry':
      ASST.retry = `服务商出错，正在重试（第 ${ev.attempt} 次）：${ev.err ?? ''}`;
      asstPaintFooter();
      return;
    case 'state': {
      if (!s) return;
      for (const k of ['busy', 'waiting', 'needReply', 'stale', 'long', 'attach', 'title', 'quota']) if (k in ev) s[k] = ev[k];
      if (!s.busy) ASST.retry = '';
      if (!(Number(s.attach) > 0)) ASST.attach = false;
      asstPaintHead();
      asstPaintFooter();
      const items = asstItemsOf();
      const last = items[items.length - 1];
      if (!s.busy && last && last.kind === 'assistant') asstPaintItem(last, false);
      asstPaintEntry();
      return;
    }
    default:
  }
}

function asstItemEl(id) {
  const p = ASST.panel;
  return p ? p.querySelector(`.as-body [data-iid="${CSS.escape(String(id))}"]`) : null;
}

// At most one repaint per frame, each with the newest copy of its item.
function asstSchedule(id) {
  ASST.dirty.add(id);
  if (ASST.frame) return;
  ASST.frame = requestAnimationFrame(() => {
    ASST.frame = 0;
    const ids = [...ASST.dirty];
    ASST.dirty.clear();
    for (const id2 of ids) {
      const it = asstItemsOf().find((x) => x.id === id2);
      if (it) asstPaintItem(it, false);
    }
  });
}

function asstToolTitle(name) {
  for (const it of asstItemsOf()) for (const t of it.tools || []) if (t.name === name && t.title) return t.title;
  return name;
}

function asstToolRow(item, t) {
  const [ico, label] = asstStatus(t.status);
  return `<details class="as-tool st-${esc(t.status)}" data-tid="${esc(t.id)}" data-keep="tool"><summary>` +
    `${icon(ico, t.status === 'running' ? 'spin' : '')}<span class="as-tool-t">${esc(t.title || t.name)}</span>` +
    `<span class="as-tool-s">${esc(label)}</span></summary><div class="as-args">${asstArgs(t.args) || '<span class="dim">没有参数</span>'}</div>` +
    (t.error ? `<div class="as-err">${esc(t.error)}</div>` : '') +
    (t.status === 'done' ? `<button class="btn sm ghost" type="button" data-sent="${esc(item.id)}" data-tool="${esc(t.id)}">看看交还给 AI 的内容</button>` : '') +
    '</details>';
}

function asstItemHTML(it) {
  const s = ASST.sess || {};
  if (it.kind === 'user') {
    const chips = [];
    if (Number(it.attach) > 0) chips.push(`附上了 ${it.attach} 字的排错资料`);
    if (it.masked) chips.push('隐私信息已替换');
    return `<div class="as-bubble">${esc(it.text)}</div>` +
      (chips.length ? `<div class="as-chips">${chips.map((c) => `<button class="as-chip" type="button" data-sent="${esc(it.id)}">${esc(c)}</button>`).join('')}</div>` : '') +
      (it.withdrawn ? '<div class="as-withdrawn">没得到回复，这句已从对话里撤回 · <button class="as-link" type="button" data-putback="1">放回输入框</button></div>' : '');
  }
  if (it.kind === 'notice') {
    const lv = it.level === 'warn' || it.level === 'error' ? it.level : 'info';
    return `<div class="as-notice ${lv}">${icon(lv === 'info' ? 'info' : 'warn')}<span>${esc(it.text)}</span></div>`;
  }
  let h = it.text ? `<div class="md">${asstMarkdown(it.text)}</div>` : '';
  for (const t of it.tools || []) {
    h += t.proposal ? `<div class="as-cardwrap" data-tid="${esc(t.id)}">${asstCard(t.proposal, t.status)}</div>` : asstToolRow(it, t);
  }
  const items = asstItemsOf();
  const last = items[items.length - 1] === it;
  let typing = '';
  if (ASST.toolName.has(it.id) && s.busy) typing = `正在调用 ${asstToolTitle(ASST.toolName.get(it.id))}…`;
  else if (last && s.busy && !it.text) typing = ASST.thinking.has(it.id) ? '思考中…' : '正在回复…';
  if (typing) h += `<div class="as-typing">${icon('spinner', 'spin')}<span>${esc(typing)}</span></div>`;
  if (it.partial) h += '<div class="as-partial">没说完就停了</div>';
  const usage = asstUsage(it.usage, it.cost);
  if (usage) h += `<div class="as-usage">${esc(usage)}</div>`;
  return h;
}

function asstItemNode(it) {
  const el = document.createElement('div');
  el.className = `as-item k-${it.kind === 'user' || it.kind === 'notice' ? it.kind : 'assistant'}${it.withdrawn ? ' withdrawn' : ''}`;
  el.dataset.iid = it.id;
  el.innerHTML = asstItemHTML(it);
  return el;
}

function asstStuck(body) { return body.scrollHeight - body.scrollTop - body.clientHeight <= 48; }

function asstPaintItem(it, appended) {
  const p = ASST.panel;
  if (!p || ASST.view !== 'chat') return;
  const body = p.querySelector('.as-body');
  const stuck = asstStuck(body);
  const fresh = asstItemNode(it);
  const old = asstItemEl(it.id);
  if (old) asstSwap(old, fresh);
  else {
    const start = body.querySelector('.as-start, .as-loading');
    if (start) start.remove();
    body.appendChild(fresh);
    asstCardPaint(fresh);
    if (appended) playClass(fresh, 'as-enter');
  }
  if (stuck) body.scrollTop = body.scrollHeight;
}

function asstPaintHead() {
  const s = ASST.sess;
  if (!ASST.panel || ASST.view !== 'chat' || !s) return;
  const parts = [s.inst ? `关联：${s.inst}` : '不关联服务器'];
  if (s.origin === 'lan') parts.push(`局域网 · ${s.actor || ''}`);
  if (s.model) parts.push(s.model);
  asstHead(s.title || '新会话', parts.join(' · '));
}

function asstRenderChat() {
  const p = ASST.panel;
  const s = ASST.sess;
  if (!p || !s) return;
  asstPaintHead();
  const body = p.querySelector('.as-body');
  const items = asstItemsOf();
  if (!items.length) {
    const sug = s.inst ? ASST_SUGGEST_INST : ASST_SUGGEST;
    body.innerHTML = '<div class="as-start">' + icon('sparkle') +
      `<h3>${s.inst ? `有什么关于「${esc(s.inst)}」的问题？` : '有什么想问的？'}</h3>` +
      '<p>AI 会先查日志和配置再回答。要改东西时，先给你一张确认卡片，你点了才执行。</p>' +
      `<div class="as-sugs">${sug.map((t) => `<button class="btn sm" type="button" data-suggest="${esc(t)}">${esc(t)}</button>`).join('')}</div></div>`;
  } else {
    const old = new Map([...body.querySelectorAll('[data-iid]')].map((el) => [el.dataset.iid, el]));
    const kept = new Map();
    for (const el of old.values()) for (const [k, v] of asstKeepRead(el)) kept.set(k, v);
    body.replaceChildren(...items.map(asstItemNode));
    asstKeepApply(body, kept);
    body.scrollTop = body.scrollHeight;
  }
  asstPaintFooter();
}
