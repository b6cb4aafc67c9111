// The new-server wizard for the cores other than vanilla, against the real program. Their
// version and build lists come from the internet, so those replies are programmed; so are
// the mod cart's, whose service is not part of the program yet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { until, sleep, toasts } from '../harness.mjs';
import { startCreateEnv, openPage, recordRequests, textOf, click, pills, summary, chooseCore } from './create-support.mjs';

let env;
let prog;
before(async () => {
  env = await startCreateEnv();
  prog = env.prog;
});
after(async () => { if (env) await env.stop(); });

const open = (hash, routes) => openPage(env, hash, routes);

const PAPER_VERSIONS = [{ id: '1.21.1', type: 'release', latest: true }, { id: '1.20.1', type: 'release' }];
const PAPER_BUILDS = [{ id: '133', label: 'experimental' }, { id: '130', recommended: true, label: 'stable' }, { id: '129' }];

test('paper: builds, the mods step without the cart panel, the exact request and the real task', async () => {
  const page = await open('#/create/new', {
    'GET /api/mcversions': (req) => (new URL(req.url()).searchParams.get('core') === 'paper' ? { json: { ok: true, data: PAPER_VERSIONS } } : undefined),
    'GET /api/builds': () => ({ json: { ok: true, data: PAPER_BUILDS } }),
  });
  const sent = recordRequests(page, /^\/api\/(instances|modcart|builds)$/);
  await chooseCore(page, 'paper');
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await page.evaluate(() => wiz.mc), '1.21.1');
  // Versions of cores without release times show no date.
  assert.equal(await textOf(page, '.ver-row.on .vr-date'), '');
  await click(page, '.ver-row[data-id="1.20.1"]');
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await textOf(page, '.wiz-line'), '为 MC 1.20.1 选择 Paper 构建（默认推荐最新稳定）');
  assert.equal(sent.find((r) => r.path.startsWith('/api/builds')).path, '/api/builds?core=paper&mc=1.20.1');
  assert.equal(await page.evaluate(() => wiz.build), '130');
  assert.deepEqual(await page.$$eval('.ver-row', (r) => r.map((x) => x.innerText.replace(/\s+/g, ' ').trim())),
    ['133 experimental', '130 推荐 stable', '129']);
  assert.equal(await summary(page), '已选：Paper · 1.20.1 · 构建 130');
  await click(page, '.ver-row[data-id="129"]');
  await click(page, '#wiz-next');
  // The mods step: the draft cart's panel, in the plugin noun.
  await until(page, () => document.querySelector('#wiz-mods .mc-panel'));
  assert.equal(await page.$eval('#wiz-mods .mc-q', (i) => i.placeholder), '搜索插件（英文名效果更好）');
  assert.deepEqual((await pills(page)).map((p) => p[0].replace(/^\d/, '')), ['选核心', '选版本', '选构建', '选插件', '基本设置']);
  assert.equal(await page.$eval('#wiz-next', (b) => b.disabled), false);
  // Jumping back by a done pill, then forward again.
  await click(page, '.step-pill[data-step="1"]');
  await until(page, () => document.querySelector('.ver-row.on[data-id="1.20.1"]'));
  await click(page, '#wiz-next');
  // Leaving the version step forward clears the build: the recommended one again.
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await page.evaluate(() => wiz.build), '130');
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-mods'));
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-name'));
  assert.equal(await page.$eval('#wiz-name', (i) => i.value), '我的Paper服务器');
  await click(page, '#wiz-flight');
  await click(page, '#wiz-eula');
  await click(page, '#wiz-next');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 15000);
  assert.deepEqual(sent.filter((r) => r.path === '/api/instances').map((r) => r.body), [{
    name: '我的Paper服务器', core: 'paper', mc: '1.20.1', build: '130', root: '', xmxMb: 4096, port: 25565, eula: true,
    onlineMode: false, allowFlight: false, motd: 'Tarnhold 开服 · 一起来玩', difficulty: 'easy', gamemode: 'survival',
  }]);
  // The draft cart was read (the mod cart service refuses, which counts as empty).
  assert.equal(sent.filter((r) => r.path === '/api/modcart').length, 1);
  // The real task: Paper's builds cannot be fetched here, so it fails on the task page.
  await until(page, () => document.querySelector('.task-fail'), undefined, 60000);
  assert.match(await textOf(page, '.task-fail'), /^创建失败：/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('velocity: a proxy gets only name, memory and place and sends the fixed proxy values', async () => {
  const page = await open('#/create/new', {
    'GET /api/mcversions': () => ({ json: { ok: true, data: [{ id: '3.4.0-SNAPSHOT', type: 'release', latest: true }] } }),
    'GET /api/builds': () => ({ json: { ok: true, data: [{ id: '500', recommended: true }] } }),
    'POST /api/instances': () => ({ json: { ok: false, error: '名称已被占用' }, status: 409 }),
  });
  const sent = recordRequests(page, /^\/api\/instances$/);
  await chooseCore(page, 'velocity');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('.wiz-line'));
  assert.equal(await textOf(page, '.wiz-line'), '为 3.4.0-SNAPSHOT 选择 Velocity 构建（默认推荐最新稳定）');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-mods'));
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-name'));
  assert.deepEqual(await page.evaluate(() => ['#wiz-port', '#wiz-motd', '#wiz-online', '#wiz-flight', '#wiz-diff', '#wiz-mode', '#wiz-eula']
    .filter((s) => document.querySelector(s))), []);
  assert.equal(await textOf(page, '.eula-box.proxy'), '代理端无需签署 Mojang EULA。监听端口及转发规则将在首次启动生成配置文件后开放配置。');
  assert.equal(await textOf(page, '.mem-hint'), '推荐 1 GB；代理端只做转发，占用很低');
  await click(page, '#wiz-next');
  // The refusal toasts and the form stays as typed, the button usable again.
  await until(page, () => window.__toastsSeen.length);
  assert.deepEqual(await toasts(page), ['无法创建服务器：名称已被占用']);
  assert.equal(await page.$eval('#wiz-next', (b) => b.disabled), false);
  assert.deepEqual(sent.map((r) => r.body), [{
    name: '我的Velocity服务器', core: 'velocity', mc: '3.4.0-SNAPSHOT', build: '500', root: '', xmxMb: 1024, port: 25565,
    eula: false, onlineMode: false, allowFlight: false, motd: '', difficulty: '', gamemode: '',
  }]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('list failures: the real version lookup fails offline, an empty build list names the version', async () => {
  const page = await open('#/create/new', {
    'GET /api/builds': () => ({ json: { ok: true, data: [] } }),
  });
  await chooseCore(page, 'purpur');
  await until(page, () => document.querySelector('.err-box'), undefined, 40000);
  assert.match(await textOf(page, '.err-box .eb-msg'), /^无法获取版本清单/);
  assert.equal(await textOf(page, '.err-box .eb-hint'), '可在「设置 → 下载与网络」换一个下载源后重试。');
  assert.equal(await page.$eval('#wiz-next', (b) => b.disabled), true);
  // Builds: an empty list is a failure that names version and core.
  await page.evaluate(() => { wiz.mc = '1.20.1'; wiz.step = 2; drawWizard(); });
  await until(page, () => document.querySelector('.err-box'));
  assert.equal(await textOf(page, '.err-box .eb-msg'), '无法获取构建列表：1.20.1 暂无 Purpur 构建，请换个版本或核心');
  assert.equal(await page.$eval('#wiz-next', (b) => b.disabled), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('fabric with a draft cart: busy adding a file, waiting for the server, installing what was seen', async () => {
  const task = { kind: '', steps: [{ name: '下载', status: 'running' }], label: '正在下载 fabric', ended: false };
  let installBody = null;
  const page = await open('#/create/new', {
    'GET /api/mcversions': () => ({ json: { ok: true, data: [{ id: '1.20.1', type: 'release', latest: true }] } }),
    'GET /api/builds': () => ({ json: { ok: true, data: [{ id: '0.16.9', recommended: true }] } }),
    // The mod cart service is not part of the program yet: its replies are programmed.
    'GET /api/modcart': () => ({ json: { ok: true, data: { count: 1, local: [] } } }),
    'POST /api/instances': () => ({ json: { ok: true, data: { taskId: 'c1' } } }),
    'GET /api/tasks/c1': () => ({ json: { ok: true, data: task } }),
    'POST /api/instances/Fab/modcart/install': (req) => { installBody = JSON.parse(req.postData()); return { json: { ok: true, data: { taskId: 'm1' } } }; },
    'GET /api/tasks/m1': () => ({ json: { ok: true, data: { kind: 'mods', steps: [], ended: false } } }),
  });
  // The cart panel's drawing and what it saw, stood in for on the page object.
  await page.evaluate(() => {
    Object.assign(THModCart, {
      wizardPanel(box, opts, gen) { window.__panel = { opts: { core: opts.core, mc: opts.mc }, gen, onBusy: opts.onBusy }; box.textContent = '草稿清单'; },
      draftSeen: () => ({ expect: ['P7'], expectLocal: ['abc'] }),
    });
  });
  await chooseCore(page, 'fabric');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => window.__panel);
  assert.deepEqual(await page.evaluate(() => [window.__panel.opts, window.__panel.gen === viewGen]), [{ core: 'fabric', mc: '1.20.1' }, true]);
  await page.evaluate(() => window.__panel.onBusy(true));
  assert.deepEqual(await page.$eval('#wiz-next', (b) => [b.disabled, b.textContent]), [true, '正在添加文件…']);
  await page.evaluate(() => window.__panel.onBusy(false));
  assert.deepEqual(await page.$eval('#wiz-next', (b) => [b.disabled, b.textContent]), [false, '下一步']);
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-name'));
  await page.$eval('#wiz-name', (i) => { i.value = 'Fab'; });
  await click(page, '#wiz-eula');
  await click(page, '#wiz-next');
  // Waiting: back and pills locked, the task's label on the button.
  await until(page, () => document.querySelector('#wiz-next').textContent === '正在下载 fabric');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#wiz-back').disabled,
    [...document.querySelectorAll('.step-pill')].every((p) => p.disabled), location.hash]), [true, true, '#/create/new']);
  task.ended = true;
  task.result = 'Fab';
  await until(page, () => location.hash === '#/task/m1', undefined, 10000);
  assert.deepEqual(installBody, { includeDraft: true, expect: ['P7'], expectLocal: ['abc'] });
  assert.ok((await toasts(page)).includes('服务器建好了，正在安装清单里的模组…'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('versions: a late reply of an earlier load is dropped; a core change keeps a version its list holds', async () => {
  const page = await open('#/create/new', {
    'GET /api/mcversions': (req) => {
      const q = new URL(req.url()).searchParams;
      if (q.get('core') === 'paper') return { json: { ok: true, data: PAPER_VERSIONS } };
      if (q.get('snapshots') === '1') return { delay: 1500, json: { ok: true, data: [{ id: 'late-list', type: 'snapshot' }] } };
      return undefined;
    },
  });
  await chooseCore(page, 'vanilla');
  await until(page, () => document.querySelector('.ver-row.on'));
  await click(page, '.ver-row[data-id="1.20.1"]');
  // On and off again quickly: only the newer (real) reply is drawn.
  await click(page, '#wiz-snap');
  await click(page, '#wiz-snap');
  await until(page, () => !document.querySelector('#wiz-next').disabled && document.querySelector('.ver-row.on'));
  await sleep(2000);
  assert.equal(await page.$$eval('.ver-row', (r) => r.some((x) => x.dataset.id === 'late-list')), false);
  assert.equal(await page.evaluate(() => wiz.mc), '1.20.1');
  // Another core whose list holds the chosen version keeps it.
  await click(page, '#wiz-back');
  await chooseCore(page, 'paper');
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await page.evaluate(() => wiz.mc), '1.20.1');
  assert.deepEqual(page.errors, []);
  await page.close();
});
