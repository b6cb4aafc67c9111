// The mod cart panel (the server tab "待装清单" and the wizard's draft cart) against the real
// program's pages and server list. The cart routes are answered in the browser by a small
// cart store kept here: Modrinth lies on the internet, and every error path is on demand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, watchToasts, toasts, until, click } from '../harness.mjs';
import { openFeatureTab, textOf, settle } from './feature-support.mjs';

let prog;
let browser;
let files;
const HOSTILE = '<img src=x onerror="window.__hit=1">';
before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 'f1', { core: 'fabric', mc: '1.20.1' });
    await writeFakeServer(dir, 'v1');
    await writeFakeServer(dir, 'p1', { core: 'paper', mc: '1.21.1' });
    await writeFakeServer(dir, 'mo', { core: 'mohist', mc: '1.20.1' });
  });
  browser = await launchBrowser();
  files = mkdtempSync(join(tmpdir(), 'th-cart-files-'));
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const ok = (data) => ({ json: { ok: true, data } });
const fail = (status, error) => ({ status, json: { ok: false, error } });
const project = (i) => ({ project_id: `P${i}`, title: i === 3 ? HOSTILE : `Project ${i}`, description: `About ${i}`,
  icon_url: i === 1 ? 'http://insecure.example/icon.png' : '', license: 'MIT', downloads: 2000000 - i * 1000 });

// The cart routes over `store`; `store.calls` records "METHOD path" of every request.
async function fakeCart(page, store, extra = {}) {
  Object.assign(store, { items: store.items || [], local: store.local || [], calls: [], bodies: [] });
  const view = () => ({ count: store.items.length, items: store.items, local: store.local, total: store.items.length + store.local.length });
  const rec = (req) => {
    const u = new URL(req.url());
    store.calls.push(`${req.method()} ${u.pathname}${u.search}`);
    const body = req.postData();
    if (body && req.headers()['content-type'] === 'application/json') store.bodies.push(JSON.parse(body));
    return u;
  };
  const byId = (id) => { const p = project(Number(id.slice(1))); return { projectId: id, title: p.title, icon: '', kind: 'mod', license: 'MIT' }; };
  await fakeRoutes(page, {
    'GET /api/modcart/search': (req) => {
      const q = rec(req).searchParams;
      const offset = Number(q.get('offset') || 0);
      if (q.get('q') === 'none') return ok({ hits: [], offset: 0, more: false });
      if (store.searchFail) return fail(502, 'Modrinth 连不上');
      const ids = [];
      // Each later page lists the last project of the page before again.
      if (offset > 0) ids.push(offset - 1);
      for (let i = offset; i < offset + 20; i++) ids.push(i);
      return ok({ hits: ids.map(project), offset, total: 100, more: offset + 20 < 100 });
    },
    'GET /api/modcart': (req) => { rec(req); return ok(view()); },
    'POST /api/modcart': (req) => {
      rec(req);
      const { projectIds } = JSON.parse(req.postData());
      const skipped = [];
      for (const id of projectIds) {
        if (id === 'P5') skipped.push({ projectId: id, title: 'Client Only', reason: '只在客户端用' });
        else if (!store.items.some((it) => it.projectId === id)) store.items.push(byId(id));
      }
      return ok({ ...view(), ...(skipped.length ? { skipped } : {}) });
    },
    'POST /api/modcart/remove': (req) => {
      rec(req);
      const { projectId } = JSON.parse(req.postData());
      store.items = store.items.filter((it) => it.projectId !== projectId);
      return ok(view());
    },
    'POST /api/modcart/clear': (req) => { rec(req); store.items = []; store.local = []; return ok(view()); },
    'POST /api/modcart/local': async (req) => {
      rec(req);
      if (store.uploadGate) await store.uploadGate;
      const f = { sha1: 'a'.repeat(40), fileName: 'mine.jar', size: 2048, title: 'Mine', addedAt: '' };
      const duplicate = store.local.some((l) => l.sha1 === f.sha1);
      if (!duplicate) store.local.push(f);
      return ok({ ...view(), added: f, duplicate });
    },
    'POST /api/modcart/local/remove': (req) => { rec(req); store.local = []; return ok(view()); },
    'GET /api/modcart/deps': (req) => { rec(req); return ok(store.deps || { count: store.items.length, files: [], local: [], manual: [] }); },
    'POST /api/instances/f1/modcart/install': (req) => {
      rec(req);
      const body = JSON.parse(req.postData());
      if (JSON.stringify(body.expect) !== JSON.stringify(store.items.map((it) => it.projectId))) {
        return fail(409, '待装清单变了，刷新后再装');
      }
      return ok({ taskId: 'm1' });
    },
    'GET /api/instances/f1/mods/deps': (req) => { rec(req); return ok(store.modsDeps || { count: 0, missing: [], stale: [], checked: 0 }); },
    'GET /api/tasks/m1': () => ok({ id: 'm1', kind: 'mods', steps: [], ended: false }),
    ...extra,
  });
}

const openCart = (name, store, opts) => openFeatureTab({ prog, browser }, name, 'cart', (page) => fakeCart(page, store), '#det-body[data-tab="cart"] .mc-panel', opts);
const hitIds = (page) => page.$$eval('.mc-hit', (hs) => hs.map((h) => h.dataset.id));

test('the tab is offered for every core but vanilla, with the noun and chips of its kind', async () => {
  const page = await openCart('p1', {});
  assert.equal(await page.$eval('.mc-q', (i) => i.placeholder), '搜索插件（英文名效果更好）');
  assert.deepEqual(await page.$$eval('.mc-chip', (cs) => cs.map((c) => c.textContent)),
    ['全部', '管理', '实用', '优化', '经济', '聊天社交', '小游戏', '游戏机制', '世界生成', '支持库']);
  await until(page, () => document.querySelectorAll('.mc-hit').length === 20);
  assert.equal(await textOf(page, '.mc-title'), '热门插件 · 按下载量');
  await page.evaluate(() => { location.hash = '#/inst/mo/cart'; });
  await until(page, () => location.hash === '#/inst/mo/cart' && document.querySelector('.mc-q')?.placeholder === '搜索模组（英文名效果更好）');
  assert.equal(await page.$$eval('.mc-chip', (cs) => cs.length), 12);
  await page.evaluate(() => { location.hash = '#/inst/v1'; });
  await until(page, () => document.querySelector('.tabs a[data-tab="console"]') && location.hash === '#/inst/v1');
  assert.equal(await page.$('.tabs a[data-tab="cart"]'), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('results: load more repeats nothing, the end line after 100, outside text as text', async () => {
  const store = {};
  const page = await openCart('f1', store);
  await until(page, () => document.querySelectorAll('.mc-hit').length === 20);
  assert.equal(store.calls.filter((c) => c.startsWith('GET /api/modcart/search'))[0], 'GET /api/modcart/search?inst=f1&core=fabric&mc=1.20.1');
  // The hostile title is text; an http icon is not loaded.
  assert.equal(await page.$eval('.mc-hit[data-id="P3"] .mc-hit-title', (t) => t.textContent), HOSTILE);
  assert.equal(await page.$('.mc-hit img'), null);
  assert.equal(await textOf(page, '.mc-hit[data-id="P0"] .mc-dl'), '2.0M');
  assert.equal(await textOf(page, '.mc-more'), '加载更多 已列出 20 个');
  for (let n = 40; n <= 100; n += 20) {
    await click(page, '.mc-load-more');
    await until(page, (k) => document.querySelectorAll('.mc-hit').length === k, n);
  }
  const ids = await hitIds(page);
  assert.equal(new Set(ids).size, 100);
  assert.deepEqual(ids.slice(18, 22), ['P18', 'P19', 'P20', 'P21']);
  assert.equal(store.calls.filter((c) => c.startsWith('GET /api/modcart/search')).at(-1),
    'GET /api/modcart/search?offset=80&inst=f1&core=fabric&mc=1.20.1');
  assert.equal(await textOf(page, '.mc-end'), '只列出最热门的 100 个。想找别的，用上面的搜索或类别。');
  // A chip: the category and the words in the box; nothing found.
  await page.type('.mc-q', ' none ');
  await click(page, '.mc-chip[data-cat="magic"]');
  await until(page, () => document.querySelector('.mc-end')?.textContent === '没有找到合适的模组。换个关键词或类别试试。');
  assert.equal(await textOf(page, '.mc-title'), '“none” 的搜索结果 · 魔法');
  assert.equal(store.calls.at(-1), 'GET /api/modcart/search?q=none&category=magic&inst=f1&core=fabric&mc=1.20.1');
  // A failing first page: the box in the list, no notice.
  store.searchFail = true;
  await page.$eval('.mc-q', (i) => { i.value = ''; });
  await click(page, '.mc-go');
  await until(page, () => document.querySelector('.mc-hits .err-box'));
  assert.match(await textOf(page, '.mc-hits .eb-msg'), /^模组列表没有加载出来/);
  store.searchFail = false;
  await click(page, '.mc-retry');
  await until(page, () => document.querySelectorAll('.mc-hit').length === 20);
  assert.deepEqual(await toasts(page), []);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('adding, skipped projects, the dependency box, ticking, installing what is shown', async () => {
  const store = { modsDeps: { count: 1, missing: [{ id: 'cloth-config', requiredBy: HOSTILE }] } };
  const page = await openCart('f1', store);
  await until(page, () => document.querySelector('.mc-installed .warn-card'));
  assert.equal(await textOf(page, '.mc-installed b'), '已装的模组里缺 1 项前置');
  assert.equal(await page.$eval('.mc-installed li', (l) => l.textContent), `cloth-config（${HOSTILE} 需要）`);
  await until(page, () => document.querySelectorAll('.mc-hit').length === 20);
  assert.equal(await textOf(page, '.mc-cart'), '清单是空的。在列表里点「加入清单」，或用下面的「从电脑添加…」放入自己下载的文件，挑齐后一起安装。');
  await click(page, '.mc-hit[data-id="P0"] .mc-add');
  await until(page, () => document.querySelector('.mc-hit[data-id="P0"] .mc-add')?.textContent === '已在清单');
  assert.equal(await page.$eval('.mc-hit[data-id="P0"] .mc-add', (b) => b.disabled), true);
  assert.equal(await textOf(page, '.mc-count'), '共 1 项');
  assert.equal(await textOf(page, '.mc-item .mc-item-meta'), '模组 · MIT');
  await click(page, '.mc-hit[data-id="P5"] .mc-add');
  await until(page, () => window.__toastsSeen.length === 2);
  assert.deepEqual(await toasts(page), ['已加入清单：Project 0', 'Client Only：只在客户端用']);
  assert.deepEqual(store.bodies.at(-1), { inst: 'f1', core: 'fabric', mc: '1.20.1', projectIds: ['P5'] });
  // The check: one missing dependency, an optional one, a conflict.
  store.deps = { count: 1, files: [{ fileName: 'p0.jar' }, { fileName: 'dep.jar', fromDep: true }], local: [], manual: [],
    missing: [{ project: { projectId: 'P7', title: 'Project 7', fileName: 'dep.jar', size: 1536 }, dependencyOf: 'Project 0' }],
    optional: [{ project: { projectId: 'P8', title: 'Project 8' }, dependencyOf: 'Project 0' }], conflicts: ['A 和 B 不兼容'] };
  await click(page, '.mc-check');
  await until(page, () => document.querySelector('.mc-dep-sec'));
  assert.equal(await textOf(page, '.mc-dep-line'), '安装时会下载 2 个文件（其中 1 个是自动补上的必装前置）：p0.jar、dep.jar');
  assert.equal(await textOf(page, '.mc-dep-row .mc-item-meta'), 'dep.jar · 1.5 KB · Project 0 的前置');
  assert.equal(await textOf(page, '.mc-deps .mc-warn b'), '有冲突，装之前先看一眼');
  // Installing now asks about the missing dependency; declining sends nothing.
  await click(page, '.mc-install');
  await until(page, () => document.querySelector('.modal .m-title'));
  assert.equal(await textOf(page, '.modal .m-title'), '另外会自动装上 1 项必装前置');
  await click(page, '.modal [data-act="cancel"]');
  await until(page, () => !document.querySelector('.modal'));
  assert.equal(store.calls.filter((c) => c.includes('/install')).length, 0);
  // Ticked into the cart: the check runs again, and the install asks nothing.
  await click(page, '.mc-add-ticked');
  await until(page, () => document.querySelectorAll('.mc-item').length === 2 && document.querySelector('.mc-dep-ok'));
  assert.equal(await textOf(page, '.mc-dep-ok'), '不缺前置，清单里的可以直接装。');
  assert.equal(await textOf(page, '.mc-install'), '全部安装（2）');
  // The cart changed elsewhere: the install is refused and the cart read again.
  store.items.push({ projectId: 'P9', title: 'Project 9', kind: 'mod', license: 'MIT' });
  const reads = store.calls.filter((c) => c.startsWith('GET /api/modcart?')).length;
  await click(page, '.mc-install');
  await until(page, () => document.querySelectorAll('.mc-item').length === 3);
  assert.equal(store.calls.filter((c) => c.startsWith('GET /api/modcart?')).length, reads + 1);
  assert.ok((await toasts(page)).includes('无法开始安装：待装清单变了，刷新后再装'));
  assert.equal(await page.$eval('.mc-install', (b) => b.disabled), false);
  await click(page, '.mc-install');
  await until(page, () => location.hash === '#/task/m1');
  assert.deepEqual(store.bodies.at(-1), { withDeps: true, expect: ['P0', 'P7', 'P9'], expectLocal: [] });
  assert.ok((await toasts(page)).includes('已开始安装清单里的 3 项'));
  await until(page, () => document.body.innerText.includes('正在安装待装清单'));
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('local files: a zip and a 300 MB jar are refused unsent, a duplicate still runs the check', async () => {
  const store = {};
  const page = await openCart('f1', store);
  await until(page, () => document.querySelector('.mc-empty'));
  // Dropped files: a zip.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['PK'], 'pack.zip'));
    document.querySelector('.mc-panel').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await until(page, () => document.querySelector('.mc-up-fail'));
  // A picked jar over the limit (a sparse file: nothing is read before it would be sent).
  const big = join(files, 'big.jar');
  writeFileSync(big, '');
  truncateSync(big, 300 * 1000 * 1000);
  await click(page, '.mc-up-ok');
  const input = await page.$('.mc-file');
  await input.uploadFile(big);
  await until(page, () => document.querySelector('.mc-up-fail'));
  assert.equal(await textOf(page, '.mc-up-fail'), '有 1 个文件没有加进清单： big.jar：286.1 MB，超过了 256 MB 的上限。可以等服务器建好以后，自己把它拷进服务器的文件夹。 知道了');
  assert.equal(store.calls.filter((c) => c.startsWith('POST /api/modcart/local')).length, 0);
  // A real jar, then the same again: both run the check.
  const jar = join(files, 'mine.jar');
  writeFileSync(jar, 'PK jar');
  await (await page.$('.mc-file')).uploadFile(jar);
  await until(page, () => document.querySelector('.mc-up-done')?.textContent === '已添加 1 个文件。');
  await settle(() => store.calls.filter((c) => c.startsWith('GET /api/modcart/deps')).length === 1);
  assert.equal(await textOf(page, '.mc-local .mc-item-meta'), '本地文件 · mine.jar · 2.0 KB');
  await (await page.$('.mc-file')).uploadFile(jar);
  await until(page, () => document.querySelector('.mc-up-done')?.textContent === '1 个已经在清单里了，没有重复添加。');
  await settle(() => store.calls.filter((c) => c.startsWith('GET /api/modcart/deps')).length === 2);
  assert.equal(store.calls.filter((c) => c.startsWith('POST /api/modcart/local')).length, 2);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the wizard holds "next" while a file is added and keeps what it painted', async () => {
  let release;
  const store = { uploadGate: new Promise((r) => { release = r; }) };
  const page = await newPage(browser);
  await watchToasts(page);
  await fakeCart(page, store, {
    'GET /api/mcversions': () => ok([{ id: '1.20.1', type: 'release', latest: true }]),
    'GET /api/builds': () => ok([{ id: '0.16.9', recommended: true }]),
  });
  await page.goto(`${prog.url}#/create/new`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('.core-card[data-core="fabric"]'));
  await click(page, '.core-card[data-core="fabric"]');
  await click(page, '#wiz-next');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => document.querySelectorAll('#wiz-mods .mc-hit').length === 20);
  assert.match(await textOf(page, '.mc-intro'), /^想一开服就带上模组，现在就把它们加进待装清单/);
  assert.equal(await page.$('.mc-install'), null);
  assert.equal(store.calls.find((c) => c.startsWith('GET /api/modcart?')), 'GET /api/modcart?core=fabric&mc=1.20.1');
  await click(page, '.mc-hit[data-id="P2"] .mc-add');
  await until(page, () => document.querySelectorAll('.mc-item').length === 1);
  const jar = join(files, 'wiz.jar');
  writeFileSync(jar, 'PK jar');
  await (await page.$('.mc-file')).uploadFile(jar);
  await until(page, () => document.querySelector('#wiz-next').disabled);
  assert.equal(await textOf(page, '#wiz-next'), '正在添加文件…');
  release();
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  assert.deepEqual(await page.evaluate(() => THModCart.draftSeen()), { expect: ['P2'], expectLocal: ['a'.repeat(40)] });
  assert.deepEqual(page.errors, []);
  await page.close();
});
