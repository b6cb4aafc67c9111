// The instance detail page against the real program: its head, buttons and tabs, with
// server folders running the fake game server. The console tab has its own suite
// (console.test.mjs), so that the two run side by side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { apiCall, until, click } from '../harness.mjs';
import { useDetailEnv, detailPage, tabIds, status } from './detail-support.mjs';

const env = useDetailEnv();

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
  assert.deepEqual(await tabIds(page), ['console', 'players', 'backups', 'tasks', 'gameai', 'common', 'raw', 'jvm']);
  assert.deepEqual(head.labels, ['控制台', '玩家', '备份', '定时任务', '游戏内 AI', '常用设置', '全部配置', '内存 / 启动']);
  assert.equal(head.hrefs[0], '#/inst/alpha/console');
  assert.equal(head.javaHidden, true);
  assert.equal(head.nav, 'instances');
  // The folder menu lists a game server's folders.
  await click(page, '#det-dir');
  await until(page, () => document.querySelectorAll('.dropmenu .mi').length > 0);
  assert.deepEqual(await page.$$eval('.dropmenu .mi-label', (ls) => ls.map((l) => l.textContent)), ['服务器文件夹', '世界存档', '日志', '崩溃报告']);
  await page.keyboard.press('Escape');
  assert.ok(!requests.some((p) => p.endsWith('/mods')), 'a vanilla server never reads its mod list');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a proxy offers console, schedules, resources and launch; its version badge is "v"', async () => {
  const page = await detailPage('#/inst/prox');
  assert.deepEqual(await tabIds(page), ['console', 'tasks', 'res', 'cart', 'jvm']);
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
  assert.deepEqual(await tabIds(page), ['console', 'players', 'backups', 'tasks', 'res', 'cart', 'gameai', 'common', 'raw', 'jvm']);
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
  await apiCall(env.prog, '/api/instances/beta/start', { method: 'POST' });
  await until(page, () => window.__tasks.inst.status === 'running' &&
    document.querySelector('#det-pill .st-label').textContent === '运行中', undefined, 30000);
  assert.ok(await page.evaluate(() => window.__tabPolls > 0));
  assert.equal(await page.$eval('#det-stop', (b) => b.disabled), false);
  assert.equal(await page.$eval('#det-start', (b) => b.disabled), true);
  await apiCall(env.prog, '/api/instances/beta/stop', { method: 'POST' });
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
