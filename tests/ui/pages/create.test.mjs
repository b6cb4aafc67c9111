// The create home and the new-server wizard, against the real program. A vanilla server
// is created from start to end from a local download source (the program's cached
// version list names it). The other cores are in create-cores.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { apiCall, until, sleep, freePort, toasts } from '../harness.mjs';
import { startCreateEnv, openPage, recordRequests, textOf, click, pills, summary, chooseCore } from './create-support.mjs';

let env;
let prog;
before(async () => {
  env = await startCreateEnv();
  prog = env.prog;
});
after(async () => { if (env) await env.stop(); });

const open = (hash, routes) => openPage(env, hash, routes);
const eyebrow = (page) => textOf(page, '.page-head .eyebrow');

test('the create home: four ways, their own addresses, the way back', async () => {
  const page = await open('#/create');
  await until(page, () => document.querySelectorAll('.mode-card').length === 4);
  assert.equal(await textOf(page, '.page-head h1'), '新建服务器');
  assert.equal(await eyebrow(page), '四种方式');
  assert.deepEqual(await page.$$eval('.mode-title', (h) => h.map((x) => x.textContent)), ['新建', '导入与接管']);
  assert.deepEqual(await page.$$eval('.mode-card', (c) => c.map((x) => [x.dataset.mode, x.querySelector('.mode-name').textContent])),
    [['new', '从零创建'], ['import', '导入整合包'], ['transfer', '导入交接包'], ['adopt', '接管已有服务器']]);
  // Enter on a focused card opens its mode under its own address.
  await page.focus('.mode-card[data-mode="transfer"]');
  await page.keyboard.press('Enter');
  await until(page, () => location.hash === '#/create/transfer' && document.querySelector('#xf-file'));
  // "返回" goes home, and from home the same call redraws.
  await click(page, '#xf-back');
  await until(page, () => location.hash === '#/create' && document.querySelector('.mode-card'));
  await page.evaluate(() => { document.querySelector('.create-home').dataset.old = '1'; goCreateHome(); });
  await until(page, () => document.querySelector('.create-home') && !document.querySelector('.create-home').dataset.old);
  // The Space key opens the wizard.
  await page.focus('.mode-card[data-mode="new"]');
  await page.keyboard.press('Space');
  await until(page, () => location.hash === '#/create/new' && document.querySelector('.core-card'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The program of these tests runs without a desktop: pages that should offer the folder
// picker are told the computer has one.
const withDisplay = {
  'GET /api/app': async () => {
    const real = await apiCall(prog, '/api/app');
    return { json: { ...real, data: { ...real.data, display: true } } };
  },
};

test('without a desktop the storage place is typed, and held to a whole path', async () => {
  const page = await open('#/create/import');
  await until(page, () => document.querySelector('#imp-root'));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#imp-root').readOnly, document.querySelector('#imp-root-pick').hidden]), [false, true]);
  const cases = [['servers2', /^要填完整路径，以 \/ 开头/], ['/srv/mc', /^$/], ['', /^$/]];
  for (const [typed, want] of cases) {
    await page.$eval('#imp-root', (i, t) => { i.value = t; i.dispatchEvent(new Event('input')); }, typed);
    assert.match(await page.$eval('#imp-root-err', (e) => e.textContent), want, typed);
  }
  // The picker's way where there is a desktop.
  const shown = await open('#/create/import', withDisplay);
  await until(shown, () => document.querySelector('#imp-root'));
  assert.deepEqual(await shown.evaluate(() => [document.querySelector('#imp-root').readOnly, document.querySelector('#imp-root-pick').hidden]), [true, false]);
  await page.close();
  await shown.close();
});

// Every folder field of the create pages: "浏览…" only where a picker window can open; the
// typed field stays either way.
test('without a desktop no folder field offers "浏览…", with one every field does', async () => {
  const fields = [['#/create/import', '#imp-src', '#imp-src-pick'], ['#/create/adopt', '#ad-dir', '#ad-dir-pick'],
    ['#/create/import', '#imp-root', '#imp-root-pick']];
  for (const [hash, field, pick] of fields) {
    for (const [routes, hidden] of [[undefined, true], [withDisplay, false]]) {
      const page = await open(hash, routes);
      await until(page, (f) => document.querySelector(f), field);
      assert.deepEqual(await page.evaluate((f, p) => [!!document.querySelector(f), document.querySelector(p).hidden], field, pick),
        [true, hidden], `${pick} with${hidden ? 'out' : ''} a desktop`);
      await page.close();
    }
  }
});

test('vanilla from start to end: four steps, the exact request, the task finishes and the server runs', async () => {
  const page = await open('#/create/new', withDisplay);
  const sent = recordRequests(page, /^\/api\/(instances|modcart|mcversions)$/);
  await until(page, () => document.querySelectorAll('.core-card').length >= 12);
  // The groups in their order, paper recommended, the first card the only tab stop.
  assert.deepEqual(await page.$$eval('.cg-title', (h) => h.map((x) => x.textContent)),
    ['原版与轻量', '插件服（Bukkit / Spigot 系）', '模组服（加载器）', '混合服（模组 + 插件）', '群组代理']);
  assert.deepEqual(await page.$$eval('.core-card', (c) => c.map((x) => x.dataset.core)),
    ['vanilla', 'paper', 'purpur', 'leaves', 'folia', 'fabric', 'forge', 'neoforge', 'mohist', 'banner', 'velocity', 'waterfall']);
  assert.equal(await page.$eval('.core-card[data-core="paper"]', (c) => c.getAttribute('aria-label').endsWith('（新手推荐）')), true);
  assert.deepEqual(await page.$$eval('.core-card', (c) => c.filter((x) => x.tabIndex === 0).map((x) => x.dataset.core)), ['vanilla']);
  assert.equal(await page.$eval('#wiz-next', (b) => b.disabled), true);
  assert.equal(await eyebrow(page), '第 1 步 / 共 5 步');
  // Arrow keys move the choice and wrap around; Enter goes on.
  await page.focus('.core-card[data-core="vanilla"]');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => [wiz.core, document.activeElement.dataset.core].join()), 'waterfall,waterfall');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => wiz.core), 'vanilla');
  assert.equal(await summary(page), '已选：Vanilla 原版');
  await page.keyboard.press('Enter');
  // Versions from the cached list: the latest release is chosen.
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await eyebrow(page), '第 2 步 / 共 4 步');
  assert.deepEqual(await page.$$eval('.ver-row', (r) => r.map((x) => x.innerText.replace(/\s+/g, ' ').trim())),
    ['1.20.4 最新 2023-12-07 正式版', '1.20.1 2023-06-12 正式版', '1.19.4 2023-03-14 正式版']);
  assert.equal(await page.evaluate(() => wiz.mc), '1.20.4');
  assert.deepEqual((await pills(page)).map((p) => p[0]), ['选核心', '2选版本', '3选构建', '4基本设置']);
  // Snapshots on: the list is read again with the snapshot; the search only filters.
  await click(page, '#wiz-snap');
  await until(page, () => document.querySelector('.ver-row[data-id="24w14a"]'));
  assert.equal(await textOf(page, '.ver-row[data-id="24w14a"] .vr-type'), '快照');
  assert.deepEqual(sent.filter((r) => r.path.startsWith('/api/mcversions')).map((r) => r.path),
    ['/api/mcversions?core=vanilla&snapshots=0', '/api/mcversions?core=vanilla&snapshots=1']);
  await page.type('#wiz-ver-q', '1.20.');
  await until(page, () => document.querySelectorAll('.ver-row').length === 2);
  await page.type('#wiz-ver-q', '9');
  await until(page, () => document.querySelector('.ver-empty')?.textContent === '没有匹配的版本');
  await page.$eval('#wiz-ver-q', (q) => { q.value = '1.20.1'; q.dispatchEvent(new Event('input')); });
  await until(page, () => document.querySelectorAll('.ver-row').length === 1);
  // A double click chooses and goes on; vanilla skips the build step.
  await page.$eval('.ver-row[data-id="1.20.1"]', (r) => r.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
  await until(page, () => document.querySelector('#wiz-name'));
  assert.equal(await page.evaluate(() => [wiz.step, wiz.mc, wiz.build].join('|')), '3|1.20.1|');
  assert.deepEqual(await pills(page), [['选核心', 'done', 0], ['选版本', 'done', 0], ['3选构建', 'skip', -1], ['4基本设置', 'cur', -1]]);
  assert.equal(await page.$eval('.step-pill.skip', (p) => p.title), '原版无需选构建');
  assert.equal(await summary(page), '已选：Vanilla 原版 · 1.20.1');
  // The settings' defaults and the folder preview.
  assert.equal(await page.$eval('#wiz-name', (i) => i.value), '我的Vanilla 原版服务器');
  assert.match(await textOf(page, '#wiz-where'), /^将创建于：.*servers\/Vanilla（可点「浏览」改到其他硬盘）$/);
  await page.$eval('#wiz-name', (i) => { i.value = '全是中文'; i.dispatchEvent(new Event('input')); });
  assert.match(await textOf(page, '#wiz-where'), /servers\/server-（自动）（可点「浏览」改到其他硬盘）$/);
  await page.$eval('#wiz-name', (i) => { i.value = '  Alpha.Test 服  '; i.dispatchEvent(new Event('input')); });
  assert.match(await textOf(page, '#wiz-where'), /servers\/Alpha-Test（可点「浏览」改到其他硬盘）$/);
  assert.equal(await page.$eval('#wiz-xmx', (s) => s.min), '512');
  // Without the EULA nothing is sent and the box is marked.
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-eula-err').textContent === '开服前需要同意 Minecraft EULA');
  assert.equal(await page.$eval('.eula-box', (b) => b.classList.contains('invalid')), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'wiz-eula');
  assert.equal(sent.filter((r) => r.path === '/api/instances').length, 0);
  await click(page, '#wiz-eula');
  assert.equal(await page.$eval('#wiz-eula-err', (e) => e.textContent), '');
  // "上一步" returns to the version step for vanilla; forward again keeps the choices.
  await click(page, '#wiz-back');
  await until(page, () => document.querySelector('.ver-row.on[data-id="1.20.1"]'));
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-name'));
  await page.$eval('#wiz-name', (i) => { i.value = '  页面建的服  '; });
  const port = await freePort();
  await page.$eval('#wiz-port', (i, p) => { i.value = String(p); }, port);
  await page.$eval('#wiz-motd', (i) => { i.value = ' 你好 '; });
  await page.select('#wiz-diff', 'hard');
  await page.select('#wiz-mode', 'creative');
  await click(page, '#wiz-online');
  await click(page, '#wiz-eula');
  await click(page, '#wiz-next');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 15000);
  const posted = sent.filter((r) => r.path === '/api/instances');
  assert.deepEqual(posted.map((r) => r.body), [{
    name: '页面建的服', core: 'vanilla', mc: '1.20.1', build: '', root: '', xmxMb: 4096, port, eula: true,
    onlineMode: true, allowFlight: true, motd: '你好', difficulty: 'hard', gamemode: 'creative',
  }]);
  // Vanilla never reads the draft cart.
  assert.equal(sent.filter((r) => r.path === '/api/modcart').length, 0);
  // The task page follows the real creation to its end.
  const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/task/'.length));
  let snap;
  for (let t = Date.now(); Date.now() - t < 150000; await sleep(250)) {
    snap = (await apiCall(prog, `/api/tasks/${encodeURIComponent(id)}`)).data;
    if (snap && snap.ended) break;
  }
  assert.ok(snap && snap.ended && !snap.error, JSON.stringify(snap));
  await until(page, () => document.querySelector('.task-foot a.primary'), undefined, 20000);
  assert.equal(await textOf(page, '.tp-label'), '部署完成');
  assert.deepEqual(await page.$eval('.task-foot a.primary', (a) => [a.textContent, a.getAttribute('href')]),
    ['完成，进入控制台', `#/inst/${encodeURIComponent('页面建的服')}`]);
  assert.ok((await toasts(page)).includes('服务器创建成功'));
  assert.ok(env.source.hits.includes('/server/1.20.1/server.jar'), env.source.hits.join());
  // The new server is real: it starts, answers a command and stops.
  const list = await apiCall(prog, '/api/instances');
  const made = list.data.find((s) => s.name === '页面建的服');
  assert.equal(made.mc, '1.20.1');
  const props = await apiCall(prog, `/api/instances/${encodeURIComponent('页面建的服')}/properties`);
  const pairs = Object.fromEntries(props.data.pairs.map((p) => [p.key, p.value]));
  assert.deepEqual([pairs['server-port'], pairs.motd, pairs.difficulty, pairs.gamemode, pairs['online-mode']], [String(port), '你好', 'hard', 'creative', 'true']);
  const inst = `/api/instances/${encodeURIComponent('页面建的服')}`;
  const status = async () => (await apiCall(prog, '/api/instances')).data.find((s) => s.name === '页面建的服').status;
  const waitFor = async (want) => {
    for (let i = 0; i < 300 && (await status()) !== want; i++) await sleep(100);
    assert.equal(await status(), want);
  };
  assert.equal((await apiCall(prog, `${inst}/start`, { method: 'POST' })).ok, true);
  await waitFor('running');
  const said = await apiCall(prog, `${inst}/command`, { method: 'POST', body: { cmd: 'say 建好了' } });
  assert.equal(said.ok, true, JSON.stringify(said));
  assert.equal((await apiCall(prog, `${inst}/stop`, { method: 'POST' })).ok, true);
  await waitFor('stopped');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('settings checks: name and port on leaving the field, the first failing field focused, nothing sent', async () => {
  const page = await open('#/create/new');
  const sent = recordRequests(page, /^\/api\/instances$/);
  await chooseCore(page, 'vanilla');
  await until(page, () => !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  await until(page, () => document.querySelector('#wiz-name'));
  await page.$eval('#wiz-name', (i) => { i.value = '   '; i.dispatchEvent(new Event('blur')); });
  assert.equal(await textOf(page, '#wiz-name-err'), '请给服务器起个名字');
  assert.equal(await page.$eval('#wiz-name', (i) => i.classList.contains('invalid')), true);
  // While invalid, every input checks again.
  await page.$eval('#wiz-name', (i) => { i.value = 'a'; i.dispatchEvent(new Event('input')); });
  assert.equal(await textOf(page, '#wiz-name-err'), '');
  for (const bad of ['0', '65536', '1.5', '']) {
    await page.$eval('#wiz-port', (i, v) => { i.value = v; i.dispatchEvent(new Event('blur')); }, bad);
    assert.equal(await textOf(page, '#wiz-port-err'), '端口需为 1 ~ 65535 的整数，不确定就用 25565', bad);
  }
  await page.$eval('#wiz-name', (i) => { i.value = ''; });
  await click(page, '#wiz-next');
  // All three are marked; the name, first in order, gets the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'wiz-name');
  assert.deepEqual(await page.$$eval('.field-err', (e) => e.map((x) => x.textContent).filter(Boolean)),
    ['请给服务器起个名字', '端口需为 1 ~ 65535 的整数，不确定就用 25565', '开服前需要同意 Minecraft EULA']);
  await page.$eval('#wiz-name', (i) => { i.value = 'ok'; i.dispatchEvent(new Event('input')); });
  await click(page, '#wiz-next');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'wiz-port');
  await sleep(300);
  assert.equal(sent.length, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
