// The detail page's console tab against the real program: the real console event stream
// and command route of servers running the fake game server; programmed replies only for
// failures the program cannot be made to give.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeRoutes, apiCall, apiData, until, click } from '../harness.mjs';
import { useDetailEnv, detailPage, rowTexts, status, waitStatus, printedLine, PRINTED } from './detail-support.mjs';

const env = useDetailEnv();

test('start, console lines over the stream, commands with history and completion, stop', async () => {
  const page = await detailPage('#/inst/alpha');
  await page.evaluate(() => localStorage.removeItem('vst_hist_alpha'));
  await click(page, '#det-start');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '正在启动，首次生成世界可能需要一两分钟'));
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent.includes('Done (')), undefined, 30000);
  await until(page, () => document.querySelector('#det-pill .st-label').textContent === '运行中', undefined, 15000);
  assert.match(await page.$eval('#det-pill', (p) => p.textContent), /^运行中· \d+[hms]\S* · 0\/20 人$/);
  const start = await page.$$eval('#con-out .con-line', (rs) => rs.filter((r) => r.textContent.startsWith('[Tarnhold]')).map((r) => r.className));
  assert.ok(start.length > 0 && start.every((c) => c === 'con-line cmd-echo'));

  // A command through the field: the server echoes it; text stays text.
  await click(page, '#cmd-in');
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
  await apiCall(env.prog, '/api/instances/alpha/command', { method: 'POST', body: { cmd: 'join Steve' } });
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
  await click(page, '#cmd-suggest .cs-item:nth-child(1)');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'whitelist add ');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd-in');
  assert.deepEqual(await page.$$eval('#cmd-suggest .cs-item', (is) => is.map((x) => x.textContent)), ['Steve']);
  // Leaving the field closes the list.
  await click(page, '.detail-head h1');
  await until(page, () => document.querySelector('#cmd-suggest').hidden);
  // "T" elsewhere jumps to the field.
  await page.keyboard.press('t');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd-in');
  assert.equal(await page.$eval('#cmd-in', (i) => i.value), 'whitelist add ');

  // Stop from the head.
  await until(page, () => !document.querySelector('#det-stop').disabled);
  await click(page, '#det-stop');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '正在保存世界并停止'));
  await until(page, () => document.querySelector('#det-pill .st-label').textContent === '已停止', undefined, 30000);
  await until(page, () => !document.querySelector('#det-start').disabled && document.querySelector('#det-stop').disabled);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the console keeps the last 3000 rows, styled; a later filter applies to them', async () => {
  const page = await detailPage('#/inst/printer');
  await click(page, '#det-start');
  const last = printedLine(PRINTED - 1);
  await until(page, (want) => [...document.querySelectorAll('#con-out .con-line')].some((r) => r.textContent === want), last, 60000);
  await waitStatus('printer', 'stopped');
  // The exit lines came after the printed ones; the count stays at the cap.
  await until(page, () => [...document.querySelectorAll('#con-out .con-line')].at(-1).textContent.startsWith('[Tarnhold]'), undefined, 15000);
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
  await click(page, '#con-fs-up');
  assert.equal(await size(), '22px');
  await click(page, '#con-fs-dn');
  assert.equal(await size(), '21px');
  assert.equal(await page.evaluate(() => localStorage.getItem('vst_con_fs')), '21');
  await page.evaluate(() => { localStorage.setItem('vst_con_fs', 'x'); location.hash = '#/inst/alpha/console'; });
  await until(page, () => document.querySelector('#con-out')?.style.fontSize === '12.5px');
  for (let i = 0; i < 5; i++) await click(page, '#con-fs-dn');
  assert.equal(await size(), '9px');
  assert.equal(await page.evaluate(() => localStorage.getItem('vst_con_fs')), '9');
  await page.close();
});

test('copy and export take every row, filtered or not', async () => {
  const page = await detailPage('#/inst/alpha');
  // The first test stopped it; a refused start fails here with its answer.
  await waitStatus('alpha', 'stopped');
  await apiData(env.prog, '/api/instances/alpha/start', { method: 'POST' });
  await waitStatus('alpha', 'running');
  // The server is quiet once its answer to this arrived.
  await apiCall(env.prog, '/api/instances/alpha/command', { method: 'POST', body: { cmd: 'say copy marker' } });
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
  await click(page, '#con-copy');
  assert.deepEqual(await page.evaluate(() => window.__copied), [rows.join('\n'), '已复制控制台内容']);
  await click(page, '#con-export');
  await until(page, () => window.__savedText !== undefined);
  assert.equal(await page.evaluate(() => window.__saved), 'alpha-console.txt');
  assert.equal(await page.evaluate(() => window.__savedText), rows.join('\n'));
  await page.close();
  await apiCall(env.prog, '/api/instances/alpha/stop', { method: 'POST' });
  await waitStatus('alpha', 'stopped');
});

test('encoding: the choice is saved for later output; a refusal puts the select back', async () => {
  const page = await detailPage('#/inst/alpha');
  assert.equal(await page.$eval('#con-enc', (s) => s.value), 'auto');
  assert.deepEqual(await page.$$eval('#con-enc option', (os) => os.map((o) => [o.value, o.textContent])), [['auto', '自动'], ['utf-8', 'UTF-8'], ['gbk', 'GBK']]);
  await page.select('#con-enc', 'gbk');
  await until(page, () => [...document.querySelectorAll('.toast .t-msg')].some((t) => t.textContent === '编码已切换，对之后的新输出生效'));
  const saved = (await apiCall(env.prog, '/api/instances')).data.find((s) => s.name === 'alpha');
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
  await apiCall(env.prog, '/api/instances/alpha/settings', { method: 'PUT', body: { xmxMb: 0, xmsMb: 0, consoleEncoding: 'auto' } });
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
