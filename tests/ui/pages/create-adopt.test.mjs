// The adoption page against the real program: a real folder recognised and adopted to
// the end; a proxy recognition (which needs a real proxy jar) is programmed and its
// adoption request goes to the program, which refuses the folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeFakeServer, apiCall, until, toasts } from '../harness.mjs';
import { startCreateEnv, openPage, recordRequests, textOf, click } from './create-support.mjs';

let env;
let prog;
let outside;
before(async () => {
  outside = mkdtempSync(join(tmpdir(), 'th-adopt-page-'));
  env = await startCreateEnv();
  prog = env.prog;
});
after(async () => {
  if (env) await env.stop();
  if (outside) rmSync(outside, { recursive: true, force: true });
});

const open = (hash, routes) => openPage(env, hash, routes);
const typeDir = (page, v) => page.$eval('#ad-dir', (i, x) => { i.value = x; i.dispatchEvent(new Event('input')); }, v);

test('a real folder: recognised, corrected, refused while incomplete, adopted to the end', async () => {
  // A server this program never managed: no instance.json, a world, no heap named.
  const folder = await writeFakeServer(outside, 'Old Server');
  rmSync(join(folder, 'instance.json'));
  mkdirSync(join(folder, 'world'));
  const page = await open('#/create/adopt');
  const sent = recordRequests(page, /^\/api\/adopt(\/scan)?$/);
  await until(page, () => document.activeElement && document.activeElement.id === 'ad-dir');
  assert.equal(await textOf(page, '.page-head h1'), '接管已有服务器');
  assert.equal(await page.$eval('#ad-go', (b) => b.disabled), true);
  await click(page, '#ad-scan');
  assert.equal(await textOf(page, '#ad-dir-err'), '请先选择或填写服务器所在的文件夹');
  // A folder without a server: the program's reason under the field.
  const empty = join(outside, 'empty');
  mkdirSync(empty);
  await typeDir(page, empty);
  assert.equal(await textOf(page, '#ad-dir-err'), '');
  await page.focus('#ad-dir');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#ad-dir-err').textContent);
  assert.equal(await page.$eval('#ad-scan', (b) => [b.disabled, b.textContent].join()), 'false,识别');
  // The server folder, given with a trailing separator: the canonical form comes back.
  await typeDir(page, `${folder}/`);
  await click(page, '#ad-scan');
  await until(page, () => document.querySelector('#ad-name'), undefined, 15000);
  assert.equal(await page.$eval('#ad-dir', (i) => i.value), folder);
  assert.deepEqual(sent[sent.length - 1].body, { dir: `${folder}/` });
  const form = await page.evaluate(() => ({
    name: document.querySelector('#ad-name').value,
    core: document.querySelector('#ad-core').value,
    mc: document.querySelector('#ad-mc').value,
    mcLabel: document.querySelector('#ad-mc-label').textContent,
    target: document.querySelector('#ad-target').selectedOptions[0].textContent,
    java: [...document.querySelectorAll('#ad-java option')].map((o) => o.textContent),
    eulaHidden: document.querySelector('#ad-eula-wrap').hidden,
    noWorldHidden: document.querySelector('#ad-noworld').hidden,
    managed: document.querySelector('.adopt-notes').textContent.includes('曾由 Tarnhold 管理'),
    memHint: document.querySelector('.mem-hint').textContent,
    xmxMin: document.querySelector('#ad-xmx').min,
  }));
  assert.equal(form.name, 'Old Server');
  // The fake game server's jar is no core the scanner knows: the user picks one.
  assert.equal(form.core, '');
  assert.equal(await page.$eval('#ad-core', (c) => c.selectedOptions[0].textContent), '请选择…');
  assert.equal(form.mcLabel, 'Minecraft 版本');
  assert.match(form.target, /server\.jar/);
  assert.equal(form.java[0], '自动：按 Minecraft 版本选，本机没有就下载');
  assert.ok(form.java.includes('Java 17（本机已有）'), form.java.join('|'));
  assert.ok(form.java.includes('Java 8（要下载，约 50 MB）'), form.java.join('|'));
  // eula.txt accepts it and there is a world; no heap was named.
  assert.deepEqual([form.eulaHidden, form.noWorldHidden, form.managed], [true, true, false]);
  assert.equal(form.memHint, '推荐分配：模组服 4 GB 以上；无模组的小型服务器 2~4 GB。');
  assert.equal(form.xmxMin, '1024');
  assert.equal(await page.$eval('#ad-go', (b) => b.disabled), false);
  // Editing the folder forgets the recognition.
  await typeDir(page, `${folder}x`);
  assert.deepEqual(await page.evaluate(() => [!!document.querySelector('#ad-name'), document.querySelector('#ad-go').disabled]), [false, true]);
  await typeDir(page, folder);
  await click(page, '#ad-scan');
  await until(page, () => document.querySelector('#ad-name'), undefined, 15000);
  // Checks in field order; the first failing field gets the focus.
  await page.$eval('#ad-name', (i) => { i.value = ' '; });
  await page.$eval('#ad-mc', (i) => { i.value = ''; });
  await click(page, '#ad-go');
  assert.deepEqual([await textOf(page, '#ad-name-err'), await textOf(page, '#ad-core-err'), await textOf(page, '#ad-mc-err')],
    ['请给服务器起个名字', '请选一个最接近的类型：插件服选 Paper，模组服按加载器选', '请填 Minecraft 版本，如 1.20.1']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ad-name');
  assert.equal(sent.filter((r) => r.path === '/api/adopt').length, 0);
  await page.$eval('#ad-name', (i) => { i.value = ' 老服 '; });
  await page.$eval('#ad-mc', (i) => { i.value = ' 1.20.1 '; });
  await page.select('#ad-core', 'vanilla');
  assert.equal(await textOf(page, '#ad-core-err'), '');
  await page.select('#ad-java', '17');
  const heap = Math.min(4096, Number(await page.$eval('#ad-xmx', (r) => r.max)));
  await click(page, '#ad-go');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 15000);
  const body = sent.filter((r) => r.path === '/api/adopt')[0].body;
  assert.deepEqual(body, { dir: folder, name: '老服', core: 'vanilla', mc: '1.20.1', build: body.build, launchTarget: 'jar:server.jar',
    xmxMb: heap, javaMajor: 17, eula: false });
  await until(page, () => document.querySelector('.task-foot a.primary'), undefined, 60000);
  assert.deepEqual(await page.$eval('.task-foot a.primary', (a) => a.getAttribute('href')), `#/inst/${encodeURIComponent('老服')}`);
  const list = await apiCall(prog, '/api/instances');
  assert.ok(list.data.some((s) => s.name === '老服'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

const PROXY_SCAN = {
  dir: '/srv/proxy', name: 'Proxy', core: 'velocity', mc: '3.3.0', build: '400', launchTarget: 'jar:velocity.jar',
  targets: [
    { target: 'jar:velocity.jar', label: 'velocity.jar（Velocity 3.3.0）', core: 'velocity', mc: '3.3.0', build: '400', javaMajor: 17 },
    { target: 'jar:paper.jar', label: 'paper.jar（Paper 1.20.1）', core: 'paper', mc: '1.20.1', build: '196', javaMajor: 17 },
  ],
  javaMajor: 17, xmxMb: 512, extraJvm: [], port: 25577, eula: false, hasWorld: false, managed: true,
  notes: ['<b>没找到</b> server.properties'],
};

test('a proxy folder: version label, no EULA, no world note, eula false sent; a refusal toasts and keeps the form', async () => {
  const page = await open('#/create/adopt', { 'POST /api/adopt/scan': () => ({ json: { ok: true, data: PROXY_SCAN } }) });
  const sent = recordRequests(page, /^\/api\/adopt$/);
  await until(page, () => document.querySelector('#ad-dir'));
  await typeDir(page, '/srv/proxy');
  await click(page, '#ad-scan');
  await until(page, () => document.querySelector('#ad-name'));
  const seen = await page.evaluate(() => ({
    notes: document.querySelector('.cf-cards .warn-card').innerText.replace(/\s+/g, ' ').trim(),
    mcLabel: document.querySelector('#ad-mc-label').textContent,
    eulaHidden: document.querySelector('#ad-eula-wrap').hidden,
    noWorldHidden: document.querySelector('#ad-noworld').hidden,
    managed: document.querySelector('.adopt-notes').textContent.includes('该文件夹曾由 Tarnhold 管理，原有的名称、内存和定时任务配置会自动恢复。'),
    memHint: document.querySelector('.mem-hint').textContent,
    xmx: document.querySelector('#ad-xmx').value,
  }));
  assert.deepEqual(seen, { notes: '识别时注意到 <b>没找到</b> server.properties', mcLabel: '代理端版本', eulaHidden: true, noWorldHidden: true,
    managed: true, memHint: '原启动脚本里分配的是 0.5 GB，已按它填好', xmx: '1024' });
  // Another launch file brings its own core and version; the game core shows the EULA.
  await page.select('#ad-target', '1');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#ad-core').value, document.querySelector('#ad-mc').value,
    document.querySelector('#ad-mc-label').textContent, document.querySelector('#ad-eula-wrap').hidden, document.querySelector('#ad-noworld').hidden]),
  ['paper', '1.20.1', 'Minecraft 版本', false, false]);
  await click(page, '#ad-go');
  assert.equal(await textOf(page, '#ad-eula-err'), '开服前需要同意 Minecraft EULA');
  await page.select('#ad-target', '0');
  await page.$eval('#ad-mc', (i) => { i.value = ''; });
  await click(page, '#ad-go');
  assert.equal(await textOf(page, '#ad-mc-err'), '请填代理端的版本号');
  assert.equal(await textOf(page, '#ad-eula-err'), '');
  assert.equal(sent.length, 0);
  await page.$eval('#ad-mc', (i) => { i.value = '3.3.0'; });
  // The core chosen by hand differs from the launch file's: no build goes with it.
  await page.select('#ad-core', 'waterfall');
  await click(page, '#ad-go');
  await until(page, () => window.__toastsSeen.length);
  assert.match((await toasts(page))[0], /^无法接管服务器/);
  assert.equal(await page.$eval('#ad-go', (b) => b.disabled), false);
  assert.deepEqual(sent.map((r) => r.body), [{ dir: '/srv/proxy', name: 'Proxy', core: 'waterfall', mc: '3.3.0', build: '',
    launchTarget: 'jar:velocity.jar', xmxMb: 1024, javaMajor: 0, eula: false }]);
  assert.equal(await page.$eval('#ad-name', (i) => i.value), 'Proxy');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failed adoption: "返回重试" opens the form filled in as it was sent', async () => {
  // Java 21 is not on this machine and cannot be downloaded here: the task fails.
  const folder = await writeFakeServer(outside, 'Retry Me');
  rmSync(join(folder, 'instance.json'));
  const page = await open('#/create/adopt');
  await until(page, () => document.activeElement && document.activeElement.id === 'ad-dir');
  await typeDir(page, folder);
  await click(page, '#ad-scan');
  await until(page, () => document.querySelector('#ad-name'), undefined, 15000);
  await page.$eval('#ad-name', (i) => { i.value = '重试服'; });
  await page.select('#ad-core', 'paper');
  await page.$eval('#ad-mc', (i) => { i.value = '1.20.4'; });
  await page.select('#ad-java', '21');
  await click(page, '#ad-go');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 15000);
  await until(page, () => document.querySelector('.task-foot a:not(.primary)'), undefined, 120000);
  assert.deepEqual(await page.$eval('.task-foot a', (a) => [a.textContent, a.getAttribute('href')]), ['返回重试', '#/create/adopt']);
  await click(page, '.task-foot a');
  await until(page, () => document.querySelector('#ad-name') && document.querySelector('#ad-name').value === '重试服', undefined, 15000);
  assert.deepEqual(await page.evaluate(() => ['#ad-dir', '#ad-core', '#ad-mc', '#ad-java'].map((s) => document.querySelector(s).value)),
    [folder, 'paper', '1.20.4', '21']);
  // Only once: the next visit starts empty again.
  await page.evaluate(() => { location.hash = '#/create'; });
  await until(page, () => curHash === '#/create');
  await page.evaluate(() => { location.hash = '#/create/adopt'; });
  await until(page, () => curHash === '#/create/adopt' && document.querySelector('#ad-dir'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal(await page.$eval('#ad-dir', (i) => i.value), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});
