// The instance list against the real program and real server folders running the fake
// game server; programmed replies only for states the fake cannot hold still.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, click } from '../harness.mjs';

let prog;
let browser;
const HOSTILE_MOTD = '§a<img src=x onerror="window.__hit=1">§r end';
before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 'alpha', { props: 'max-players=100\nmotd=§lHello §aWorld\n', extra: { createdAt: '2024-03-01T00:00:00Z' } });
    await writeFakeServer(dir, "a&b'c", { props: `motd=${HOSTILE_MOTD}\n`, extra: { createdAt: '2024-02-01T00:00:00Z' } });
    await writeFakeServer(dir, 'gamma', { extra: { adopted: true, createdAt: '2024-01-01T00:00:00Z' } });
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const cardNames = (page) => page.$$eval('.inst-card', (cs) => cs.map((c) => c.dataset.name));
const card = (name) => `.inst-card[data-name="${name.replace(/["\\]/g, '\\$&')}"]`;

async function listPage() {
  const page = await newPage(browser);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => document.querySelectorAll('.inst-card').length > 0);
  return page;
}

test('cards show each server, its texts only as text', async () => {
  const page = await listPage();
  assert.deepEqual(await cardNames(page), ['alpha', "a&b'c", 'gamma']);
  assert.equal(await page.$eval('#inst-summary', (e) => e.textContent), '共 3 台 · 运行中 0 台');
  const alpha = await page.$eval(card('alpha'), (c) => ({
    name: c.querySelector('.ic-name').textContent, href: c.querySelector('.ic-name').getAttribute('href'),
    sub: c.querySelector('.ic-sub').textContent, pill: c.querySelector('.st-pill').textContent,
    badges: [...c.querySelectorAll('.ic-badges .badge')].map((b) => b.textContent),
    kv: [...c.querySelectorAll('.ic-kv dt')].map((d) => `${d.textContent}=${d.nextElementSibling.textContent}`),
    motd: [...c.querySelectorAll('.ic-motd span')].map((s) => [s.textContent, s.style.fontWeight]),
    buttons: [...c.querySelectorAll('.ic-actions .btn')].map((b) => b.getAttribute('aria-label')),
    more: c.querySelector('.ic-more').title,
  }));
  assert.equal(alpha.name, 'alpha');
  assert.equal(alpha.href, '#/inst/alpha');
  assert.equal(alpha.sub, '游戏服务器');
  assert.equal(alpha.pill, '已停止');
  assert.equal(alpha.badges[1], 'MC 1.20.1');
  assert.deepEqual(alpha.kv.map((k) => k.split('=')[0]), ['端口', '内存', 'Java']);
  assert.equal(alpha.kv[1], '内存=1.5 GB');
  assert.deepEqual(alpha.motd, [['Hello ', '600'], ['World', '']]);
  assert.deepEqual(alpha.buttons, ['启动 alpha', '管理 alpha', '更多操作 alpha']);
  assert.equal(alpha.more, '更多操作');
  const odd = await page.$eval(card("a&b'c"), (c) => [c.querySelector('.ic-name').textContent, c.querySelector('.ic-name').getAttribute('href'),
    c.querySelector('.ic-motd').textContent, c.querySelectorAll('.ic-motd img').length, c.querySelector('.ic-start').getAttribute('aria-label')]);
  assert.deepEqual(odd, ["a&b'c", "#/inst/a%26b'c", '<img src=x onerror="window.__hit=1"> end', 0, "启动 a&b'c"]);
  // The card opens the detail page; its buttons do not.
  await click(page, `${card('gamma')} .ic-kv`);
  await until(page, () => location.hash === '#/inst/gamma');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('search and sort', async () => {
  const page = await listPage();
  await page.type('#inst-q', '  ZZ ');
  await until(page, () => document.querySelector('.empty-search')?.textContent === '没有名称包含「zz」的服务器');
  await page.$eval('#inst-q', (e) => { e.value = ' AL '; e.dispatchEvent(new Event('input')); });
  await until(page, () => document.querySelectorAll('.inst-card').length === 1);
  assert.deepEqual(await cardNames(page), ['alpha']);
  await page.$eval('#inst-q', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  await page.select('#inst-sort', 'name');
  await until(page, () => document.querySelector('.inst-card')?.dataset.name === "a&b'c");
  assert.deepEqual(await cardNames(page), ["a&b'c", 'alpha', 'gamma']);
  await page.close();
});

test('start, players online and stop of a real server', async () => {
  const page = await listPage();
  await click(page, `${card('alpha')} .ic-start`);
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '「alpha」正在启动'));
  await until(page, (sel) => document.querySelector(sel)?.querySelector('.st-pill.running'), card('alpha'), 30000);
  // Seven players join a server of 100: 20 cells of 5 players, 2 lit.
  for (let i = 0; i < 7; i++) await apiCall(prog, '/api/instances/alpha/command', { method: 'POST', body: { cmd: `join p${i}` } });
  const online = await until(page, (sel) => {
    const c = document.querySelector(sel);
    const o = c && c.querySelector('.ic-online');
    return o && o.textContent.includes('7/100') && [o.title, o.querySelectorAll('.xp i').length, o.querySelectorAll('.xp i.lit').length,
      document.getElementById('inst-summary').textContent];
  }, card('alpha'), 15000);
  assert.deepEqual(online, ['在线人数（每格 5 人）', 20, 2, '共 3 台 · 运行中 1 台 · 在线 7 人']);
  // The menu: export and delete need a stopped server.
  await click(page, `${card('alpha')} .ic-more`);
  const items = await page.$$eval('.dropmenu > *', (els) => els.map((e) => (e.classList.contains('sep') ? '—' : `${e.textContent}${e.disabled ? ' (off)' : ''}`)));
  assert.deepEqual(items, ['打开文件夹', '服务器文件夹', '世界存档', '日志', '崩溃报告', '—', '导出交接包…需先停止服务器 (off)', '—', '删除服务器…需先停止服务器 (off)']);
  await page.keyboard.press('Escape');
  await click(page, `${card('alpha')} .ic-stop`);
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '「alpha」正在停止并保存世界'));
  await until(page, (sel) => document.querySelector(sel)?.querySelector('.st-pill.stopped'), card('alpha'), 30000);
  // The status row closes (after the stopped card was drawn with the old row open).
  await until(page, (sel) => document.querySelector(`${sel} .ic-status-wrap`).classList.contains('closed'), card('alpha'), 3000);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('deleting: an adopted server is only taken off the list by default', async () => {
  const page = await listPage();
  await click(page, `${card('gamma')} .ic-more`);
  await click(page, '.dropmenu:not(.leaving) button.mi:last-of-type');
  const dialog = await until(page, () => {
    const d = document.querySelector('#modal-root .modal');
    return d && { title: d.querySelector('.m-title').textContent, body: d.querySelector('.m-body').textContent,
      checked: d.querySelector('input[data-k="files"]').checked, ok: d.querySelector('[data-act="ok"]').textContent,
      cancel: document.activeElement.textContent, hint: d.querySelector('.del-hint').textContent };
  });
  assert.equal(dialog.title, '删除服务器「gamma」？');
  assert.equal(dialog.body, '已有的世界备份不受影响，仍保存在备份文件夹中。');
  assert.deepEqual([dialog.checked, dialog.ok, dialog.cancel], [false, '移出列表', '保留']);
  assert.match(dialog.hint, /^这台服务器是接管进来的，文件夹是你原来的那个：.*gamma不勾选时只从列表移出/);
  await click(page, '#modal-root input[data-k="files"]');
  assert.equal(await page.$eval('#modal-root [data-act="ok"]', (b) => b.textContent), '删除服务器');
  await click(page, '#modal-root input[data-k="files"]');
  await click(page, '#modal-root [data-act="ok"]');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '已把「gamma」移出列表，文件还在原处'));
  await until(page, () => !document.querySelector('.inst-card[data-name="gamma"]'));
  assert.equal(existsSync(join(prog.dir, 'servers', 'gamma', 'server.jar')), true);
  // With files: the folder goes.
  await click(page, `${card("a&b'c")} .ic-more`);
  await click(page, '.dropmenu:not(.leaving) button.mi:last-of-type');
  await until(page, () => document.querySelector('#modal-root input[data-k="files"]')?.checked === true);
  await click(page, '#modal-root [data-act="ok"]');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === "已删除「a&b'c」"));
  await until(page, () => document.querySelectorAll('.inst-card').length === 1);
  assert.equal(existsSync(join(prog.dir, 'servers', "a&b'c")), false);
  await page.close();
});

// The program runs without a desktop here: opening a folder answers where it is, and the
// page shows that path whole, to read and copy, until the dialog is closed.
test('opening a folder where no desktop runs shows its path to copy', async () => {
  const page = await listPage();
  await click(page, `${card('alpha')} .ic-more`);
  await click(page, '.dropmenu:not(.leaving) button.mi:first-of-type');
  const shown = await until(page, () => {
    const d = document.querySelector('#modal-root .fp-dialog');
    return d && { title: d.querySelector('.m-title').textContent, why: d.querySelector('.fp-why').textContent,
      path: d.querySelector('.fp-path').textContent, buttons: [...d.querySelectorAll('.m-actions .btn')].map((b) => b.textContent) };
  });
  assert.deepEqual(shown, {
    title: '文件夹在这里', why: '这台电脑没有图形桌面，没法在这里打开文件夹。',
    path: join(prog.dir, 'servers', 'alpha'), buttons: ['复制路径', '关闭'],
  });
  assert.equal(await page.$$eval('.toast.err', (ts) => ts.length), 0);
  await click(page, '#modal-root .fp-dialog [data-act="close"]');
  await until(page, () => !document.querySelector('#modal-root .fp-dialog'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A list the fake game server cannot hold still: starting, stopping, a proxy, a name the
// program would refuse, and a server the list failed to fetch.
function fixedList(over = {}) {
  return [
    { name: 's1', core: 'paper', kind: 'game', mc: '1.21.4', port: 25565, xmxMb: 4096, javaMajor: 21, status: 'starting', uptimeSec: 60, onlineCount: 0, maxPlayers: 20, motd: '', adopted: false, dir: '/x', ...over.s1 },
    { name: 's2', core: 'velocity', kind: 'proxy', mc: '3.3.0', port: 25577, xmxMb: 512, javaMajor: 17, status: 'running', uptimeSec: 7980, onlineCount: 0, maxPlayers: 0, motd: '', adopted: false, dir: '/y', ...over.s2 },
    { name: '<img src=x onerror="window.__hit=1">', core: 'fabric', kind: 'game', mc: '1.20.1', port: 1, xmxMb: 2048, javaMajor: 17, status: 'stopping', uptimeSec: 5, onlineCount: 0, maxPlayers: 20, motd: '', adopted: false, dir: '/z', ...over.s3 },
    { name: 's4', core: 'forge', kind: 'game', mc: '1.20.1', port: 2, xmxMb: 2048, javaMajor: 17, status: 'running', uptimeSec: 125, onlineCount: 20, maxPlayers: 20, motd: '', adopted: false, dir: '/w', ...over.s4 },
  ];
}

test('status rows of starting, stopping, proxy and full servers; escaping of names', async () => {
  const page = await newPage(browser);
  let list = fixedList();
  let fail = false;
  let calls = 0;
  await fakeRoutes(page, {
    'GET /api/instances': () => { calls++; return fail ? { status: 500, json: { ok: false, error: 'read servers: i/o timeout' } } : { json: { ok: true, data: list } }; },
    'POST /api/instances/s1/stop': () => ({ status: 400, json: { ok: false, error: '服务器正在启动，稍后再停' } }),
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => document.querySelectorAll('.inst-card').length === 4);
  const rows = await page.$$eval('.inst-card', (cs) => cs.map((c) => ({
    status: c.querySelector('.ic-status')?.innerText.replace(/\s+/g, ' ').trim() ?? '',
    title: c.querySelector('.ic-status')?.title ?? '', online: c.querySelector('.ic-online')?.title ?? '',
    cells: c.querySelectorAll('.ic-status .xp i').length, lit: c.querySelectorAll('.ic-status .xp i.lit').length,
    head: c.querySelectorAll('.ic-status .xp i.head').length, busy: !!c.querySelector('.xp.busy'),
    stop: c.querySelector('.ic-stop')?.disabled ?? null, kv: [...c.querySelectorAll('.ic-kv dt')].map((d) => d.textContent),
    sub: c.querySelector('.ic-sub').textContent, ver: c.querySelectorAll('.ic-badges .badge')[1].textContent,
  })));
  assert.deepEqual(rows[0], { status: '启动中 1m', title: '正在启动', online: '', cells: 20, lit: 19, head: 1, busy: false, stop: false, kv: ['端口', '内存', 'Java'], sub: '游戏服务器', ver: 'MC 1.21.4' });
  assert.deepEqual(rows[1], { status: '已运行 2h13m', title: '', online: '', cells: 0, lit: 0, head: 0, busy: false, stop: false, kv: ['内存', 'Java'], sub: '群组代理', ver: 'v3.3.0' });
  assert.deepEqual(rows[2], { status: '保存世界', title: '正在保存世界并停止', online: '', cells: 20, lit: 0, head: 0, busy: true, stop: true, kv: ['端口', '内存', 'Java'], sub: '游戏服务器', ver: 'MC 1.20.1' });
  assert.deepEqual(rows[3], { status: '20/20 2m', title: '', online: '在线人数（每格 1 人）', cells: 20, lit: 20, head: 0, busy: false, stop: false, kv: ['端口', '内存', 'Java'], sub: '游戏服务器', ver: 'MC 1.20.1' });
  const hostile = await page.$eval('.inst-card:nth-child(3)', (c) => [c.querySelectorAll('img').length, c.querySelector('.ic-name').textContent,
    c.querySelector('.ic-stop').getAttribute('aria-label'), c.querySelector('.ic-name').getAttribute('href')]);
  assert.deepEqual(hostile, [0, '<img src=x onerror="window.__hit=1">', '停止 <img src=x onerror="window.__hit=1">', '#/inst/%3Cimg%20src%3Dx%20onerror%3D%22window.__hit%3D1%22%3E']);
  // Polls with the same signature leave every card as it is. Each of the two lists also
  // counts a player on the stopping server, which only the summary shows: its line says
  // when the page drew that list.
  await page.evaluate(() => document.querySelectorAll('.inst-card').forEach((c) => { c.thMark = 1; }));
  const before = calls;
  for (const [n, over] of [[1, { s1: { uptimeSec: 61 }, s2: { uptimeSec: 7990 }, s4: { uptimeSec: 130 } }], [2, { s2: { uptimeSec: 7995 } }]]) {
    list = fixedList({ ...over, s3: { onlineCount: n } });
    await until(page, (want) => document.getElementById('inst-summary').textContent.endsWith(want), `在线 ${20 + n} 人`, 15000);
  }
  assert.equal(calls >= before + 2, true);
  assert.deepEqual(await page.$$eval('.inst-card', (cs) => cs.map((c) => c.thMark)), [1, 1, 1, 1]);
  // A failed stop: the server's reason, and a redraw.
  await click(page, '.inst-card:nth-child(1) .ic-stop');
  await until(page, () => document.querySelector('.toast.err'));
  assert.equal(await page.$eval('.toast.err .t-msg', (e) => e.textContent), '无法停止服务器：服务器正在启动，稍后再停');
  // A state change redraws only that card.
  list = fixedList({ s1: { status: 'running', uptimeSec: 70, onlineCount: 3 } });
  await until(page, () => document.querySelector('.inst-card')?.querySelector('.st-pill.running'), undefined, 8000);
  assert.deepEqual(await page.$$eval('.inst-card', (cs) => cs.map((c) => c.thMark ?? 0)), [0, 1, 1, 1]);
  // A failing list: the error in place with the retry hint, replaced by the next good poll.
  fail = true;
  const err = await until(page, () => document.querySelector('#inst-area .err-box')?.innerText, undefined, 8000);
  assert.match(err, /^无法获取服务器列表\n正在自动重试/);
  fail = false;
  await until(page, () => document.querySelectorAll('.inst-card').length === 4, undefined, 8000);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('with no servers only the empty state shows', async () => {
  const page = await newPage(browser);
  await fakeRoutes(page, { 'GET /api/instances': () => ({ json: { ok: true, data: [] } }) });
  await page.goto(prog.url, { waitUntil: 'load' });
  const got = await until(page, () => {
    const e = document.querySelector('.inst-empty');
    return e && [document.querySelector('.inst-head').hidden, e.querySelector('h3').textContent, e.querySelector('p').textContent,
      [...e.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.textContent]), e.querySelector('svg').getAttribute('width')];
  });
  assert.deepEqual(got, [true, '还没有服务器', '选择核心与版本后，Tarnhold 将自动补全服务端文件及匹配的 Java 运行环境。',
    [['#/create/new', '从零创建'], ['#/create', '导入整合包、导入交接包或接管已有服务器 →']], '240']);
  await page.close();
});

test('a late reply of an older request is not drawn over a newer one', async () => {
  const page = await newPage(browser);
  let calls = 0;
  let answerLate;
  const late = new Promise((r) => { answerLate = r; });
  const one = (name) => ({ ...fixedList()[3], name, status: 'stopped' });
  // Every list the page has read, noted once its reader got it: whatever the page does
  // with a reply it does before a later check in the page can run.
  await page.evaluateOnNewDocument(() => {
    window.__listsRead = [];
    const json = Response.prototype.json;
    Response.prototype.json = function () {
      const url = this.url;
      return json.call(this).then((v) => {
        if (new URL(url).pathname === '/api/instances') window.__listsRead.push(v);
        return v;
      });
    };
  });
  await fakeRoutes(page, {
    'GET /api/instances': async () => {
      calls++;
      if (calls > 1) return { json: { ok: true, data: [one('fresh')] } };
      await late;
      return { json: { ok: true, data: [one('late')] } };
    },
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
  // A keystroke asks again while the first request is still out; the first answers last.
  await page.evaluate(() => document.getElementById('inst-q').dispatchEvent(new Event('input')));
  await until(page, () => document.querySelector('.inst-card')?.dataset.name === 'fresh', undefined, 8000);
  answerLate();
  await until(page, () => window.__listsRead.some((r) => r.data?.[0]?.name === 'late'));
  assert.equal(calls >= 2, true);
  assert.deepEqual(await cardNames(page), ['fresh']);
  await page.close();
});
