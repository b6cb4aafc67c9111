// The tunnels page: the real program serves the page and the server list; the tunnel
// routes are answered in the browser by a small tunnel store kept here, so that every
// state (connecting, online, failed, broken credential) can be shown on demand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, watchToasts, until, sleep, click } from '../harness.mjs';

let prog;
let browser;
const HOSTILE = '<img src=x onerror="window.__hit=1">&amp;"\'';
before(async () => {
  prog = await startProgram(async (dir) => { await writeFakeServer(dir, 'alpha'); });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const ok = (data) => ({ json: { ok: true, data } });
const fail = (status, error) => ({ status, json: { ok: false, error } });

// The tunnel routes over `store.list`; `store.calls` records every request.
async function fakeTunnels(page, store) {
  store.calls = [];
  const routes = {
    'GET /api/tunnels': () => { store.calls.push(['GET']); return store.failList ? fail(500, 'read tunnels: i/o timeout') : ok(store.list); },
    'POST /api/tunnels': (req) => {
      const body = JSON.parse(req.postData());
      store.calls.push(['POST', body]);
      if (store.addError) return fail(400, store.addError);
      const id = `tun${store.list.length + 1}`;
      store.list.push({ id, provider: body.provider, name: body.name, proxyId: body.proxyId, serverAddr: body.serverAddr,
        serverPort: body.serverPort, remotePort: body.remotePort, localPort: body.localPort, boundInstance: body.boundInstance,
        autoStart: body.autoStart, publicAddr: '', purpose: 'game', proto: 'tcp', running: false, online: false,
        lastError: '', credBroken: false, hasCredential: !!body.credential });
      return ok({ id });
    },
  };
  for (let i = 1; i <= 6; i++) {
    const id = `tun${i}`;
    const find = () => store.list.find((t) => t.id === id);
    routes[`POST /api/tunnels/${id}/start`] = () => { store.calls.push(['start', id]); const t = find(); t.running = true; t.online = false; t.lastError = ''; return ok(t); };
    routes[`POST /api/tunnels/${id}/stop`] = () => { store.calls.push(['stop', id]); const t = find(); t.running = false; t.online = false; return ok(t); };
    routes[`PUT /api/tunnels/${id}`] = (req) => { store.calls.push(['PUT', id, JSON.parse(req.postData())]); find().hasCredential = false; return ok(find()); };
    routes[`DELETE /api/tunnels/${id}`] = () => { store.calls.push(['DELETE', id]); store.list = store.list.filter((t) => t.id !== id); return ok(null); };
    routes[`GET /api/tunnels/${id}/console`] = (req) => {
      store.calls.push(['console', id, new URL(req.url()).searchParams.get('token')]);
      return { type: 'text/event-stream', text: (store.lines || []).map((l) => `data: ${JSON.stringify(l)}\n\n`).join('') };
    };
  }
  await fakeRoutes(page, routes);
}

function tunnel(id, over = {}) {
  return { id, provider: 'custom', name: id, proxyId: '', serverAddr: 'frp.example.com', serverPort: 7000, remotePort: 25566,
    localPort: 25565, boundInstance: '', autoStart: false, publicAddr: '', purpose: 'game', proto: 'tcp', running: false,
    online: false, lastError: '', credBroken: false, hasCredential: false, ...over };
}

async function open(store) {
  const page = await newPage(browser);
  await watchToasts(page);
  await fakeTunnels(page, store);
  await page.goto(`${prog.url}#/tunnels`, { waitUntil: 'load' });
  return page;
}

const rowsOf = (page) => page.$$eval('.tun-item', (items) => items.map((it) => ({
  id: it.dataset.id,
  name: it.querySelector('.tun-name').textContent,
  pill: it.querySelector('.st-label').textContent,
  state: it.querySelector('.tun-state').textContent,
  err: it.querySelector('.tun-err')?.textContent ?? null,
  buttons: [...it.querySelectorAll('.tun-acts button')].map((b) => b.textContent),
  labels: [...it.querySelectorAll('button[aria-label]')].map((b) => b.getAttribute('aria-label')),
  badges: [...it.querySelectorAll('.badge')].map((b) => b.textContent),
})));

test('empty page: form open, hidden button; adding sends only what the provider uses', async () => {
  const store = { list: [] };
  const page = await open(store);
  const empty = await until(page, () => {
    const e = document.querySelector('.tun-empty');
    return e && [e.querySelector('h3').textContent, e.querySelector('p').textContent, e.querySelector('svg').getAttribute('width'),
      document.getElementById('tun-form').hidden, document.getElementById('tun-toggle').hidden,
      document.querySelector('.page-head h1').textContent, [...document.querySelectorAll('#tun-bound option')].map((o) => o.textContent)];
  });
  assert.equal(empty[0], '还没有隧道');
  assert.equal(empty[1], '在上面填好表单添加第一条。启动隧道后会显示公网地址，发给朋友即可连接。');
  assert.equal(empty[2], '160');
  assert.deepEqual(empty.slice(3, 6), [false, true, '内网穿透']);
  assert.equal(empty[6][0], '不绑定');
  assert.match(empty[6][1], /^alpha（端口 \d+）$/);
  assert.equal(await page.$eval('#tun-summary', (e) => e.textContent), '');
  // OpenFrp: the hidden custom fields keep 7000/25566/25565, yet nothing of them is sent.
  await page.type('#tun-cred', '  key1  ');
  await page.type('#tun-proxy', ' 123456 ');
  await page.$eval('#tun-name', (e) => { e.value = ''; });
  await page.type('#tun-name', HOSTILE.slice(0, 30));
  await page.select('#tun-bound', 'alpha');
  assert.equal(await page.$eval('.tun-f-sport', (e) => e.hidden), true);
  await click(page, '#tun-add');
  await until(page, () => document.querySelectorAll('.tun-item').length === 1 && document.getElementById('tun-form').hidden);
  assert.deepEqual(store.calls.find((c) => c[0] === 'POST')[1], {
    provider: 'openfrp', name: HOSTILE.slice(0, 30), credential: 'key1', proxyId: '123456', serverAddr: '', serverPort: 0,
    remotePort: 0, localPort: 0, boundInstance: 'alpha', autoStart: true, purpose: 'game',
  });
  const after1 = await page.evaluate(() => [document.getElementById('tun-form').hidden, document.getElementById('tun-toggle').hidden,
    document.getElementById('tun-toggle').textContent, document.getElementById('tun-cred').value, document.getElementById('tun-proxy').value,
    window.__toastsSeen.slice(), document.getElementById('tun-summary').textContent]);
  assert.deepEqual(after1, [true, false, '添加隧道', '', '', ['隧道已添加'], '1 条隧道 · 运行中 0']);
  const [row] = await rowsOf(page);
  assert.equal(row.name, HOSTILE.slice(0, 30));
  assert.deepEqual(row.badges, ['OpenFrp', 'alpha · 跟随']);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  // Custom with an empty local port: 25565; the form opens from the header and says "收起".
  await click(page, '#tun-toggle');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('tun-form').hidden, document.getElementById('tun-toggle').textContent,
    document.activeElement.id]), [false, '收起', 'tun-name']);
  await page.select('#tun-prov', 'custom');
  assert.equal(await page.$eval('#tun-cred-label', (e) => e.textContent), 'auth token（frps 未设可留空）');
  await page.type('#tun-addr', ' frp.example.com ');
  await page.$eval('#tun-lport', (e) => { e.value = ''; });
  await click(page, '#tun-add');
  await until(page, () => document.querySelectorAll('.tun-item').length === 2 && document.getElementById('tun-form').hidden);
  const sent = store.calls.filter((c) => c[0] === 'POST')[1][1];
  assert.deepEqual([sent.provider, sent.serverAddr, sent.serverPort, sent.remotePort, sent.localPort, sent.proxyId, sent.purpose, sent.proto],
    ['custom', 'frp.example.com', 7000, 25566, 25565, '', 'game', 'tcp']);
  // A refused add keeps the form's content and says why.
  await page.$eval('#tun-toggle', (b) => b.click());
  assert.equal(await page.$eval('#tun-form', (f) => f.hidden), false);
  store.addError = '远程端口必须在 1 到 65535 之间';
  await page.type('#tun-addr', 'x.example.com');
  await click(page, '#tun-add');
  const msg = await until(page, () => [...document.querySelectorAll('.toast.err .t-msg')].map((e) => e.textContent)[0]);
  assert.equal(msg, '无法添加隧道：远程端口必须在 1 到 65535 之间');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('tun-form').hidden, document.getElementById('tun-addr').value]),
    [false, 'x.example.com']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('rows: the state rules, the error line, the offered buttons, escaped names', async () => {
  const store = { list: [
    tunnel('tun1', { name: HOSTILE, credBroken: true, lastError: 'x', hasCredential: true }),
    tunnel('tun2', { provider: 'openfrp', lastError: `启动失败：<b>bad</b>\n${'很长的错误'.repeat(40)}`, publicAddr: 'old.example:1' }),
    tunnel('tun3', { running: true, publicAddr: 'old.example:2', boundInstance: 'alpha', autoStart: false }),
    tunnel('tun4', { running: true, online: true, publicAddr: 'frp.example.com:25566', lastError: 'old', hasCredential: true }),
    tunnel('tun5', { provider: 'natfrp' }),
    tunnel('tun6', { provider: 'weird', running: true, lastError: 'login failed' }),
  ] };
  const page = await open(store);
  await until(page, () => document.querySelectorAll('.tun-item').length === 6);
  const rows = await rowsOf(page);
  const table = [
    ['tun1', '已停止', '凭据无法解开，请删除后重新添加', null, ['启动', '日志', '清除凭据', '删除'], '自定义'],
    ['tun2', '已停止', '上次出错', store.list[1].lastError, ['启动', '日志', '删除'], 'OpenFrp'],
    ['tun3', '运行中', '连接中…', null, ['停止', '日志', '删除'], '自定义'],
    ['tun4', '运行中', 'frp.example.com:25566复制', null, ['停止', '日志', '清除凭据', '删除'], '自定义'],
    ['tun5', '已停止', '尚未启动', null, ['启动', '日志', '删除'], '樱花frp'],
    ['tun6', '运行中', '连接出错', 'login failed', ['停止', '日志', '删除'], 'weird'],
  ];
  assert.deepEqual(rows.map((r) => [r.id, r.pill, r.state, r.err, r.buttons, r.badges[0]]), table);
  assert.equal(rows[0].name, HOSTILE);
  assert.deepEqual(rows[0].labels, [`启动 ${HOSTILE}`, `日志 ${HOSTILE}`, `清除 ${HOSTILE} 保存的凭据`, `删除 ${HOSTILE}`]);
  assert.equal(await page.$eval('.tun-item[data-id="tun1"] .tun-warn', (e) => e.title), '凭据加密绑定当前电脑和 Linux 用户，换了就解不开');
  assert.deepEqual(rows[2].badges, ['自定义', 'alpha']);
  assert.equal(rows[3].labels[0], '复制 tun4 的公网地址');
  assert.equal(await page.$eval('#tun-summary', (e) => e.textContent), '6 条隧道 · 运行中 3');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  // Copy: the notice and the check for a moment.
  await click(page, '.tun-item[data-id="tun4"] .tun-copy');
  const copied = await until(page, () => {
    const b = document.querySelector('.tun-item[data-id="tun4"] .tun-copy');
    return b.classList.contains('copied') && [b.textContent, [...document.querySelectorAll('.toast .t-msg')].map((e) => e.textContent)];
  });
  assert.equal(copied[0], '已复制');
  assert.ok(copied[1].includes('已复制公网地址：frp.example.com:25566'));
  await until(page, () => document.querySelector('.tun-item[data-id="tun4"] .tun-copy').textContent === '复制');
  // Clearing a credential sends the whole configuration with an empty credential.
  await click(page, '.tun-item[data-id="tun4"] .tun-clear');
  await until(page, () => document.querySelector('.modal .m-title')?.textContent === '清除「tun4」保存的凭据？');
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => !document.querySelector('.tun-item[data-id="tun4"] .tun-clear'));
  const put = store.calls.find((c) => c[0] === 'PUT');
  assert.deepEqual(put.slice(0, 2), ['PUT', 'tun4']);
  assert.deepEqual(put[2], { provider: 'custom', name: 'tun4', proxyId: '', serverAddr: 'frp.example.com', serverPort: 7000,
    remotePort: 25566, localPort: 25565, boundInstance: '', autoStart: false, publicAddr: 'frp.example.com:25566', purpose: 'game',
    proto: 'tcp', credential: '', clearCredential: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('start: bursts until online; the open log survives refreshes and closes with its tunnel', async () => {
  const store = { list: [tunnel('tun1', { name: HOSTILE, publicAddr: 'old.example:9' }), tunnel('tun2')],
    lines: ['frpc started', `<script>window.__hit=1</script> ${HOSTILE}`] };
  const page = await open(store);
  await until(page, () => document.querySelectorAll('.tun-item').length === 2);
  // The log of tun1: the backlog as text, the token on the stream.
  await click(page, '.tun-item[data-id="tun1"] .tun-log-btn');
  const log = await until(page, () => {
    const box = document.querySelector('.tun-item[data-id="tun1"] .tun-log');
    return !box.hidden && box.textContent.includes('frpc started') && box.textContent.split('\n').slice(0, 2);
  });
  assert.deepEqual(log, ['frpc started', `<script>window.__hit=1</script> ${HOSTILE}`]);
  assert.equal(await page.$eval('.tun-item[data-id="tun1"] .tun-log', (b) => b.children.length), 0);
  assert.equal(store.calls.find((c) => c[0] === 'console')[2], prog.token);
  await page.$eval('.tun-item[data-id="tun1"] .tun-log', (b) => { b.dataset.mark = 'kept'; });
  // Starting the other tunnel: notice, bursts while it connects, then its address.
  await click(page, '.tun-item[data-id="tun2"] .tun-start');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((e) => e.textContent === '隧道启动中，公网地址稍后显示在列表'));
  await until(page, () => document.querySelector('.tun-item[data-id="tun2"] .tun-state').textContent === '连接中…');
  const t2 = store.list[1];
  t2.online = true;
  t2.publicAddr = 'frp.example.com:25566';
  await until(page, () => document.querySelector('.tun-item[data-id="tun2"] .tun-addr')?.textContent === 'frp.example.com:25566');
  // Settled: the bursts stop; only the 4-second poll reads the list from now on.
  const settled = store.calls.filter((c) => c[0] === 'GET').length;
  await sleep(2500);
  assert.ok(store.calls.filter((c) => c[0] === 'GET').length <= settled + 1);
  // A running tunnel that has not connected hides its stored address from an older run.
  await click(page, '.tun-item[data-id="tun1"] .tun-start');
  await until(page, () => document.querySelector('.tun-item[data-id="tun1"] .tun-state').textContent === '连接中…');
  assert.equal(await page.$eval('.tun-item[data-id="tun1"] .tun-log', (b) => [b.dataset.mark, b.hidden].join()), 'kept,false');
  // Stopping bursts until it is stopped.
  await click(page, '.tun-item[data-id="tun1"] .tun-stop');
  await until(page, () => document.querySelector('.tun-item[data-id="tun1"] .tun-state').textContent === 'old.example:9复制');
  assert.equal(await page.$eval('.tun-item[data-id="tun1"] .tun-log', (b) => b.dataset.mark), 'kept');
  // Pressing the open log's button again closes it; reopen, then delete the tunnel.
  await click(page, '.tun-item[data-id="tun1"] .tun-log-btn');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.tun-item[data-id="tun1"] .tun-log').hidden, consoleES]), [true, null]);
  await click(page, '.tun-item[data-id="tun1"] .tun-log-btn');
  await until(page, () => !document.querySelector('.tun-item[data-id="tun1"] .tun-log').hidden && consoleES);
  await click(page, '.tun-item[data-id="tun1"] .tun-del');
  await until(page, () => document.querySelector('.modal .m-title')?.textContent === '删除隧道？');
  assert.equal(await page.$eval('.modal .m-body', (e) => e.textContent), '仅删除本机配置，服务商侧隧道不受影响。');
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => document.querySelectorAll('.tun-item').length === 1);
  assert.equal(await page.evaluate(() => consoleES), null);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failed refresh keeps the list; a failed first load shows the error block', async () => {
  const store = { list: [tunnel('tun1')], failList: true };
  const page = await open(store);
  const box = await until(page, () => document.querySelector('#tun-list .err-box .eb-msg')?.textContent);
  assert.equal(box, '无法获取隧道列表');
  store.failList = false;
  await until(page, () => document.querySelectorAll('.tun-item').length === 1, undefined, 15000);
  store.failList = true;
  const inline = await until(page, () => document.querySelector('#tun-summary .err-inline')?.textContent, undefined, 15000);
  assert.equal(inline, '无法刷新隧道列表');
  assert.equal(await page.$$eval('.tun-item', (r) => r.length), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});
