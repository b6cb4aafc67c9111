// The MCP interface in the page: its group "MCP 接口" in the AI settings page, and the
// watch on proposals of outside AI tools, which it announces and hands to the assistant
// panel (THAssist) to show as cards. Outside tools' names and titles are text here.
// The token is copied only on an explicit click; previews show a placeholder instead.

const MCP_TOKEN_HOLE = '<令牌，复制时自动带上>';
const MCP_CLIENT_POLL_MS = 3000;

const MCP = {
  st: null,            // the last status view of GET /api/mcp, or null
  es: null,            // the open event stream of the waiting list
  pending: [],         // the waiting proposals as the stream last delivered them
  seen: new Set(),     // ids already announced on this page load
  first: true,         // until the first list since start was handled
  clientsTimer: 0,     // the client-list poll
};

// Asks the assistant panel to repaint its outside-AI cards and badge.
function mcpExt() {
  const a = window.THAssist;
  if (a && typeof a.ext === 'function') callIfDefined(() => a.ext());
}

function mcpOpenPanel() {
  const a = window.THAssist;
  if (a && typeof a.open === 'function') callIfDefined(() => a.open());
}

// A notice about outside AI's proposals; a click opens the assistant panel.
function mcpNotice(text) {
  const el = toast(text);
  el.classList.add('ext');
  el.title = '打开 AI 助手确认';
  const tile = el.querySelector('.t-ico');
  if (tile) tile.innerHTML = icon('plug');
  el.onclick = () => {
    el.closeToast();
    mcpOpenPanel();
  };
  return el;
}

// A new waiting list from the stream (or the empty list when the stream is not wanted).
function mcpTake(items) {
  const list = (Array.isArray(items) ? items : []).filter((x) => x && typeof x === 'object');
  const fresh = list.filter((x) => !MCP.seen.has(String(x.id)));
  for (const x of list) MCP.seen.add(String(x.id));
  MCP.pending = list;
  if (fresh.length) {
    if (MCP.first && fresh.length > 1) {
      mcpNotice(`外部 AI 有 ${fresh.length} 个操作等你确认：在右上角「AI 助手」里处理`);
    } else {
      for (const x of fresh) {
        mcpNotice(`外部 AI「${String(x.actor ?? '')}」请求：${String(x.title ?? '')}。点这里打开「AI 助手」确认`);
      }
    }
  }
  MCP.first = false;
  mcpExt();
}

// Opens or closes the event stream as the last status wants it.
function mcpStream() {
  const want = !!(MCP.st && MCP.st.local && MCP.st.enabled);
  if (!want) {
    if (MCP.es) MCP.es.close();
    MCP.es = null;
    if (MCP.pending.length) mcpTake([]);
    return;
  }
  if (MCP.es) return;
  const es = new EventSource(`/api/mcp/events?token=${encodeURIComponent(TOKEN())}`);
  MCP.es = es;
  es.onmessage = (ev) => {
    if (MCP.es !== es) return;
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || msg.type !== 'pending') return;
    mcpTake(msg.items);
  };
  // Refused for good (the interface was switched off): the next status read reopens it.
  es.onerror = () => {
    if (es.readyState === EventSource.CLOSED && MCP.es === es) MCP.es = null;
  };
}

async function mcpRefresh() {
  try {
    MCP.st = await api('/api/mcp');
  } catch (e) {
    MCP.st = null;
  }
  mcpStream();
  return MCP.st;
}

function mcpDrop(id) {
  MCP.pending = MCP.pending.filter((x) => String(x.id) !== String(id));
  mcpExt();
}

// "刚刚", "5 分钟前", "14:03" today, "03-09 14:03" before; "" for an unreadable time.
function mcpWhen(t, now = new Date()) {
  const d = new Date(t);
  if (t === undefined || t === null || t === '' || Number.isNaN(d.getTime())) return '';
  const ago = now.getTime() - d.getTime();
  if (ago < 60000) return '刚刚';
  if (ago < 3600000) return `${Math.floor(ago / 60000)} 分钟前`;
  const two = (n) => String(n).padStart(2, '0');
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}

// The menu label of a snippet: its name tagged with its transport unless already tagged.
function mcpSnippetLabel(s) {
  const name = String(s.name ?? '');
  const tag = s.transport === 'stdio' ? '（stdio）' : '（HTTP）';
  return name.toLowerCase().endsWith(tag.toLowerCase()) ? name : name + tag;
}

// The snippet's text as previews show it: the token replaced by the placeholder.
function mcpMask(text, token) {
  const t = String(text ?? '');
  return token ? t.split(String(token)).join(MCP_TOKEN_HOLE) : t;
}

function mcpClientsHTML(v) {
  const list = v && Array.isArray(v.clients) ? v.clients : [];
  if (!list.length) {
    return group([riRow({ ico: 'clock', title: '还没有 AI 工具连过',
      sub: esc('配置好以后，在那个 AI 工具里问一句「Tarnhold 里有哪些服务器」试试') })], { ico: true });
  }
  return group(list.map((c) => {
    const name = String(c.title || c.name || '');
    const parts = [c.transport === 'stdio' ? 'stdio' : 'HTTP', c.protocol ? `协议 ${c.protocol}` : '',
      c.calls ? `调用了 ${c.calls} 次工具` : '', mcpWhen(c.last)].filter(Boolean);
    return riRow({
      ico: c.transport === 'stdio' ? 'monitor' : 'globe',
      titleHTML: esc(name) + (c.version ? ` <span class="tag neutral">${esc(c.version)}</span>` : ''),
      sub: esc(parts.join(' · ')),
    });
  }), { ico: true });
}

function mcpHeadHTML() {
  return settingsHead('MCP 接口', esc('让这台电脑上的其他 AI 工具（Claude Desktop、Cherry Studio、Cursor、VS Code）通过 MCP 使用 Tarnhold：' +
    '查服务器、日志和配置可以直接查；要改动时，Tarnhold 里会出现确认卡片，点了才执行。默认关闭，只接受本机连接。'));
}

function mcpGroupHTML(v) {
  const ro = !v.local;
  const on = !!v.enabled;
  const rows = [riRow({
    ico: 'plug', title: '开启 MCP 接口',
    sub: esc(on ? `已开启。外部 AI 能用 ${Number(v.tools) || 0} 个工具。写操作和危险操作要你在这里点了才执行。`
      : '关掉的时候，外部 AI 连不上 Tarnhold。打开的时候，会生成一个访问令牌。'),
    right: `<label class="switch"><input type="checkbox" id="mcp-on" title="开启 MCP 接口" aria-label="开启 MCP 接口"` +
      `${on ? ' checked' : ''}${ro ? ' disabled' : ''}><span></span></label>`,
  })];
  if (on) {
    rows.push(riRow({
      ico: 'globe', title: '接口地址', key: String(v.url ?? ''),
      sub: v.portChanged
        ? `<span class="mcp-warn">${icon('warn')}${esc(`想用的端口被占用，这次用的是 ${v.port}：HTTP 方式的配置要跟着改，或者改用 stdio 方式`)}</span>`
        : esc(`HTTP 方式连这个地址。stdio 方式（${sysWords().program} -mcp）不受这个端口影响。`),
      right: ro ? '' : '<button class="btn sm" type="button" id="mcp-url" title="复制接口地址" aria-label="复制接口地址">复制</button>',
    }));
    rows.push(riRow({
      ico: 'key', title: '访问令牌',
      sub: v.tokenBroken
        ? `<span class="mcp-warn">${icon('warn')}${esc(`令牌解不开，可能换了电脑或 ${sysWords().account}：请重置`)}</span>`
        : esc('已经生成，加密保存在这台电脑上。复制配置的时候才带上。泄露了就重置。用 HTTP 方式的客户端要换新令牌。stdio 方式不用改。'),
      right: ro ? '' : '<button class="btn sm" type="button" id="mcp-reset">重置令牌</button>',
    }));
    if (!ro) {
      rows.push(riRow({
        ico: 'doc', title: '复制配置', sub: esc('选你用的 AI 工具，复制后按说明粘贴进它的 MCP 配置'),
        right: `<button class="btn sm" type="button" id="mcp-copy">复制配置…${icon('chevronDown')}</button>`,
      }));
    }
  }
  let h = '';
  if (ro) {
    h += '<div class="warn-card mcp-ro"><div class="mcp-ro-title">MCP 接口的设置仅支持在本机修改</div>' +
      '<div class="mcp-ro-note">这里只能查看。令牌和配置只给运行 Tarnhold 的那台电脑。外部 AI 提出的操作，也只能在那台电脑上点确认。</div></div>';
  }
  h += group(rows, { ico: true });
  if (on) {
    h += '<div class="mcp-subh">连过的 AI 工具（本次启动以来）</div>' +
      `<div id="mcp-clients">${mcpClientsHTML(v)}</div>`;
  }
  h += `<p class="hint mcp-hint">发给外部 AI 的内容会先做替换：路径里的${esc(sysWords().account)}名和程序所在的文件夹、局域网 IP、计算机名、Key 会换掉。` +
    '玩家名保留。删除服务器、修改设置不会交给外部 AI。访问令牌只给这台电脑上的程序用，不要发给别人。</p>';
  return h;
}

// The dialog of one snippet: where to paste it and its text with the token masked.
function mcpSnippetDialog(s, token) {
  const name = String(s.name ?? '');
  const m = openModal('<div class="m-title"></div><div class="m-body"><p class="mcp-where"></p>' +
    '<pre class="mcp-pre mono" tabindex="0"></pre></div><div class="m-actions">' +
    '<button class="btn" type="button" data-act="close">关闭</button>' +
    '<button class="btn primary" type="button" data-act="copy">复制这段配置</button></div>', { cls: 'mcp-dialog' });
  m.dialog.querySelector('.m-title').textContent = `${name} 的配置`;
  m.dialog.querySelector('.mcp-where').textContent = String(s.where ?? '');
  m.dialog.querySelector('.mcp-pre').textContent = mcpMask(s.text, token);
  const ok = m.dialog.querySelector('[data-act="copy"]');
  ok.setAttribute('aria-label', `复制这段配置（${name}）`);
  ok.addEventListener('click', () => {
    m.close();
    copy(String(s.text ?? ''), `已复制 ${name} 的配置`);
  });
  m.dialog.querySelector('[data-act="close"]').addEventListener('click', m.close);
  ok.focus();
  return m;
}

async function mcpConfigMenu(btn, gen) {
  let cfg;
  try {
    cfg = await api('/api/mcp/config');
  } catch (e) {
    toastErr('无法读取 MCP 配置', e);
    return;
  }
  if (stale(gen) || !btn.isConnected) return;
  const snippets = cfg && Array.isArray(cfg.snippets) ? cfg.snippets : [];
  dropMenu(btn, [{ header: '复制给哪个 AI 工具' }, ...snippets.map((s) => ({
    label: mcpSnippetLabel(s),
    icon: s.transport === 'stdio' ? 'monitor' : 'globe',
    onClick: () => mcpSnippetDialog(s, cfg.token),
  }))]);
}

// Keeps the client list current while the group is shown; only the list changes.
function mcpPollClients(slot, gen) {
  clearInterval(MCP.clientsTimer);
  const timer = setInterval(async () => {
    const box = slot.querySelector('#mcp-clients');
    if (stale(gen) || !slot.isConnected || !box) { clearInterval(timer); return; }
    let v;
    try { v = await api('/api/mcp'); } catch (e) { return; }
    if (stale(gen) || !box.isConnected) return;
    if (!v || !v.enabled) { clearInterval(timer); return; }
    const html = mcpClientsHTML(v);
    if (box.dataset.html !== html) {
      box.innerHTML = html;
      box.dataset.html = html;
    }
  }, MCP_CLIENT_POLL_MS);
  MCP.clientsTimer = timer;
}

function mcpDraw(slot, gen, v) {
  slot.innerHTML = mcpHeadHTML() + mcpGroupHTML(v);
  const box = slot.querySelector('#mcp-clients');
  if (box) box.dataset.html = mcpClientsHTML(v);
  const sw = slot.querySelector('#mcp-on');
  sw.addEventListener('change', async () => {
    const want = sw.checked;
    sw.disabled = true;
    try {
      const nv = await api('/api/mcp', { method: 'PUT', body: { enabled: want } });
      toast(want ? 'MCP 接口已打开' : 'MCP 接口已关闭：外部 AI 连不上了，没处理的请求已作废');
      MCP.st = nv;
      mcpStream();
      if (!stale(gen) && slot.isConnected) mcpDraw(slot, gen, nv);
    } catch (e) {
      toastErr(want ? '无法打开 MCP 接口' : '无法关闭 MCP 接口', e);
      sw.checked = !want;
      sw.disabled = false;
    }
  });
  const url = slot.querySelector('#mcp-url');
  if (url) url.addEventListener('click', () => copy(String(v.url ?? ''), '已复制接口地址'));
  const reset = slot.querySelector('#mcp-reset');
  if (reset) {
    reset.addEventListener('click', async () => {
      const ok = await confirmModal({
        title: '重置 MCP 访问令牌？', okText: '重置', danger: true, icon: 'key',
        body: esc('旧令牌马上失效。用 HTTP 方式连接的 AI 工具要换上新令牌才能连上，包括 Cherry Studio、Cursor、VS Code。stdio 方式（Claude Desktop）不用改。'),
      });
      if (!ok) return;
      try {
        const nv = await api('/api/mcp/token', { method: 'POST' });
        toast('已重置令牌：记得更新 HTTP 方式的配置');
        MCP.st = nv;
        mcpStream();
        if (!stale(gen) && slot.isConnected) mcpDraw(slot, gen, nv);
      } catch (e) {
        toastErr('无法重置令牌', e);
      }
    });
  }
  const menu = slot.querySelector('#mcp-copy');
  if (menu) menu.addEventListener('click', () => mcpConfigMenu(menu, gen));
  mcpPollClients(slot, gen);
}

async function mcpSettings(slot, gen) {
  if (!slot || stale(gen)) return;
  slot.innerHTML = mcpHeadHTML() + '<div class="mcp-body"><p class="hint">加载中…</p></div>';
  let v;
  try {
    v = await api('/api/mcp');
  } catch (e) {
    if (stale(gen) || !slot.isConnected) return;
    const body = slot.querySelector('.mcp-body');
    if (body) body.innerHTML = errBox('无法读取 MCP 接口的设置', e, { label: 'MCP 设置' });
    return;
  }
  if (stale(gen) || !slot.isConnected) return;
  MCP.st = v;
  mcpStream();
  mcpDraw(slot, gen, v);
}

var THMcp = {
  init: () => { mcpRefresh(); },
  refresh: () => mcpRefresh(),
  settings: (slot, gen) => mcpSettings(slot, gen),
  pending: () => MCP.pending.slice(),
  drop: (id) => mcpDrop(id),
};
