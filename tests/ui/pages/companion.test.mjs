// The companion tab against a scripted stand-in of its API: which servers offer it, the
// unsupported card, the install row by state, the friends' guide, settings, zones and
// their dialog, spawning, stopping and removing companions, events, and the LAN view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, writeFakeServer, until, click } from '../harness.mjs';
import { companionView, companionAPI, sharedTab, typeInto, text, refuse } from './ai-tabs-support.mjs';

let prog;
let browser;
let tab;
before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 'neo', { core: 'neoforge' });
    await writeFakeServer(dir, 'old', { core: 'forge', mc: '1.12.2' });
    await writeFakeServer(dir, 'fab', { core: 'fabric' });
    await writeFakeServer(dir, 's');
  });
  browser = await launchBrowser();
  tab = await sharedTab(browser, prog);
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const open = (api) => tab.show('neo', 'companion', api.routes, '#cp-on');
const seen = async (page, want) => until(page, (w) => window.__toastsSeen.includes(w), want);
const tabs = (page) => page.$$eval('.det-tabs a', (as) => as.map((a) => a.dataset.tab));

test('the tab is offered on Forge and NeoForge servers only', async () => {
  for (const [name, want] of [['neo', true], ['old', true], ['fab', false], ['s', false]]) {
    const page = await tab.show(name, 'console', null, '.det-tabs');
    assert.equal((await tabs(page)).includes('companion'), want, name);
  }
});

test('an unsupported game version shows only the card and its reason', async () => {
  const api = companionAPI('old', companionView({ install: { supported: false, reason: '<b>1.12.2</b> 还没有做' } }));
  const page = await tab.show('old', 'companion', api.routes, '.cp-page .warn-card');
  assert.match(await text(page, '.cp-page'), /这台服务器用不了伙伴<b>1\.12\.2<\/b> 还没有做AI 伙伴是一个服务端模组/);
  assert.equal(await page.$('#cp-on'), null);
  assert.equal(await page.$('.cp-page b'), null);
});

test('a build without the companion mod says so, not that the server cannot have it', async () => {
  const api = companionAPI('neo', companionView({ install: { supported: false, inBuild: false, reason: '这个版本的 Tarnhold 没有带伙伴模组：…' } }));
  const page = await tab.show('neo', 'companion', api.routes, '.cp-page .warn-card');
  const shown = await text(page, '.cp-page');
  assert.match(shown, /^这个版本的 Tarnhold 没有带伙伴模组/);
  // How to build one is for the README, not for the one who runs servers.
  assert.doesNotMatch(shown, /Gradle|-D|构建|jar|用不了伙伴|清单|上面列出/);
  assert.equal(await page.$('#cp-on'), null);
});

test('the install row follows the state of the folder and the server', async () => {
  const old = companionView().install.mods.map((m, i) => (i === 0
    ? { ...m, state: 'outdated', version: '0.9.0', files: [{ file: 'tarnhold-companion-0.9.0.jar', keep: false }, { file: 'x.jar.disabled', keep: true, disabled: true }] }
    : m));
  const cases = [
    { over: { install: { mods: old, needed: true, ready: false } }, title: '先停服再安装', button: ['更新', true] },
    { over: { serverStatus: 'stopped', install: { mods: old, needed: true, ready: false, download: 3 * 1048576 } },
      title: '安装缺少的模组', sub: '要从 Modrinth 下载约 3.0 MB', button: ['更新', false] },
    { over: { install: { needed: true, ready: true } }, title: '整理 mods 文件夹', sub: '不用下载。服务器正在运行，装好后要重启才生效。', button: ['安装', false] },
    { over: { restart: true }, title: '装好了，重启服务器后生效' },
    { over: {}, title: '三个都装好了' },
  ];
  for (const c of cases) {
    const api = companionAPI('neo', companionView(c.over));
    const page = await open(api);
    const last = '#cp-install .row-item:last-child';
    assert.equal(await text(page, `${last} .ri-title`), c.title);
    if (c.sub) assert.equal(await text(page, `${last} .ri-sub`), c.sub);
    const btn = await page.$('#cp-install-btn');
    if (c.button) assert.deepEqual(await btn.evaluate((b) => [b.textContent, b.disabled]), c.button);
    else assert.equal(btn, null);
    if (c.title === '先停服再安装') {
      const first = await text(page, '#cp-install .row-item:first-child');
      assert.match(first, /要换/);
      assert.match(first, /装的是 0\.9\.0 · Tarnhold 内置的是 1\.0\.0 · 安装时删掉：tarnhold-companion-0\.9\.0\.jar · 停用着的（不动）：x\.jar\.disabled/);
    }
  }
});

test('installing shows what was written and each fallback as an error', async () => {
  const api = companionAPI('neo', companionView({ serverStatus: 'stopped', install: { needed: true, ready: false } }));
  api.answers.install = { installed: ['playerengine-2.1.jar', 'architectury-9.2.jar'], restart: false, fallback: ['PlayerEngine 用了备用版本'] };
  const page = await open(api);
  await click(page, '#cp-install-btn');
  await seen(page, '已安装：playerengine-2.1.jar、architectury-9.2.jar');
  await seen(page, 'PlayerEngine 用了备用版本');
  assert.equal(await page.$eval('#toasts', (t) => [...t.querySelectorAll('.toast.err .t-msg')].map((m) => m.textContent).join()), 'PlayerEngine 用了备用版本');
  api.fail.install = () => refuse('网络断了', 502);
  await click(page, '#cp-install-btn');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('无法安装伙伴模组')));
});

test('the friends\' guide lists the required mods numbered from 1, never the port or token', async () => {
  const api = companionAPI('neo');
  const page = await open(api);
  await page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.__copied.push(t); } } });
    Object.defineProperty(window, 'isSecureContext', { value: true });
  });
  await click(page, '#cp-guide');
  await seen(page, '已复制给好友的说明');
  const guide = await page.evaluate(() => window.__copied[0]);
  assert.equal(guide, [
    '服务器「neo」开了 Tarnhold 的 AI 伙伴，客户端要装这几个模组（版本和服务器的一样），放进 .minecraft 的 mods 文件夹：',
    '1. Tarnhold 伙伴 1.0.0：找房主要文件 tarnhold-companion-1.0.0.jar',
    '2. PlayerEngine 2.1：https://modrinth.com/mod/playerengine/version/2.1',
    '如果服务器是整合包：先装同一个整合包（版本要和服务器一致），再把上面的模组放进那个整合包的 mods 文件夹。',
    '进服后在聊天里说「@伙伴的名字 话」就能叫它。',
  ].join('\n'));
  assert.doesNotMatch(guide, /25590|token|令牌/);
  // Links only to https pages on Modrinth; the built-in mod offers the mods folder.
  assert.deepEqual(await page.$$eval('#cp-client a', (as) => as.map((a) => a.getAttribute('aria-label'))), ['PlayerEngine 的下载页', 'JEI 的下载页']);
  await click(page, '#cp-client [data-open-mods]');
  await until(page, (n) => window.__toastsSeen.length >= n, 1);
  assert.equal(api.sent.opendir.length, 1);
});

test('a page host other than Modrinth over https gives no link', async () => {
  const v = companionView();
  v.client = [{ id: 'a', name: 'A', version: '1', required: true, page: 'http://modrinth.com/mod/a' },
    { id: 'b', name: 'B', version: '1', required: true, page: 'javascript:alert(1)' },
    { id: 'c', name: 'C', version: '1', required: true, page: 'https://modrinth.com.evil.example/c' }];
  const page = await open(companionAPI('neo', v));
  assert.equal(await page.$('#cp-client a'), null);
});

test('settings: the switch, the limit, the protected mobs and their default', async () => {
  const api = companionAPI('neo');
  const page = await open(api);
  await click(page, '#cp-on');
  await seen(page, '已关掉伙伴：伙伴还在游戏里，但 Tarnhold 不再指挥它们');
  assert.deepEqual(api.sent.settings.at(-1), { enabled: false });
  api.fail.settings = () => refuse('写不进去', 500);
  await click(page, '#cp-on');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('无法打开伙伴')));
  assert.equal(await page.$eval('#cp-on', (e) => e.checked), false);
  delete api.fail.settings;

  for (const bad of ['0', '17', '2.5']) {
    await typeInto(page, '#cp-max', bad);
    await page.keyboard.press('Enter');
    assert.equal(await until(page, () => document.querySelector('#cp-max-err').textContent), '请填 1 到 16 之间的整数');
  }
  await typeInto(page, '#cp-max', '6');
  await page.keyboard.press('Enter');
  await seen(page, '伙伴上限：6 个');

  await typeInto(page, '#cp-deny', 'minecraft:villager，  Creeper');
  await click(page, '#cp-deny-save');
  assert.equal(await until(page, () => document.querySelector('#cp-deny-err').textContent),
    '「Creeper」不是生物 ID（小写字母、数字和 _ . - / :，如 minecraft:villager）');
  await typeInto(page, '#cp-deny', 'minecraft:villager，  wolf mymod:pet/cat');
  await click(page, '#cp-deny-save');
  await seen(page, '不许打：villager、wolf、mymod:pet/cat');
  assert.deepEqual(api.sent.settings.at(-1), { attackDeny: ['minecraft:villager', 'wolf', 'mymod:pet/cat'] });
  assert.equal(await page.$eval('#cp-deny', (e) => e.value), 'minecraft:villager, wolf, mymod:pet/cat');
  await click(page, '#cp-deny-default');
  await seen(page, '已恢复默认：不打村民、流浪商人、铁傀儡、雪傀儡、悦灵');
  assert.deepEqual(api.sent.settings.at(-1), { denyDefault: true });
  assert.equal(await page.$eval('#cp-deny', (e) => e.value), 'minecraft:villager');
  assert.equal(await page.$eval('#cp-deny-save', (e) => e.disabled), true);
});

test('zones: the checks in order with the corner prefix, then saving, editing and deleting', async () => {
  const api = companionAPI('neo', companionView({ settings: { zones: [{ name: 'Base', dim: 'minecraft:overworld', min: [0, -64, 0], max: [10, 320, 10] }] } }));
  const page = await open(api);
  await click(page, '#cp-zone-add');
  await until(page, () => document.activeElement && document.activeElement.id === 'cpz-name');
  const err = () => until(page, () => document.querySelector('.cp-dialog [data-form-err]').textContent);
  const focused = () => page.evaluate(() => document.activeElement.id);
  const steps = [
    [['cpz-name', 'my base'], '名字只能是 1–32 个字母、数字、_、-', 'cpz-name'],
    [['cpz-name', 'base'], '已经有一个叫「base」的区域', 'cpz-name'],
    [['cpz-name', 'farm'], '角 1 的 x：坐标要是整数', 'cpz-1x'],
    [['cpz-1x', '1'], '角 1 的 y：坐标要是整数', 'cpz-1y'],
    [['cpz-1y', '2049'], '角 1 的 y：y 要在 -2048 到 2048 之间', 'cpz-1y'],
    [['cpz-1y', '-64'], '角 1 的 z：坐标要是整数', 'cpz-1z'],
    [['cpz-1z', '1.5'], '角 1 的 z：坐标要是整数', 'cpz-1z'],
    [['cpz-1z', '30000001'], '角 1 的 z：x、z 要在 ±30000000 以内', 'cpz-1z'],
    [['cpz-1z', '5'], '角 2 的 x：坐标要是整数', 'cpz-2x'],
  ];
  for (const [[id, value], want, at] of steps) {
    await typeInto(page, `#${id}`, value);
    await page.keyboard.press('Enter');
    await until(page, (w) => document.querySelector('.cp-dialog [data-form-err]').textContent === w, want);
    assert.equal(await focused(), at, want);
  }
  await page.select('#cpz-dim', 'other');
  await typeInto(page, '#cpz-2x', '9');
  await typeInto(page, '#cpz-2y', '2048');
  await typeInto(page, '#cpz-2z', '9');
  await click(page, '.cp-dialog [data-act="ok"]');
  assert.equal(await err(), '维度要写完整的 ID，比如 minecraft:overworld');
  await typeInto(page, '#cpz-dimid', 'twilightforest:twilight_forest');
  assert.equal(api.sent.settings.length, 0, 'nothing is sent while a check fails');
  await click(page, '.cp-dialog [data-act="ok"]');
  await seen(page, '已添加禁挖区域「farm」');
  assert.deepEqual(api.sent.settings.at(-1).zones.at(-1), { name: 'farm', dim: 'twilightforest:twilight_forest', min: [1, -64, 5], max: [9, 2048, 9] });
  await until(page, () => document.querySelectorAll('#cp-zones [data-zone-edit]').length === 2);
  assert.match(await text(page, '#cp-zones'), /twilightforest:twilight_forest · \(1, -64, 5\) → \(9, 2048, 9\)/);

  // Editing the first moves it to the end; a dimension outside the three opens as "other".
  await click(page, '[data-zone-edit="1"]');
  await until(page, () => document.querySelector('#cpz-dim'));
  assert.equal(await page.$eval('#cpz-dim', (e) => e.value), 'other');
  assert.equal(await page.$eval('#cpz-dimrow', (e) => e.hidden), false);
  await click(page, '.cp-dialog [data-act="cancel"]');
  await click(page, '[data-zone-edit="0"]');
  await until(page, () => document.querySelector('.cp-dialog .m-title').textContent === '编辑禁挖区域「Base」');
  assert.equal(await page.$eval('#cpz-dimrow', (e) => e.hidden), true);
  await click(page, '.cp-dialog [data-act="ok"]');
  await seen(page, '已保存区域「Base」');
  assert.deepEqual(api.sent.settings.at(-1).zones.map((z) => z.name), ['farm', 'Base']);

  await click(page, '[data-zone-del="0"]');
  await until(page, () => document.querySelector('.modal .m-title') && document.querySelector('.modal .m-title').textContent === '删除禁挖区域「farm」？');
  await click(page, '.modal [data-act="ok"]');
  await seen(page, '已删除区域「farm」');
  assert.deepEqual(api.sent.settings.at(-1).zones.map((z) => z.name), ['Base']);
});

test('spawning: the owner filled in for the one online player, names checked before sending', async () => {
  const api = companionAPI('neo', companionView({ companions: [{ id: 1, name: 'Fang', state: 'idle', health: 20, maxHealth: 20, dim: 'minecraft:overworld', x: 1, y: 64, z: 2 }] }));
  api.answers.spawn = (p) => ({ id: 2, name: p.name });
  const page = await open(api);
  await click(page, '#cp-spawn');
  await until(page, () => document.activeElement && document.activeElement.id === 'cps-name');
  assert.equal(await page.$eval('#cps-owner', (e) => e.value), 'Steve');
  assert.deepEqual(await page.$$eval('#cps-near option', (os) => os.map((o) => o.textContent)), ['主人旁边', 'Steve 旁边']);
  const cases = [
    ['', 'cps-name', '名字要 1–16 个字'],
    ['一二三四五六七八九十一二三四五六七', 'cps-name', '名字要 1–16 个字'],
    ['小 方', 'cps-name', /伙伴的名字「小 方」里有不能用的字符.*：玩家要在聊天里用「@名字」叫它/],
    ['a，b', 'cps-name', /里有不能用的字符/],
    ['fANG', 'cps-name', '已经有一个叫「fANG」的伙伴'],
  ];
  for (const [name, at, want] of cases) {
    await page.$eval('#cps-name', (e, v) => { e.value = v; }, name);
    await click(page, '.cp-dialog [data-act="ok"]');
    const got = await until(page, () => document.querySelector('.cp-dialog [data-form-err]').textContent);
    if (want instanceof RegExp) assert.match(got, want);
    else assert.equal(got, want);
    assert.equal(await page.evaluate(() => document.activeElement.id), at);
    await page.$eval('.cp-dialog [data-form-err]', (e) => { e.textContent = ''; });
  }
  await page.$eval('#cps-name', (e) => { e.value = '小方'; });
  await typeInto(page, '#cps-owner', 'bad name');
  await click(page, '.cp-dialog [data-act="ok"]');
  assert.equal(await until(page, () => document.querySelector('.cp-dialog [data-form-err]').textContent), '主人的游戏名只能是 1–20 个字母、数字、_、.');
  assert.equal(api.sent.spawn.length, 0);
  await typeInto(page, '#cps-owner', 'Steve');
  await page.select('#cps-near', 'Steve');
  await click(page, '.cp-dialog [data-act="ok"]');
  await seen(page, '刷出了伙伴「小方」：玩家在聊天里说「@小方 跟着我」试试');
  assert.deepEqual(api.sent.spawn, [{ name: '小方', owner: 'Steve', near: 'Steve' }]);
  await until(page, () => !document.querySelector('.cp-dialog'));
});

test('companions: facts, stopping and removing with the drop switch', async () => {
  const today = Date.now();
  const api = companionAPI('neo', companionView({
    companions: [
      { id: 3, name: '<i>小方</i>', state: 'weird', owner: 'Steve', health: 19.5, maxHealth: 20, dim: 'minecraft:the_nether', x: 1.25, y: 64, z: -3,
        task: { id: 12, op: 'collect', args: { item: 'minecraft:oak_log', count: 16 } },
        lastResult: { task: { id: 11, op: 'goto', args: { x: 10, z: -3 } }, result: 'exploded', detail: '卡住了', at: today } },
      { id: 4, name: '阿黄', state: 'idle', health: 20, maxHealth: 20, dim: 'mymod:sky', x: 0, y: 0, z: 0 },
    ],
    events: Array.from({ length: 40 }, (_, i) => ({ t: new Date(today).toISOString(), level: i === 0 ? 'warn' : 'info', text: `<b>事件 ${i}</b>` })),
  }));
  api.answers.stop = (p) => ({ stopped: p.all ? [12] : [] });
  const page = await open(api);
  const first = await text(page, '.cp-comp:nth-child(1)');
  for (const part of ['<i>小方</i>', '忙', '主人 Steve', '19.5/20 · 下界 1.3, 64, -3', '正在采集 oak_log ×16（任务 12）', '上次：去 (10, -3) 失败了（卡住了） · ']) {
    assert.ok(first.includes(part), `${part} in ${first}`);
  }
  assert.match(await text(page, '.cp-comp:nth-child(2)'), /空闲.*mymod:sky 0, 0, 0/);
  assert.equal(await page.$('#cp-list i'), null);
  assert.equal(await page.$$eval('#cp-events .row-item', (r) => r.length), 30);
  assert.equal(await page.$('#cp-events b'), null);
  assert.equal(await page.$eval('#cp-events .row-item:first-child', (r) => r.classList.contains('cp-ev-warn')), true);
  assert.match(await text(page, '#cp-link'), /已连上伙伴模组 1\.0\.0 · PlayerEngine 2\.1 · 心跳 3 毫秒/);

  await click(page, '[data-stop="3"]');
  await seen(page, '本来就没有在做的任务');
  await click(page, '#cp-stop-all');
  await seen(page, '所有伙伴都停下了');
  assert.deepEqual(api.sent.stop, [{ companion: 3 }, { all: true }]);

  await click(page, '[data-remove="4"]');
  await until(page, () => document.querySelector('.modal input[data-k="drop"]'));
  assert.equal(await page.$eval('.modal input[data-k="drop"]', (e) => e.checked), false);
  await click(page, '.modal .switch');
  await click(page, '.modal [data-act="ok"]');
  await seen(page, '已移除伙伴「阿黄」');
  assert.deepEqual(api.sent.despawn, [{ companion: 4, drop: true }]);
  assert.ok(api.gets >= 2, 'every POST is followed by a fresh read');
});

test('the link row and the notices by state', async () => {
  const cases = [
    [{ link: { state: 'off' } }, /没打开在上面「设置」里打开 AI 伙伴。/],
    [{ serverStatus: 'stopped', link: { state: 'waiting' } }, /等服务器开好开服以后/],
    [{ serverStatus: 'stopping', link: { state: 'waiting' } }, /服务器正在关闭，伙伴留在存档里/],
    [{ link: { state: 'failed', error: 'connection refused', busy: true } }, /连不上connection refused（别的程序占着伙伴模组的控制连接/],
    [{ link: { state: 'odd', error: '' } }, /正在连/],
  ];
  for (const [over, want] of cases) {
    const page = await open(companionAPI('neo', companionView(over)));
    assert.match(await text(page, '#cp-link'), want);
    if (over.link.state !== 'live') {
      assert.equal(await page.$eval('#cp-spawn', (e) => e.disabled), true);
      assert.match(await text(page, '#cp-list'), /连上伙伴模组以后，伙伴会列在这里/);
    }
  }
  const page = await open(companionAPI('neo', companionView({ gameai: { enabled: false },
    install: { loaderWarn: 'NeoForge 要 21.1 以上' }, settings: { pending: true, problems: ['nodig.x 写错了'] } })));
  const notice = await text(page, '#cp-notice');
  assert.match(notice, /加载器的版本不对NeoForge 要 21\.1 以上/);
  assert.match(notice, /需要先在「游戏内 AI」标签里开启该功能/);
  assert.equal(await page.$eval('#cp-notice a', (a) => a.getAttribute('href')), '#/inst/neo/gameai');
  assert.match(await text(page, '#cp-after'), /还没读到.*配置文件里有没生效的条目nodig\.x 写错了/);
});

test('a missing companion mod keeps the switch off and disabled; over the LAN nothing saves', async () => {
  const mods = companionView().install.mods.map((m, i) => (i === 0 ? { ...m, state: 'missing', version: '', files: [] } : m));
  const page = await open(companionAPI('neo', companionView({ install: { mods, needed: true }, settings: { enabled: false } })));
  assert.equal(await text(page, '#cp-on-sub'), '先装伙伴模组，再打开。');
  assert.equal(await page.$eval('#cp-on', (e) => e.disabled), true);

  const api = companionAPI('neo', companionView({ local: false, ai: { enabled: false }, serverStatus: 'stopped', install: { needed: true },
    companions: [{ id: 1, name: 'A', state: 'busy', task: { id: 1, op: 'follow' } }],
    settings: { zones: [{ name: 'z', dim: 'minecraft:the_end', min: [0, 0, 0], max: [1, 1, 1] }] } }));
  const lan = await open(api);
  const enabled = await lan.$$eval('.cp-page input, .cp-page button', (els) => els.filter((e) => !e.disabled).map((e) => e.id || e.textContent));
  assert.deepEqual(enabled, ['cp-guide']);
  assert.equal(await lan.$('[data-go-ai]'), null);
});
