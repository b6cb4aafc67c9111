// The MCP page object against the real program: the settings group (switch, address,
// token reset, the configuration menu whose previews mask the token while the copy
// carries it, the client list that changes alone), the notices of outside AI's
// proposals and the cards they become in the assistant panel, and the read-only group
// of a LAN page. Outside tools reach the real /mcp endpoint over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { startProgram, launchBrowser, newPage, writeFakeServer, apiCall, until, watchToasts, toasts, fakeRoutes, click } from '../harness.mjs';

// The program seals the MCP token under this folder's key.
const keys = mkdtempSync(join(tmpdir(), 'th-keys-'));
process.env.XDG_CONFIG_HOME = keys;

let prog;
let browser;
before(async () => {
  prog = await startProgram((dir) => writeFakeServer(dir, 'alpha'));
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  rmSync(keys, { recursive: true, force: true });
});

const data = async (path, opts) => {
  const r = await apiCall(prog, path, opts);
  assert.equal(r.ok, true, `${path}: ${JSON.stringify(r)}`);
  return r.data;
};

// One outside tool call over the real endpoint: the handshake, then the call.
async function toolCall(client, name, args) {
  const { url, token } = await data('/api/mcp/config');
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const init = await fetch(url, { method: 'POST', headers, body: JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: client } },
  }) });
  assert.equal(init.status, 200);
  const session = init.headers.get('mcp-session-id');
  const h = { ...headers, 'MCP-Protocol-Version': '2025-06-18', ...(session ? { 'Mcp-Session-Id': session } : {}) };
  const res = await fetch(url, { method: 'POST', headers: h, body: JSON.stringify({
    jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name, arguments: args },
  }) });
  const reply = await res.json();
  assert.ok(reply.result, JSON.stringify(reply));
  return reply.result.content.map((c) => c.text).join('');
}

// A page on the AI settings section, with the MCP group drawn in its slot.
async function openGroup(page) {
  await page.goto(`${prog.url}#/settings/ai`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('#ai-mcp-slot #mcp-on'), undefined, 15000);
}

test('the switch, the address, the masked previews, the copy with the token and the client list', async () => {
  await data('/api/mcp', { method: 'PUT', body: { enabled: false } });
  const page = await newPage(browser);
  await watchToasts(page);
  await page.evaluateOnNewDocument(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.__copied.push(t); } } });
  });
  await openGroup(page);
  assert.equal(await page.$eval('#mcp-on', (e) => e.checked), false);
  assert.equal(await page.$('#mcp-url'), null);
  assert.match(await page.$eval('#ai-mcp-slot', (e) => e.textContent), /关掉的时候，外部 AI 连不上 Tarnhold/);

  await click(page, '#mcp-on');
  await until(page, () => document.querySelector('#mcp-url'));
  assert.ok((await toasts(page)).includes('MCP 接口已打开'));
  const st = await data('/api/mcp');
  assert.equal(st.enabled, true);
  const slotText = await page.$eval('#ai-mcp-slot', (e) => e.textContent);
  assert.ok(slotText.includes(st.url), slotText);
  assert.match(slotText, new RegExp(`外部 AI 能用 ${st.tools} 个工具`));
  assert.match(slotText, /还没有 AI 工具连过/);

  await click(page, '#mcp-url');
  await until(page, () => window.__copied.length === 1);
  assert.equal((await page.evaluate(() => window.__copied))[0], st.url);

  // The menu: one entry per snippet, tagged once.
  const { token, snippets } = await data('/api/mcp/config');
  await click(page, '#mcp-copy');
  await until(page, () => document.querySelectorAll('.dropmenu .mi').length > 0);
  const labels = await page.$$eval('.dropmenu .mi-label', (els) => els.map((e) => e.textContent));
  assert.equal(labels.length, snippets.length);
  assert.equal(await page.$eval('.dropmenu .sec', (e) => e.textContent), '复制给哪个 AI 工具');
  for (const l of labels) assert.doesNotMatch(l, /（(stdio|HTTP)）（(stdio|HTTP)）/i);
  const claude = snippets.findIndex((s) => s.transport === 'stdio');
  assert.ok(snippets[claude].text.includes(join(prog.dir, 'tarnhold')), 'the stdio snippet names the program');
  const http = snippets.findIndex((s) => s.transport === 'http' && s.text.includes(token));
  assert.ok(http >= 0, 'an HTTP snippet carries the token');

  // The HTTP snippet's preview masks the token; its copy carries it.
  await click(page, `.dropmenu .mi[data-i="${http + 1}"]`);
  await until(page, () => document.querySelector('.mcp-dialog .mcp-pre'));
  const preview = await page.$eval('.mcp-dialog .mcp-pre', (e) => e.textContent);
  assert.ok(!preview.includes(token), 'the preview never shows the token');
  assert.ok(preview.includes('<令牌，复制时自动带上>'));
  assert.equal(await page.$eval('.mcp-dialog .m-title', (e) => e.textContent), `${snippets[http].name} 的配置`);
  await click(page, '.mcp-dialog [data-act="copy"]');
  await until(page, () => window.__copied.length === 2);
  assert.equal((await page.evaluate(() => window.__copied))[1], snippets[http].text);
  assert.ok((await toasts(page)).includes(`已复制 ${snippets[http].name} 的配置`));

  // With the menu open, a tool connecting changes only the client list.
  await page.evaluate(() => { document.querySelector('#mcp-on').__kept = true; });
  await click(page, '#mcp-copy');
  await until(page, () => document.querySelector('.dropmenu .mi'));
  await toolCall('<i>列表工具</i>', 'instance_list', {});
  await until(page, () => document.querySelector('#mcp-clients').textContent.includes('<i>列表工具</i>'), undefined, 15000);
  assert.equal(await page.$('#mcp-clients i'), null, 'a tool name is text');
  assert.ok(await page.$('.dropmenu'), 'the menu stays open');
  assert.equal(await page.$eval('#mcp-on', (e) => e.__kept === true), true, 'the switch was not redrawn');
  assert.match(await page.$eval('#mcp-clients', (e) => e.textContent), /HTTP · 协议 2025-06-18 · 调用了 1 次工具 · 刚刚/);
  await page.keyboard.press('Escape');

  // Token reset after the question.
  await click(page, '#mcp-reset');
  await until(page, () => document.querySelector('.modal [data-act="ok"]'));
  assert.equal(await page.$eval('.modal .m-title', (e) => e.textContent), '重置 MCP 访问令牌？');
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => window.__toastsSeen.includes('已重置令牌：记得更新 HTTP 方式的配置'));
  assert.notEqual((await data('/api/mcp/config')).token, token);

  await click(page, '#mcp-on');
  await until(page, () => !document.querySelector('#mcp-url'));
  assert.ok((await toasts(page)).includes('MCP 接口已关闭：外部 AI 连不上了，没处理的请求已作废'));
  assert.equal((await data('/api/mcp')).enabled, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('three waiting proposals give one notice, a fourth its own; switching off clears the cards', async () => {
  await data('/api/mcp', { method: 'PUT', body: { enabled: true } });
  for (let i = 0; i < 3; i++) assert.match(await toolCall('工具甲', 'instance_start', { inst: 'alpha' }), /^已生成提案 p_/);

  const page = await newPage(browser);
  await watchToasts(page);
  // The notices stay until clicked: a plain one closes itself 3.5 s after it showed, and
  // on a busy machine the steps below may take longer than that to reach it.
  await page.evaluateOnNewDocument(() => {
    const later = window.setTimeout;
    // TOAST_MS is the page's own; reading it throws until its script has run.
    const noticeLife = (ms) => { try { return ms === TOAST_MS; } catch (e) { return false; } };
    window.setTimeout = (fn, ms, ...rest) => (noticeLife(ms) ? 0 : later(fn, ms, ...rest));
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('外部 AI 有 ')), undefined, 15000);
  assert.deepEqual((await toasts(page)).filter((t) => t.startsWith('外部 AI')),
    ['外部 AI 有 3 个操作等你确认：在右上角「AI 助手」里处理']);
  assert.equal(await page.evaluate(() => THMcp.pending().length), 3);
  assert.equal(await page.$eval('.toast.ext', (e) => e.title), '打开 AI 助手确认');

  await toolCall('<b>工具乙</b>', 'instance_stop', { inst: 'alpha' });
  await until(page, () => window.__toastsSeen.filter((t) => t.startsWith('外部 AI')).length === 2, undefined, 15000);
  const fourth = (await toasts(page)).filter((t) => t.startsWith('外部 AI'))[1];
  assert.match(fourth, /^外部 AI「<b>工具乙<\/b>」请求：.+。点这里打开「AI 助手」确认$/);
  assert.equal(await page.$('#toasts b'), null, 'an outside name is text');
  assert.equal(await page.evaluate(() => THMcp.pending().length), 4);
  // A copy: changing it changes nothing.
  assert.equal(await page.evaluate(() => { THMcp.pending().length = 0; return THMcp.pending().length; }), 4);

  // A notice opens the assistant panel, whose outside block shows the four cards.
  await page.evaluate(() => [...document.querySelectorAll('.toast.ext')].pop().click());
  await until(page, () => document.querySelectorAll('.as-ext-item').length === 4, undefined, 15000);

  await page.evaluate(() => { location.hash = '#/settings/ai'; });
  await until(page, () => document.querySelector('#ai-mcp-slot #mcp-on'), undefined, 15000);
  await page.$eval('#mcp-on', (e) => e.click());
  await until(page, () => THMcp.pending().length === 0);
  await until(page, () => document.querySelectorAll('.as-ext-item').length === 0);
  assert.equal((await data('/api/mcp')).pending, 0, 'switching off voids the waiting proposals');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a LAN page shows the group read-only and never opens the stream', async () => {
  const page = await newPage(browser);
  const streams = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/mcp/events') streams.push(r.url()); });
  await fakeRoutes(page, {
    'GET /api/mcp': () => ({ json: { ok: true, data: {
      enabled: true, local: false, url: 'http://127.0.0.1:27333/mcp', port: 27333, tokenSet: true,
      clients: [{ name: 'x', transport: 'stdio', protocol: '2025-06-18', first: new Date().toISOString(), last: new Date().toISOString(), calls: 0 }],
      pending: 2, tools: 30, versions: ['2025-06-18'],
    } } }),
  });
  await openGroup(page);
  await until(page, () => document.querySelector('.mcp-ro'));
  const text = await page.$eval('#ai-mcp-slot', (e) => e.textContent);
  assert.match(text, /MCP 接口的设置仅支持在本机修改/);
  assert.equal(await page.$eval('#mcp-on', (e) => e.disabled), true);
  for (const sel of ['#mcp-url', '#mcp-reset', '#mcp-copy']) assert.equal(await page.$(sel), null, sel);
  assert.match(await page.$eval('#mcp-clients', (e) => e.textContent), /stdio · 协议 2025-06-18 · 刚刚/);
  assert.equal(await page.evaluate(() => THMcp.pending().length), 0);
  assert.deepEqual(streams, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The pure parts in a plain script context.
const ui = fileURLToPath(new URL('../../../src/web/ui/', import.meta.url));
const ctx = vm.createContext({ console });
vm.runInContext(readFileSync(`${ui}mcp.js`, 'utf8'), ctx, { filename: 'mcp.js' });
const run = (expr, args = {}) => { ctx.__a = args; return vm.runInContext(expr, ctx); };

test('short times of the client list', () => {
  const now = new Date(2026, 2, 9, 14, 30, 0);
  const at = (...p) => new Date(...p).toISOString();
  const cases = [
    [at(2026, 2, 9, 14, 29, 30), '刚刚'],
    [at(2026, 2, 9, 14, 25, 0), '5 分钟前'],
    [at(2026, 2, 9, 9, 5, 0), '09:05'],
    [at(2026, 2, 8, 23, 59, 0), '03-08 23:59'],
    ['', ''],
    ['不是时间', ''],
  ];
  for (const [t, want] of cases) assert.equal(run('mcpWhen(__a.t, __a.now)', { t, now }), want, t);
});

test('snippet labels are tagged once and previews mask every token', () => {
  const label = (name, transport) => run('mcpSnippetLabel(__a)', { name, transport });
  assert.equal(label('Claude Desktop', 'stdio'), 'Claude Desktop（stdio）');
  assert.equal(label('Cursor', 'http'), 'Cursor（HTTP）');
  assert.equal(label('其他（HTTP）', 'http'), '其他（HTTP）');
  assert.equal(label('其他（http）', 'http'), '其他（http）');
  assert.equal(label('其他（stdio）', 'http'), '其他（stdio）（HTTP）');
  const mask = (text, token) => run('mcpMask(__a.text, __a.token)', { text, token });
  assert.equal(mask('a tok b tok', 'tok'), 'a <令牌，复制时自动带上> b <令牌，复制时自动带上>');
  assert.equal(mask('no token here', ''), 'no token here');
});
