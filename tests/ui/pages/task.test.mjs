// The task page: a real adoption task of the program from start to end, and programmed
// snapshots for the states a real task passes too quickly (progress, stalls, retries,
// warnings, pending files).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, sleep, eventually, watchToasts, toasts, click } from '../harness.mjs';
import { waitForJava } from './create-support.mjs';

let prog;
let browser;
let outside;
before(async () => {
  outside = mkdtempSync(join(tmpdir(), 'th-adopt-'));
  prog = await startProgram();
  // The adoption below asks for a Java 17 the program must know, not download.
  await waitForJava(prog);
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (outside) rmSync(outside, { recursive: true, force: true });
});

test('a real adoption: final state, one success toast, the way on', async () => {
  const folder = await writeFakeServer(outside, 'old');
  const started = await apiCall(prog, '/api/adopt', { method: 'POST', body: { dir: folder, name: 'old', core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', javaPath: '', javaMajor: 17, xmxMb: 1024 } });
  assert.equal(started.ok, true, JSON.stringify(started));
  const id = started.data.taskId;
  let ended = false;
  for (let i = 0; i < 300 && !ended; i++) {
    const t = await apiCall(prog, `/api/tasks/${id}`);
    ended = Boolean(t.data && t.data.ended);
    if (!ended) await sleep(200);
  }
  assert.equal(ended, true, 'the adoption task did not end within a minute');
  const page = await newPage(browser);
  await watchToasts(page);
  await page.goto(`${prog.url}#/task/${id}`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('.task-foot a'));
  const got = await page.evaluate(() => ({
    title: document.querySelector('.page-head h1').textContent,
    line: document.querySelector('.page-head .sub').textContent,
    eyebrow: document.getElementById('task-eyebrow').textContent,
    steps: [...document.querySelectorAll('.ts-row')].map((r) => [r.textContent, r.dataset.status]),
    progress: [document.querySelector('.tp-label').textContent, document.querySelector('.tp-pct').textContent,
      document.querySelector('.tp-line').textContent, document.querySelectorAll('.task-bar i.lit').length],
    foot: [document.querySelector('.task-foot a').textContent, document.querySelector('.task-foot a').getAttribute('href')],
    log: document.querySelector('.task-log').textContent.split('\n')[0],
    nav: document.querySelector('#sidebar .active').dataset.nav,
    slow: document.querySelector('.task-slow').hidden,
  }));
  assert.deepEqual(got.title, '正在接管服务器');
  assert.deepEqual(got.line, '正在检查文件夹、准备 Java。存档和配置不会动。');
  assert.deepEqual(got.eyebrow, '已完成 · 共 3 步');
  assert.deepEqual(got.steps, [['检查服务器文件夹', 'done'], ['准备 Java 运行时', 'done'], ['登记到 Tarnhold', 'done']]);
  assert.deepEqual(got.progress, ['接管完成', '100%', '已经收进 Tarnhold，可以在这里启动和管理了', 30]);
  assert.deepEqual(got.foot, ['完成，进入控制台', '#/inst/old']);
  assert.equal(got.log, `服务器文件夹：${folder}`);
  assert.equal(got.nav, 'create');
  assert.equal(got.slow, true);
  await sleep(1800);
  assert.deepEqual((await toasts(page)).filter((t) => t === '服务器接管成功'), ['服务器接管成功']);
  assert.equal(await page.evaluate(() => pollTimer), null);
  // The task shows in the instance list's task slot.
  await page.evaluate(() => { location.hash = '#/instances'; });
  const row = await until(page, () => document.querySelector('#inst-tasks .task-row')?.innerText.replace(/\s+/g, ' '));
  assert.equal(row, '接管服务器 old（vanilla 1.20.1） 已完成 查看结果');
  // A task id the program does not know: gone, without the retry hint.
  await page.evaluate(() => { location.hash = '#/task/nope'; });
  const gone = await until(page, () => document.querySelector('.task-status .err-box') && document.querySelector('.task-body a') &&
    [document.querySelector('.task-status').innerText, document.querySelector('.task-body a').textContent, document.querySelector('.task-body a').getAttribute('href'), pollTimer]);
  assert.equal(gone[0].startsWith('无法刷新任务进度：任务不存在'), true, gone[0]);
  assert.equal(gone[0].includes('正在自动重试'), false);
  assert.deepEqual(gone.slice(1), ['返回新建服务器', '#/create', null]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A programmable task: the test changes `snap` between polls.
async function taskPage(first, { stallMs, pendingReply } = {}) {
  const page = await newPage(browser);
  await watchToasts(page);
  const box = { snap: first, fail: null, posted: [], reads: 0 };
  await fakeRoutes(page, {
    'GET /api/tasks/x1': () => { box.reads++; return box.fail ? box.fail : { json: { ok: true, data: box.snap } }; },
    'POST /api/import/pending/x1': (req) => { box.posted.push(JSON.parse(req.postData())); return pendingReply ? pendingReply(box) : undefined; },
  });
  if (stallMs) await page.evaluateOnNewDocument((ms) => { window.__TH_STALL_MS = ms; }, stallMs);
  await page.goto(`${prog.url}#/task/x1`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('.task-steps'));
  return { page, box };
}

const STEPS = (...st) => st.map((s, i) => ({ name: `步骤${i + 1}`, status: s }));
const snap = (over = {}) => ({ id: 'x1', title: 't', kind: '', steps: STEPS('done', 'running', 'pending'), log: ['a'], label: '下载 Java', done: 0, total: 0, ended: false, ...over });

test('progress: cells per thirtieth, a new label starts over, never fewer cells for one label', async () => {
  const { page, box } = await taskPage(snap({ kind: 'weird' }));
  const read = () => page.evaluate(() => [document.querySelector('.tp-label').textContent, document.querySelector('.tp-pct').textContent,
    document.querySelectorAll('.task-bar i.lit').length, document.querySelector('.tp-line').textContent, document.getElementById('task-eyebrow').textContent,
    document.querySelector('.page-head h1').textContent, document.querySelector('.task-foot').innerText]);
  assert.deepEqual(await read(), ['下载 Java', '0%', 0, '0 B', '第 2 步 / 共 3 步', '正在部署服务器', '部署中，请勿关闭程序…']);
  box.snap = snap({ kind: 'weird', done: 512 * 1024, total: 1024 * 1024 });
  await until(page, () => document.querySelector('.tp-pct').textContent === '50%');
  assert.deepEqual((await read()).slice(2, 4), [15, '512.0 KB / 1.0 MB']);
  box.snap = snap({ kind: 'weird', done: 100, total: 1024 * 1024 });
  await until(page, () => document.querySelector('.tp-line').textContent === '100 B / 1.0 MB');
  assert.equal((await read())[2], 15);
  box.snap = snap({ kind: 'weird', label: '下载服务端', done: 1, total: 3 });
  await until(page, () => document.querySelector('.tp-label').textContent === '下载服务端');
  assert.deepEqual((await read()).slice(1, 3), ['33%', 10]);
  box.snap = snap({ kind: 'weird', label: '', steps: STEPS('done', 'done', 'running') });
  await until(page, () => document.querySelector('.task-progress').hidden);
  assert.equal((await read())[4], '第 3 步 / 共 3 步');
  // A failure: the heading, the error, the advice, a copy button and the way back.
  box.snap = snap({ kind: 'weird', steps: STEPS('done', 'done', 'error'), ended: true, error: '下载失败: <b>x</b>' });
  await until(page, () => document.querySelector('.task-fail'));
  const fail = await page.evaluate(() => [document.querySelector('.task-fail .tf-text').textContent, document.querySelector('.task-fail [data-err-raw]').getAttribute('data-err-raw'),
    document.querySelector('.task-foot a').textContent, document.querySelector('.task-foot a').getAttribute('href'), document.querySelectorAll('.task-fail b').length,
    document.querySelector('.ts-row[data-status="error"] .ts-name').textContent]);
  assert.deepEqual(fail, ['创建失败：下载失败: <b>x</b>\n\n可返回重试（已下载的文件有缓存，重试很快）。', '下载失败: <b>x</b>', '返回重试', '#/create', 0, '步骤3']);
  assert.equal((await toasts(page)).length, 0);
  await page.close();
});

test('stall and retry notices', async () => {
  assert.deepEqual(await (async () => {
    const p = await newPage(browser);
    await p.goto(prog.url, { waitUntil: 'load' });
    const r = await p.evaluate(() => [9, 10, 59, 60, 125].map(stallWords));
    await p.close();
    return r;
  })(), ['9 秒', '10 多秒', '50 多秒', '1 分多钟', '2 分多钟']);
  const { page, box } = await taskPage(snap({ done: 1, total: 10 }), { stallMs: 2000 });
  const title = await until(page, () => !document.querySelector('.task-slow').hidden && document.querySelector('.ts-title').textContent, undefined, 6000);
  assert.match(title, /^已经 \d 秒没有新进度$/);
  // Progress hides it again; a fresh network note shows it at once.
  box.snap = snap({ done: 2, total: 10 });
  await until(page, () => document.querySelector('.task-slow').hidden);
  box.snap = snap({ done: 2, total: 10, log: ['a', 'b'], net: { count: 3, host: 'cdn.example', what: '下载 Java', ago: 60 } });
  assert.equal(await until(page, () => !document.querySelector('.task-slow').hidden && document.querySelector('.ts-title').textContent), 'cdn.example 下载 Java，已重试 3 次');
  box.snap = snap({ done: 3, total: 10, net: { count: 3, what: '下载 Java', ago: 61 } });
  await until(page, () => document.querySelector('.task-slow').hidden);
  box.snap = snap({ done: 4, total: 10, net: { count: 1, what: '下载核心', ago: 0 } });
  assert.equal(await until(page, () => !document.querySelector('.task-slow').hidden && document.querySelector('.ts-title').textContent), '下载核心，已重试 1 次');
  await page.close();
});

test('poll failures keep the drawn state and recover; warnings keep their texts', async () => {
  const warnings = [
    { kind: 'java-req', title: '<i>需要</i> Java 21', note: '模组要求', items: [{ name: 'a.jar', url: 'https://example.com/a?x=1&y=2' }, { name: 'b', url: 'javascript:alert(1)' }, { name: '<img src=x onerror="window.__hit=1">' }] },
    { kind: 'other', title: '提示' },
  ];
  const { page, box } = await taskPage(snap({ log: ['<b>line</b>', '2'], result: 'srv/1', warnings }));
  const w = await page.evaluate(() => [...document.querySelectorAll('.task-warn')].map((c) => [c.querySelector('b').textContent,
    [...c.querySelectorAll('li')].map((l) => [l.textContent, l.querySelector('a')?.getAttribute('href') ?? null]),
    c.querySelector('a.btn')?.getAttribute('href') ?? null, c.querySelectorAll('img, i').length]));
  assert.deepEqual(w, [['<i>需要</i> Java 21', [['a.jar', 'https://example.com/a?x=1&y=2'], ['b', null], ['<img src=x onerror="window.__hit=1">', null]], '#/inst/srv%2F1/jvm', 0],
    ['提示', [], null, 0]]);
  assert.equal(await page.$eval('.task-log', (e) => e.textContent), '<b>line</b>\n2');
  box.fail = { status: 500, json: { ok: false, error: 'read: connection reset by peer' } };
  const err = await until(page, () => !document.querySelector('.task-status').hidden && document.querySelector('.task-status').innerText);
  assert.match(err, /^无法刷新任务进度\n正在自动重试/);
  // Rewritten only when it changes, so its copy button stays under the pointer. The page
  // asks again only once it has dealt with the answer before: three more requests mean
  // two more failures drawn.
  await page.evaluate(() => { document.querySelector('.task-status .err-box').thMark = 1; });
  const reads = box.reads;
  await eventually(() => box.reads >= reads + 3, 'three more reads of the task');
  assert.equal(await page.evaluate(() => document.querySelector('.task-status .err-box').thMark), 1);
  assert.equal(await page.$eval('.task-steps', (e) => e.children.length), 3);
  box.fail = null;
  await until(page, () => document.querySelector('.task-status').hidden);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await page.close();
});

test('steps pop in when they change while watched; an ended task shows one toast', async () => {
  const { page, box } = await taskPage(snap({ kind: 'java', steps: STEPS('done', 'running') }));
  assert.deepEqual(await page.$$eval('.ts-ico svg', (s) => s.map((x) => x.getAttribute('class'))), ['ico', 'ico spin']);
  box.snap = snap({ kind: 'java', steps: STEPS('done', 'done'), ended: true, result: 'a b', label: 'x' });
  await until(page, () => document.querySelector('.task-foot a'));
  const got = await page.evaluate(() => [[...document.querySelectorAll('.ts-ico svg')].map((x) => x.getAttribute('class')),
    document.querySelector('.task-foot a').textContent, document.querySelector('.task-foot a').getAttribute('href'), document.querySelector('.page-head h1').textContent]);
  assert.deepEqual(got, [['ico', 'ico pop'], '完成，回到服务器', '#/inst/a%20b/jvm', '正在更换 Java']);
  await sleep(1600);
  assert.deepEqual(await toasts(page), ['Java 已换好，下次启动生效']);
  await page.close();
});

test('pending files: actions offered, checks before sending, partial batches keep choices', async () => {
  const pending = [
    { id: 'p1', path: 'mods/<b>a</b>.jar', reason: 'hash', note: '校验失败', host: 'cdn.example', size: 2048, urls: ['https://cdn.example/a.jar', 'ftp://x/a.jar'], options: ['skip', 'local', 'trust'] },
    { id: 'p2', path: 'mods/b.jar', reason: 'x', options: ['trust'] },
    { id: 'p3', path: 'mods/c.jar', reason: 'x' },
  ];
  let reply = null;
  const { page, box } = await taskPage(snap({ kind: 'mystery', ended: true, steps: STEPS('done', 'done'), pending }), { pendingReply: () => (reply ? reply() : null) });
  const items = await page.evaluate(() => [...document.querySelectorAll('.pnd-item')].map((el) => ({
    path: el.querySelector('.pnd-path').textContent, host: el.querySelector('.badge')?.textContent ?? null,
    note: el.querySelector('.pnd-note').textContent, links: [...el.querySelectorAll('.pnd-note a')].map((a) => a.getAttribute('href')),
    acts: [...el.querySelectorAll('.pnd-act')].map((a) => a.textContent), group: el.querySelector('[role="radiogroup"]').getAttribute('aria-label'),
    local: el.querySelector('.pnd-local').hidden, ack: el.querySelector('.pnd-ack').hidden, ackText: el.querySelector('.pnd-ack').textContent,
  })));
  assert.equal(await page.$eval('.pnd-card h3', (e) => e.textContent), '待决文件（3 个）');
  assert.deepEqual(items[0].acts, ['跳过', '用本地文件代替', '信任站点并下载']);
  assert.deepEqual([items[0].path, items[0].host, items[0].note, items[0].links], ['mods/<b>a</b>.jar', 'cdn.example', '校验失败（整合包标 2.0 KB） 下载地址', ['https://cdn.example/a.jar']]);
  assert.equal(items[0].group, '待决文件 mods/<b>a</b>.jar 的处理方式');
  assert.match(items[0].ackText, /^我已知晓风险并信任来自 「cdn.example」的文件：/);
  assert.deepEqual(items[1].acts, ['信任站点并下载']);
  assert.match(items[1].ackText, /^我已知晓风险并信任来自 这个站点的文件：/);
  assert.deepEqual(items[2].acts, ['跳过', '用本地文件代替']);
  assert.deepEqual([items[0].local, items[0].ack], [true, true]);
  // Nothing chosen; then a local choice without a path.
  await click(page, '.pnd-apply');
  assert.equal(await until(page, () => document.querySelector('.toast.err .t-msg')?.textContent), '先给至少一个文件选处理方式');
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  await click(page, '.pnd-item[data-i="0"] input[value="local"]');
  assert.deepEqual(await page.$eval('.pnd-item[data-i="0"]', (el) => [el.querySelector('.pnd-local').hidden, el.querySelector('.pnd-ack').hidden]), [false, true]);
  await click(page, '.pnd-apply');
  assert.equal(await until(page, () => document.querySelector('.toast.err .t-msg')?.textContent), 'mods/<b>a</b>.jar 选了「用本地文件代替」但没给路径');
  assert.equal(box.posted.length, 0);
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  // The real program refuses (it has no such task): the panel and the choices stay.
  await page.type('.pnd-item[data-i="0"] .pnd-local', '  /home/me/a.jar ');
  await click(page, '.pnd-item[data-i="1"] input[value="trust"]');
  await click(page, '.pnd-apply');
  assert.match(await until(page, () => document.querySelector('.toast.err .t-msg')?.textContent), /^无法处理待决文件/);
  assert.deepEqual(box.posted[0], { items: [{ id: 'p1', act: 'local', path: '/home/me/a.jar' }, { id: 'p2', act: 'trust', url: '', ack: false }] });
  assert.equal(await page.$eval('.pnd-item[data-i="1"] input[value="trust"]', (e) => e.checked), true);
  // A partial batch: p1 resolved; p2 and p3 stay open with their choices.
  await click(page, '.pnd-item[data-i="2"] input[value="skip"]');
  await page.evaluate(() => { document.querySelector('.pnd-item[data-i="1"] input[value="trust"]').checked = false; });
  await click(page, '.pnd-item[data-i="1"] input[value="trust"]');
  await click(page, '.pnd-item[data-i="1"] .pnd-ack input');
  await page.evaluate(() => { document.querySelector('.pnd-item[data-i="2"] input[value="skip"]').checked = false; });
  reply = () => ({ json: { ok: true, data: { resolved: [{ path: 'mods/<b>a</b>.jar', ok: true }, { path: 'mods/b.jar', ok: false, note: '站点拒绝' }], pending: pending.slice(1) } } });
  await click(page, '.pnd-apply');
  await until(page, () => document.querySelectorAll('.pnd-item').length === 2);
  const after = await page.evaluate(() => ({
    resolved: [...document.querySelectorAll('.task-resolved li')].map((l) => [l.textContent, l.className]),
    head: document.querySelector('.pnd-card h3').textContent,
    trust: document.querySelector('.pnd-item[data-i="0"] input[value="trust"]').checked,
    ack: [document.querySelector('.pnd-item[data-i="0"] .pnd-ack').hidden, document.querySelector('.pnd-item[data-i="0"] .pnd-ack input').checked],
  }));
  assert.deepEqual(after, { resolved: [['已处理：mods/<b>a</b>.jar', 'ok'], ['处理失败：mods/b.jar，站点拒绝', 'bad']], head: '待决文件（2 个）', trust: true, ack: [false, true] });
  assert.deepEqual(box.posted[1].items.map((d) => d.id), ['p1', 'p2']);
  // Everything done: the toast and the all-done card.
  reply = () => ({ json: { ok: true, data: { resolved: [{ path: 'mods/b.jar', ok: true }], pending: [] } } });
  await click(page, '.pnd-apply');
  assert.equal(await until(page, () => document.querySelector('.pnd-done')?.textContent), '待决清单已全部处理完');
  assert.equal((await toasts(page)).includes('待决清单已全部处理完'), true);
  await page.close();
});
