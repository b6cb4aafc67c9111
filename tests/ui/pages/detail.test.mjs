// The instance detail page against the real program: server folders running the fake game
// server, the real console event stream and command route; programmed replies only for
// failures the program cannot be made to give.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until } from '../harness.mjs';

let prog;
let browser;
const PRINTED = 3300;

// A zip of stored entries (enough for a mod jar the program reads).
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text);
    const packed = deflateRawSync(data);
    const fname = Buffer.from(name);
    const crc = crc32(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(8, 8);
    head.writeUInt32LE(crc, 14); head.writeUInt32LE(packed.length, 18); head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(fname.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE(20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt16LE(8, 10);
    cen.writeUInt32LE(crc, 16); cen.writeUInt32LE(packed.length, 20); cen.writeUInt32LE(data.length, 24);
    cen.writeUInt16LE(fname.length, 28); cen.writeUInt32LE(offset, 42);
    locals.push(head, fname, packed);
    centrals.push(cen, fname);
    offset += head.length + fname.length + packed.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// The printed console: plain, warning, error, stack and echo-like lines in turn.
function printedLine(i) {
  switch (i % 5) {
    case 1: return `[12:00:00] [Server thread/WARN]: warn ${i}`;
    case 2: return `[12:00:00] [Server thread/ERROR]: error ${i}`;
    case 3: return `\tat frame.f${i}(F.java:1)`;
    default: return `[12:00:00] [Server thread/INFO]: line ${i}`;
  }
}

before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 'alpha', { props: 'max-players=20\n' });
    await writeFakeServer(dir, 'beta');
    await writeFakeServer(dir, 'prox', { core: 'velocity', mc: '3.3.0' });
    const fab = await writeFakeServer(dir, 'fab', { core: 'fabric' });
    mkdirSync(join(fab, 'mods'));
    writeFileSync(join(fab, 'mods', 'needs.jar'), zipOf({
      'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'needs', version: '1.0.0', name: 'Needs', depends: { java: '>=21' } }),
    }));
    const printer = await writeFakeServer(dir, 'printer');
    const lines = Array.from({ length: PRINTED }, (_, i) => printedLine(i));
    writeFileSync(join(printer, 'printed.txt'), `${lines.join('\n')}\n`);
    writeFileSync(join(printer, 'fakeserver.properties'), `printFile=${join(printer, 'printed.txt')}\n`);
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

async function detailPage(hash, { before: prep } = {}) {
  const page = await newPage(browser);
  if (prep) await prep(page);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
  await page.evaluate((h) => { location.hash = h; }, hash);
  await until(page, () => document.querySelector('.detail-page:not([aria-busy])'));
  return page;
}

const tabIds = (page) => page.$$eval('.det-tabs a', (as) => as.map((a) => a.dataset.tab));
const rowTexts = (page) => page.$$eval('#con-out .con-line', (rs) => rs.map((r) => r.textContent));
const status = async (name) => (await apiCall(prog, '/api/instances')).data.find((s) => s.name === name).status;
const waitStatus = async (name, want) => {
  for (let i = 0; i < 300 && (await status(name)) !== want; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await status(name), want);
};

test('head, buttons and the tabs of a vanilla server; its mod list is never read', async () => {
  const requests = [];
  const page = await detailPage('#/inst/alpha', {
    before: async (p) => p.on('request', (r) => requests.push(new URL(r.url()).pathname)),
  });
  const head = await page.evaluate(() => ({
    crumbs: [...document.querySelectorAll('.crumbs a, .crumbs span[aria-current]')].map((e) => [e.textContent, e.getAttribute('href')]),
    title: document.querySelector('.detail-head h1').textContent,
    avatar: document.querySelector('.detail-head > .px-avatar.lg')?.dataset.core,
    line: [...document.querySelectorAll('.detail-head .sub > *')].map((e) => e.textContent),
    start: [document.querySelector('#det-start').getAttribute('aria-label'), document.querySelector('#det-start').disabled],
    stop: [document.querySelector('#det-stop').getAttribute('aria-label'), document.querySelector('#det-stop').disabled],
    cur: document.querySelector('.det-tabs .cur').getAttribute('aria-current'),
    hrefs: [...document.querySelectorAll('.det-tabs a')].map((a) => a.getAttribute('href')),
    labels: [...document.querySelectorAll('.det-tabs a')].map((a) => a.textContent),
    javaHidden: document.querySelector('#det-java').hidden,
    nav: document.querySelector('#sidebar .nav-item.active').dataset.nav,
  }));
  assert.deepEqual(head.crumbs, [['服务器', '#/instances'], ['alpha', null]]);
  assert.equal(head.title, 'alpha');
  assert.equal(head.avatar, 'vanilla');
  assert.equal(head.line.length, 4);
  assert.deepEqual([head.line[0], head.line[2], head.line[3]], ['已停止', 'MC 1.20.1', 'Java 17']);
  assert.deepEqual(head.start, ['启动 alpha', false]);
  assert.deepEqual(head.stop, ['停止 alpha', true]);
  assert.equal(head.cur, 'page');
  assert.deepEqual(await tabIds(page), ['console', 'players', 'backups', 'tasks', 'common', 'raw', 'jvm']);
  assert.deepEqual(head.labels, ['控制台', '玩家', '备份', '定时任务', '常用设置', '全部配置', '内存 / 启动']);
  assert.equal(head.hrefs[0], '#/inst/alpha/console');
  assert.equal(head.javaHidden, true);
  assert.equal(head.nav, 'instances');
  // The folder menu lists a game server's folders.
  await page.click('#det-dir');
  await until(page, () => document.querySelectorAll('.dropmenu .mi').length > 0);
  assert.deepEqual(await page.$$eval('.dropmenu .mi-label', (ls) => ls.map((l) => l.textContent)), ['服务器文件夹', '世界存档', '日志', '崩溃报告']);
  await page.keyboard.press('Escape');
  assert.ok(!requests.some((p) => p.endsWith('/mods')), 'a vanilla server never reads its mod list');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a proxy offers console, schedules, resources and launch; its version badge is "v"', async () => {
  const page = await detailPage('#/inst/prox');
  assert.deepEqual(await tabIds(page), ['console', 'tasks', 'res', 'jvm']);
  assert.equal(await page.$$eval('.detail-head .sub > .badge', (bs) => bs[1].textContent), 'v3.3.0');
  // While running: the uptime, and the player count only for game servers.
  const pills = await page.evaluate(() => {
    const text = (html) => { const d = document.createElement('div'); d.innerHTML = html; return d.textContent; };
    return [
      text(headStatus({ status: 'running', kind: 'proxy', uptimeSec: 125, onlineCount: 3, maxPlayers: 20 })),
      text(headStatus({ status: 'running', kind: 'game', core: 'paper', uptimeSec: 7980, onlineCount: 3, maxPlayers: 20 })),
      text(headStatus({ status: 'starting', kind: 'game', uptimeSec: 5 })),
    ];
  });
  assert.deepEqual(pills, ['运行中· 2m', '运行中· 2h13m · 3/20 人', '启动中…']);
  await page.close();
});

test('a mod that needs a newer Java shows the notice linking to the launch tab', async () => {
  const page = await detailPage('#/inst/fab');
  assert.deepEqual(await tabIds(page), ['console', 'players', 'backups', 'tasks', 'res', 'common', 'raw', 'jvm']);
  await until(page, () => !document.querySelector('#det-java').hidden);
  const link = await page.$eval('#det-java a', (a) => [a.textContent, a.getAttribute('href')]);
  assert.deepEqual(link, ['有模组要求 Java 21，这台服务器现在是 Java 17，启动可能失败。可在「内存 / 启动」里换 Java。', '#/inst/fab/jvm']);
  assert.deepEqual(await page.$$eval('.dropmenu', (m) => m.length), 0);
  await page.close();
});

test('tabs mount through their global functions; the head keeps refreshing on a tab that polls', async () => {
  const page = await detailPage('#/inst/beta');
  // A tab that takes the view's poll timer for itself, as the polling tabs do.
  await page.evaluate(() => {
    window.renderTasksTab = (body, inst, gen) => {
      window.__tasks = { body: body.id, inst, gen };
      body.textContent = 'schedules';
      startPoll(() => { window.__tabPolls = (window.__tabPolls || 0) + 1; }, 300, gen);
    };
    location.hash = '#/inst/beta/tasks';
  });
  await until(page, () => window.__tasks && document.querySelector('.det-tabs .cur')?.dataset.tab === 'tasks');
  assert.equal(await page.evaluate(() => window.__tasks.body), 'det-body');
  assert.equal(await page.evaluate(() => window.__tasks.gen === viewGen && window.__tasks.inst.name), 'beta');
  assert.equal(await page.$eval('#det-body', (b) => b.textContent), 'schedules');
  assert.equal(await page.$('#cmd-in'), null);
  await apiCall(prog, '/api/instances/beta/start', { method: 'POST' });
  await until(page, () => window.__tasks.inst.status === 'running' &&
    document.querySelector('#det-pill .st-label').textContent === '运行中', undefined, 30000);
  assert.ok(await page.evaluate(() => window.__tabPolls > 0));
  assert.equal(await page.$eval('#det-stop', (b) => b.disabled), false);
  assert.equal(await page.$eval('#det-start', (b) => b.disabled), true);
  await apiCall(prog, '/api/instances/beta/stop', { method: 'POST' });
  await until(page, () => window.__tasks.inst.status === 'stopped', undefined, 30000);

  // A feature tab goes through its page object, when it is loaded.
  const loaded = await page.evaluate(() => typeof THCompanion !== 'undefined');
  if (!loaded) {
    await page.evaluate(() => {
      window.THCompanion = {
        applies: (inst) => inst.name === 'beta',
        render: (body, inst, gen) => { window.__comp = { inst: inst.name, gen, body: body.id }; },
      };
      location.hash = '#/inst/beta/companion';
    });
    await until(page, () => window.__comp);
    assert.deepEqual(await tabIds(page), ['console', 'players', 'backups', 'tasks', 'companion', 'common', 'raw', 'jvm']);
    assert.equal(await page.evaluate(() => window.__comp.gen === viewGen && window.__comp.body), 'det-body');
  }
  // A tab whose script is not loaded draws nothing.
  await page.evaluate(() => { window.renderPlayersTab = undefined; location.hash = '#/inst/beta/players'; });
  await until(page, () => document.querySelector('.det-tabs .cur')?.dataset.tab === 'players' && document.querySelector('#det-body'));
  assert.equal(await page.$eval('#det-body', (b) => b.childNodes.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('start, console lines over the stream, commands with history and completion, stop', async () => {
  const page = await detailPage('#/inst/alpha');
  await page.evaluate(() => localStorage.removeItem('vst_hist_alpha'));
  await page.click('#det-start');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '正在启动，首次生成世界可能需要一两分钟'));
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent.includes('Done (')), undefined, 30000);
  await until(page, () => document.querySelector('#det-pill .st-label').textContent === '运行中', undefined, 15000);
  assert.match(await page.$eval('#det-pill', (p) => p.textContent), /^运行中· \d+[hms]\S* · 0\/20 人$/);
  const start = await page.$$eval('#con-out .con-line', (rs) => rs.filter((r) => r.textContent.startsWith('[Tarnhold]')).map((r) => r.className));
  assert.ok(start.length > 0 && start.every((c) => c === 'con-line cmd-echo'));

  // A command through the field: the server echoes it; text stays text.
  await page.click('#cmd-in');
  await page.type('#cmd-in', 'say <img src=x onerror="window.__hit=1">');
  await page.keyboard.press('Enter');
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent === '[Server] <img src=x onerror="window.__hit=1">' ||
    r.textContent.endsWith('[Server] <img src=x onerror="window.__hit=1">')));
  const echo = await page.$$eval('#con-out .con-line', (rs) => rs.filter((r) => r.textContent.startsWith('> say')).map((r) => [r.textContent, r.className]));
  assert.deepEqual(echo, [['> say <img src=x onerror="window.__hit=1">', 'con-line cmd-echo']]);
  assert.equal(await page.$$eval('#con-out img', (i) => i.length), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), '');

  // History: stored newest first; the same command twice is one entry.
  for (const cmd of ['list', 'list', 'save-all']) {
    await page.type('#cmd-in', cmd);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
  }
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent.endsWith('Saved the game')));
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vst_hist_alpha'))), ['save-all', 'list', 'say <img src=x onerror="window.__hit=1">']);
  await page.type('#cmd-in', 'sa');
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'save-all');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'list');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'sa');

  // Completion: common commands as the first word, online players after player commands.
  await page.$eval('#cmd-in', (i) => { i.value = ''; });
  await page.type('#cmd-in', 'save');
  assert.deepEqual(await page.$$eval('#cmd-suggest .cs-item', (is) => is.map((i) => i.textContent)), ['save-all', 'save-off', 'save-on']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.$eval('#cmd-suggest .cs-item.on', (i) => i.textContent), 'save-off');
  assert.equal(await page.$eval('#cmd-in', (i) => i.getAttribute('aria-activedescendant')), 'cs-1');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'save-off');
  assert.equal(await page.$eval('#cmd-suggest', (b) => b.hidden), true);
  await page.$eval('#cmd-in', (i) => { i.value = ''; });
  await apiCall(prog, '/api/instances/alpha/command', { method: 'POST', body: { cmd: 'join Steve' } });
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent.endsWith('Steve joined the game')));
  // The online names are read again 600 ms after the join line.
  let offered = [];
  for (let i = 0; i < 200 && !offered.includes('Steve'); i++) {
    await page.$eval('#cmd-in', (el) => { el.value = 'op s'; el.dispatchEvent(new Event('input')); });
    offered = await page.$$eval('#cmd-suggest .cs-item', (is) => is.map((x) => x.textContent));
    if (!offered.includes('Steve')) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(offered, ['Steve']);
  await page.focus('#cmd-in');
  await page.keyboard.press('Tab');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'op Steve');
  // The mouse applies an entry without taking the focus.
  await page.$eval('#cmd-in', (el) => { el.value = 'whitelist '; el.dispatchEvent(new Event('input')); });
  assert.equal((await page.$$('#cmd-suggest .cs-item')).length, 6);
  await page.click('#cmd-suggest .cs-item:nth-child(1)');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'whitelist add ');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd-in');
  assert.deepEqual(await page.$$eval('#cmd-suggest .cs-item', (is) => is.map((x) => x.textContent)), ['Steve']);
  // Leaving the field closes the list.
  await page.click('.detail-head h1');
  await until(page, () => document.querySelector('#cmd-suggest').hidden);
  // "T" elsewhere jumps to the field.
  await page.keyboard.press('t');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd-in');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'whitelist add ');

  // Stop from the head.
  await until(page, () => !document.querySelector('#det-stop').disabled);
  await page.click('#det-stop');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '正在保存世界并停止'));
  await until(page, () => document.querySelector('#det-pill .st-label').textContent === '已停止', undefined, 30000);
  await until(page, () => !document.querySelector('#det-start').disabled && document.querySelector('#det-stop').disabled);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the console keeps the last 3000 rows, styled; a later filter applies to them', async () => {
  const page = await detailPage('#/inst/printer');
  await page.click('#det-start');
  const last = printedLine(PRINTED - 1);
  await until(page, (want) => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent === want), last, 60000);
  await waitStatus('printer', 'stopped');
  // The exit lines came after the printed ones; the count stays at the cap.
  await until(page, () => document.querySelector('#con-out .con-line:last-child').textContent.startsWith('[Tarnhold]'), undefined, 15000);
  const rows = await rowTexts(page);
  assert.equal(rows.length, 3000);
  assert.ok(!rows.includes(printedLine(0)) && !rows.some((r) => r.startsWith('[Tarnhold] 启动')));
  const at = rows.indexOf(last);
  assert.deepEqual(rows.slice(at - 299, at + 1), Array.from({ length: 300 }, (_, i) => printedLine(PRINTED - 300 + i)));
  const classes = await page.$$eval('#con-out .con-line', (rs, want) => {
    const i = rs.findIndex((r) => r.textContent === want);
    return rs.slice(i - 4, i + 1).map((r) => [r.textContent, r.className]);
  }, last);
  for (const [text, cls] of classes) {
    const want = text.includes('/WARN]') ? 'con-line lv-warn' : text.includes('/ERROR]') || text.startsWith('\tat ') ? 'con-line lv-err' : 'con-line';
    assert.equal(cls, want, text);
  }
  await until(page, () => { const o = document.querySelector('#con-out'); return o.scrollTop > 0 && o.scrollTop + o.clientHeight >= o.scrollHeight - 2; });

  await page.type('#con-filter', '  Warn 32');
  const shown = await page.$$eval('#con-out .con-line', (rs) => rs.filter((r) => !r.hidden).map((r) => r.textContent));
  assert.deepEqual(shown, rows.filter((r) => r.toLowerCase().includes('warn 32')));
  assert.ok(shown.length > 0);
  await page.$eval('#con-filter', (f) => { f.value = ''; f.dispatchEvent(new Event('input')); });
  assert.equal(await page.$$eval('#con-out .con-line[hidden]', (rs) => rs.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('font size: a stored value is clamped on read; the buttons step by one and stop at 9 and 22', async () => {
  const page = await detailPage('#/inst/alpha', { before: (p) => p.evaluateOnNewDocument(() => localStorage.setItem('vst_con_fs', '40')) });
  const size = () => page.$eval('#con-out', (o) => o.style.fontSize);
  assert.equal(await size(), '22px');
  await page.click('#con-fs-up');
  assert.equal(await size(), '22px');
  await page.click('#con-fs-dn');
  assert.equal(await size(), '21px');
  assert.equal(await page.evaluate(() => localStorage.getItem('vst_con_fs')), '21');
  await page.evaluate(() => { localStorage.setItem('vst_con_fs', 'x'); location.hash = '#/inst/alpha/console'; });
  await until(page, () => document.querySelector('#con-out')?.style.fontSize === '12.5px');
  for (let i = 0; i < 5; i++) await page.click('#con-fs-dn');
  assert.equal(await size(), '9px');
  assert.equal(await page.evaluate(() => localStorage.getItem('vst_con_fs')), '9');
  await page.close();
});

test('copy and export take every row, filtered or not', async () => {
  const page = await detailPage('#/inst/alpha');
  if (await status('alpha') === 'stopped') await apiCall(prog, '/api/instances/alpha/start', { method: 'POST' });
  await waitStatus('alpha', 'running');
  // The server is quiet once its answer to this arrived.
  await apiCall(prog, '/api/instances/alpha/command', { method: 'POST', body: { cmd: 'say copy marker' } });
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent.endsWith('[Server] copy marker')), undefined, 30000);
  await page.type('#con-filter', 'Done (');
  const rows = await rowTexts(page);
  await page.evaluate(() => {
    window.copy = (text, msg) => { window.__copied = [text, msg]; };
    HTMLAnchorElement.prototype.click = function () {
      window.__saved = this.download;
      fetch(this.href).then((r) => r.text()).then((t) => { window.__savedText = t; });
    };
  });
  await page.click('#con-copy');
  assert.deepEqual(await page.evaluate(() => window.__copied), [rows.join('\n'), '已复制控制台内容']);
  await page.click('#con-export');
  await until(page, () => window.__savedText !== undefined);
  assert.equal(await page.evaluate(() => window.__saved), 'alpha-console.txt');
  assert.equal(await page.evaluate(() => window.__savedText), rows.join('\n'));
  await page.close();
  await apiCall(prog, '/api/instances/alpha/stop', { method: 'POST' });
  await waitStatus('alpha', 'stopped');
});

test('encoding: the choice is saved for later output; a refusal puts the select back', async () => {
  const page = await detailPage('#/inst/alpha');
  assert.equal(await page.$eval('#con-enc', (s) => s.value), 'auto');
  assert.deepEqual(await page.$$eval('#con-enc option', (os) => os.map((o) => [o.value, o.textContent])), [['auto', '自动'], ['utf-8', 'UTF-8'], ['gbk', 'GBK']]);
  await page.select('#con-enc', 'gbk');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '编码已切换，对之后的新输出生效'));
  const saved = (await apiCall(prog, '/api/instances')).data.find((s) => s.name === 'alpha');
  assert.equal(saved.consoleEncoding, 'gbk');
  assert.equal(saved.xmxMb, 1536);
  await page.close();

  const failing = await detailPage('#/inst/alpha', {
    before: (p) => fakeRoutes(p, { 'PUT /api/instances/alpha/settings': () => ({ status: 500, json: { ok: false, error: '磁盘写不进去' } }) }),
  });
  assert.equal(await failing.$eval('#con-enc', (s) => s.value), 'gbk');
  await failing.select('#con-enc', 'utf-8');
  await until(failing, () => [...document.querySelectorAll('.toast.err .t-msg')].some((t) => t.textContent === '无法切换控制台编码：磁盘写不进去'));
  assert.equal(await failing.$eval('#con-enc', (s) => s.value), 'gbk');
  await failing.close();
  await apiCall(prog, '/api/instances/alpha/settings', { method: 'PUT', body: { xmxMb: 0, xmsMb: 0, consoleEncoding: 'auto' } });
});

test('failures: an unknown server, an unreadable list, a broken console stream, a refused command', async () => {
  const page = await detailPage('#/inst/nope');
  assert.equal(await page.$eval('.err-box', (e) => e.textContent), '服务器不存在');
  await page.close();

  const down = await detailPage('#/inst/alpha', { before: (p) => fakeRoutes(p, { 'GET /api/instances': () => ({ abort: true }) }) });
  assert.match(await down.$eval('.err-box .eb-msg', (e) => e.textContent), /^无法获取服务器信息/);
  await down.close();

  const broken = await detailPage('#/inst/alpha', {
    before: (p) => fakeRoutes(p, {
      'GET /api/instances/alpha/console': () => ({ status: 500, json: { ok: false, error: 'x' } }),
      'POST /api/instances/alpha/command': () => ({ status: 409, json: { ok: false, error: '服务器没有在运行' } }),
    }),
  });
  await until(broken, () => document.querySelector('#con-out .con-line'));
  assert.deepEqual(await broken.$$eval('#con-out .con-line', (rs) => rs.map((r) => [r.textContent, r.className])),
    [['[Tarnhold] 控制台连接中断，切换页面可重连', 'con-line cmd-echo']]);
  await broken.type('#cmd-in', 'list');
  await broken.keyboard.press('Escape');
  await broken.keyboard.press('Enter');
  await until(broken, () => [...document.querySelectorAll('.toast.err .t-msg')].some((t) => t.textContent === '无法发送命令：服务器没有在运行'));
  await broken.close();

  // A stream that ends is reopened by the browser; the server's buffer then replaces the
  // rows instead of repeating them.
  let opened = 0;
  const reopened = await detailPage('#/inst/alpha', {
    before: (p) => fakeRoutes(p, {
      'GET /api/instances/alpha/console': () => {
        opened++;
        if (opened === 1) return { type: 'text/event-stream', text: 'retry: 50\ndata: "old line"\n\n' };
        if (opened === 2) return { type: 'text/event-stream', text: 'data: "again"\n\ndata: "new line"\n\n' };
        return { status: 500, json: { ok: false, error: 'x' } };
      },
    }),
  });
  // The end of the second stream and the refused third attempt each report the break.
  await until(reopened, () => consoleES && consoleES.readyState === EventSource.CLOSED);
  await until(reopened, () => document.querySelectorAll('#con-out .con-line').length === 4);
  const broke = '[Tarnhold] 控制台连接中断，切换页面可重连';
  assert.deepEqual(await rowTexts(reopened), ['again', 'new line', broke, broke]);
  assert.equal(opened, 3);
  await reopened.close();
});
