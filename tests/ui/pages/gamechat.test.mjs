// The in-game AI tab against a scripted stand-in of its API: which servers offer it,
// the switch, limits, authorising, the whitelist warning and dialog, the recognition
// test with unsaved values, polls that keep typed text, the history as text, and the
// read-only LAN view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, writeFakeServer, until, toasts, click } from '../harness.mjs';
import { gameView, gameAPI, sharedTab, typeInto, text, refuse } from './ai-tabs-support.mjs';

let prog;
let browser;
let tab;
before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 's');
    await writeFakeServer(dir, 'prox', { core: 'velocity', mc: '3.3.0' });
    await writeFakeServer(dir, 'fab', { core: 'fabric' });
  });
  browser = await launchBrowser();
  tab = await sharedTab(browser, prog);
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const open = (api) => tab.show('s', 'gameai', api.routes, '#gc-on');
const tabs = (page) => page.$$eval('.det-tabs a', (as) => as.map((a) => a.dataset.tab));
const seen = async (page, want) => until(page, (w) => window.__toastsSeen.includes(w), want);

test('the tab is offered on game servers only', async () => {
  for (const [name, want] of [['s', true], ['fab', true], ['prox', false]]) {
    const page = await tab.show(name, 'console', null, '.det-tabs');
    assert.equal((await tabs(page)).includes('gameai'), want, name);
  }
});

test('the switch says how to ask, and goes back when the save fails', async () => {
  const api = gameAPI('s', gameView({ settings: { prefix: '@Bot' } }));
  const page = await open(api);
  await click(page, '#gc-on');
  await seen(page, '已打开游戏内 AI：玩家在聊天里说「@Bot 问题」就能问');
  assert.deepEqual(api.sent.put, [{ enabled: true }]);
  api.fail.put = () => refuse('磁盘满了', 500);
  await click(page, '#gc-on');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('无法关闭游戏内 AI')));
  assert.equal(await page.$eval('#gc-on', (e) => e.checked), true);
  assert.equal(await page.errors.length, 0, page.errors.join('\n'));
});

test('limits: the budget in units of ten thousand, whole numbers elsewhere', async () => {
  const api = gameAPI('s');
  const page = await open(api);
  assert.equal(await page.$eval('#gc-lim-budget', (e) => e.value), '20');
  const cases = [
    { id: 'budget', typed: '1.5', sent: { budget: 15000 }, toast: '全服每天的 token：1.5 万 token' },
    { id: 'cooldown', typed: '1.5', err: '请填不小于 0 的整数（单位：秒）' },
    { id: 'perPlayer', typed: '-2', err: '请填不小于 0 的整数（单位：次）' },
    { id: 'budget', typed: '-0.5', err: '请填不小于 0 的数（单位：万 token）' },
    { id: 'perServer', typed: '', sent: { perServer: 0 }, toast: '全服每天：不限' },
  ];
  for (const c of cases) {
    const before = api.sent.put.length;
    await typeInto(page, `#gc-lim-${c.id}`, c.typed);
    await page.keyboard.press('Enter');
    if (c.err) {
      await until(page, ([id, err]) => document.querySelector(`#gc-lim-${id}-err`).textContent === err, [c.id, c.err]);
      assert.equal(api.sent.put.length, before, `${c.id} ${c.typed} is not sent`);
    } else {
      await seen(page, c.toast);
      assert.deepEqual(api.sent.put.at(-1), c.sent);
    }
  }
  // The cost estimate follows the saved budget: 2 yuan a million, 15000 a day.
  assert.match(await text(page, '#gc-cost'), /每天 1\.5 万 token 约 ¥0\.03。/);
});

test('authorising by name: the checks in order, case-insensitive duplicates, withdrawing every match', async () => {
  const api = gameAPI('s', gameView({
    settings: { allowed: ['Steve', 'STEVE', 'Alex'] },
    players: [{ name: 'Steve', online: true, allowed: true }, { name: 'Alex', seen: true, allowed: true }],
  }));
  const page = await open(api);
  const cases = [
    ['', '先填玩家名'],
    ['A'.repeat(17), '玩家名最多 16 个字'],
    ['@a', '以 @ 开头的名字不行（写进命令会变成目标选择器）'],
    ['a"b', /双引号/],
    ['a\\b', /反斜杠/],
    ['小明', '名字只能是英文字母、数字和半角符号（不能有中文、空格和 < >）'],
    ['a<b', '名字只能是英文字母、数字和半角符号（不能有中文、空格和 < >）'],
    ['steve', 'steve 已经授权了'],
  ];
  for (const [typed, want] of cases) {
    // Typed whole: a field that cut a long name would authorise someone else.
    await typeInto(page, '#gc-auth-name', typed);
    await click(page, '#gc-auth');
    const got = await until(page, () => document.querySelector('#gc-auth-name-err').textContent);
    if (want instanceof RegExp) assert.match(got, want, typed);
    else assert.equal(got, want, typed);
  }
  assert.equal(api.sent.put.length, 0);

  await click(page, '[data-allow="Steve"]');
  await seen(page, '已收回 Steve 的执行权限');
  assert.deepEqual(api.sent.put.at(-1), { allowed: ['Alex'] });

  await typeInto(page, '#gc-auth-name', 'Herobrine');
  await page.keyboard.press('Enter');
  await seen(page, '已允许 Herobrine 让 AI 执行命令（没有开启白名单，见上面的提醒）');
  assert.deepEqual(api.sent.put.at(-1), { allowed: ['Alex', 'Herobrine'] });
  assert.equal(await page.$eval('#gc-auth-name', (e) => e.value), '');

  api.fail.put = () => refuse('写不进去', 500);
  await typeInto(page, '#gc-auth-name', 'Notch');
  await click(page, '#gc-auth');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('无法允许 Notch 让 AI 执行命令')));
  assert.equal(await page.$eval('#gc-auth-name', (e) => e.value), 'Notch', 'a typed name stays after a failure');
});

test('the whitelist warning names the last authorised player and goes once the list is on', async () => {
  const api = gameAPI('s', gameView({
    settings: { allowed: ['Steve'] },
    running: false,
    players: [
      { name: 'Steve', online: true, allowed: true },
      { name: 'bad-name', seen: true },
      { name: 'Listed', online: true, whitelist: true },
      { name: 'Quiet' },
    ],
  }));
  const page = await open(api);
  assert.match(await text(page, '#gc-wl-card'), /「Steve」/);
  await typeInto(page, '#gc-auth-name', 'Alex');
  await click(page, '#gc-auth');
  await until(page, () => /「Alex」/.test(document.querySelector('#gc-wl-card').textContent));

  await click(page, '#gc-wl-on');
  await until(page, () => document.querySelector('.gc-wl-dialog'));
  const dlg = await text(page, '.gc-wl-dialog');
  assert.match(dlg, /服务器停着：直接改名单文件，并把 server.properties 的 white-list 改成 true。/);
  const boxes = await page.$$eval('.gc-wl-dialog input[data-k]', (bs) => bs.map((b) => b.dataset.k));
  assert.deepEqual(boxes, ['Steve', 'Alex']);
  assert.match(dlg, /bad-name 不是 1–16 个字母、数字或下划线/);
  assert.match(dlg, /已经在白名单里：Listed/);
  assert.doesNotMatch(dlg, /Quiet/);
  await click(page, '.gc-wl-dialog input[data-k="Alex"]');
  await click(page, '.gc-wl-dialog [data-act="ok"]');
  await seen(page, '已把 Steve 加进白名单，并开启了白名单');
  assert.deepEqual(api.sent.wl, [{ players: ['Steve'] }]);
  await until(page, () => !document.querySelector('#gc-wl-card'));
});

test('an offline-mode server with someone authorised warns that names can be taken', async () => {
  const api = gameAPI('s', gameView({ settings: { allowed: ['Steve'] }, whitelistOn: true, onlineMode: false }));
  const page = await open(api);
  assert.match(await text(page, '#gc-warn'), /离线模式下名字能被冒用/);
  assert.equal(await page.$('#gc-wl-card'), null);
});

test('an offline-mode server without a whitelist has one warning, which says what the whitelist stops', async () => {
  const api = gameAPI('s', gameView({ settings: { allowed: ['Steve'] }, whitelistOn: false, onlineMode: false }));
  const page = await open(api);
  await until(page, () => document.querySelector('#gc-wl-card'));
  assert.equal(await page.$$eval('#gc-warn .warn-card', (cs) => cs.length), 1);
  assert.doesNotMatch(await text(page, '#gc-warn'), /都一样/);
});

test('the test sends the unsaved prefix, aliases and pattern and shows the result', async () => {
  const api = gameAPI('s');
  api.result = {
    format: 'forge', thread: 'Server thread', chat: true, player: 'Steve', message: '!ai /私 hi',
    ask: { prefix: '!ai', opts: ['私'], question: 'hi' }, online: true, authorized: true, result: '会回答 Steve 的问题',
  };
  const page = await open(api);
  await typeInto(page, '#gc-prefix', ' !ai ');
  await typeInto(page, '#gc-aliases', '@小助手，@bot、 ;@x');
  await click(page, '#gc-run');
  assert.equal(await until(page, () => document.querySelector('#gc-line-err').textContent), '先贴一行日志');
  assert.equal(api.sent.test.length, 0);
  await click(page, '#gc-sample');
  await page.focus('#gc-line');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.gc-verdict'));
  assert.deepEqual(api.sent.test[0], {
    line: '[20:15:31] [Server thread/INFO] [minecraft/MinecraftServer]: [Not Secure] <Steve> @AI /私 今晚怎么打末影龙',
    aliases: ['@小助手', '@bot', '@x'], pattern: '', prefix: '!ai',
  });
  const dl = await page.$$eval('.gc-dl dt, .gc-dl dd', (es) => es.map((e) => e.textContent));
  assert.deepEqual(dl, ['日志格式', 'Forge / NeoForge', '线程', 'Server thread', '玩家', 'Steve在线能执行命令', '正文', '!ai /私 hi',
    '前缀', '!ai', '选项', '/私', '问题', 'hi']);
  assert.equal(await page.$eval('.gc-verdict', (e) => e.classList.contains('hit')), true);
  assert.equal(api.sent.put.length, 0, 'the test saves nothing');

  api.fail.test = () => refuse('自定义正则写错了：missing )');
  await click(page, '#gc-run');
  assert.equal(await until(page, () => document.querySelector('#gc-line-err').textContent), '自定义正则写错了：missing )');
});

test('a poll keeps the typed prefix and its focus; saving trims and shows the saved value', async () => {
  const api = gameAPI('s');
  const page = await open(api);
  await typeInto(page, '#gc-prefix', '@Hel');
  const gets = api.gets;
  api.view = gameView({ today: { count: 9, tokens: 123456, top: [] } });
  await until(page, () => /今天全服问了 9 次，用了 12.3 万 token。/.test(document.querySelector('#gc-usage').textContent), undefined, 20000);
  assert.ok(api.gets > gets);
  assert.equal(await page.$eval('#gc-prefix', (e) => [e.value, document.activeElement === e].join()), '@Hel,true');
  assert.equal(await text(page, '#gc-top'), '今天还没有人问过。');

  await typeInto(page, '#gc-prefix', '   ');
  await page.keyboard.press('Enter');
  assert.equal(await until(page, () => document.querySelector('#gc-prefix-err').textContent), '前缀不能是空的');
  api.fail.put = () => refuse('前缀最多 16 个字');
  await typeInto(page, '#gc-prefix', '@x');
  await click(page, '#gc-prefix-save');
  assert.equal(await until(page, () => document.querySelector('#gc-prefix-err').textContent === '前缀最多 16 个字'), true);
  assert.equal((await toasts(page)).some((t) => t.includes('保存失败')), false, 'a refusal shown under the field gives no toast');
  delete api.fail.put;
  await typeInto(page, '#gc-prefix', ' @Helper ');
  await click(page, '#gc-prefix-save');
  await seen(page, '触发前缀改成了 @Helper');
  assert.equal(await page.$eval('#gc-prefix', (e) => e.value), '@Helper');
  assert.equal(await text(page, '#gc-prefix-err'), '');
});

test('the history shows outside text as text, with its marks, commands and usage', async () => {
  const now = new Date().toISOString();
  const api = gameAPI('s', gameView(), [
    { t: now, player: 'Steve', kind: 'ask', opts: ['私'], exec: true, question: '<img src=x onerror=alert(1)>',
      reply: '<b>好的</b>', private: true, cut: true,
      commands: [
        { command: 'time set day', run: 'time set day', ok: true, output: 'Set the time to 1000\n<script>' },
        { command: 'op Steve', ok: false, reason: '不允许的命令' },
      ],
      usage: { input: 9000, output: 800, cacheRead: 150, cacheWrite: 50 }, cost: { CNY: 0.02 } },
    { t: '2020-03-09T06:05:00Z', player: 'Alex', kind: 'silenced', note: '刷屏' },
    { t: now, player: 'Alex', kind: 'weird', err: '出错了' },
  ]);
  const page = await open(api);
  await until(page, () => document.querySelectorAll('.gc-rec').length === 3);
  assert.equal(await page.$('#gc-hist img, #gc-hist b, #gc-hist script'), null);
  const first = await text(page, '.gc-rec:nth-child(1)');
  for (const part of ['<img src=x onerror=alert(1)>', '<b>好的</b>（只发给 Steve）（游戏里截断了）', '提问', '/私', '可执行命令',
    '/time set day', '/op Steve', '没执行：不允许的命令', '用了 1 万 token · 约 ¥0.02']) {
    assert.ok(first.includes(part), `${part} in ${first}`);
  }
  assert.equal(await page.$eval('.gc-rec:nth-child(1) .gc-out', (e) => e.textContent), 'Set the time to 1000\n<script>');
  assert.match(await text(page, '.gc-rec:nth-child(2)'), /3月9日 .*刷屏静默.*刷屏/);
  assert.equal(await page.$eval('.gc-rec:nth-child(2) .tag', (e) => e.className), 'tag warn');
  assert.match(await text(page, '.gc-rec:nth-child(3)'), /weird.*出错了/);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
});

test('an empty history invites a first question; a failed first read shows the error box', async () => {
  const api = gameAPI('s', gameView({ settings: { prefix: '@Bot' } }), []);
  api.fail.log = () => refuse('读不了', 500);
  const page = await open(api);
  await until(page, () => /无法读取最近的问答/.test(document.querySelector('#gc-hist').textContent));
  delete api.fail.log;
  await until(page, () => /在游戏里说「@Bot 你好」试试。/.test(document.querySelector('#gc-hist').textContent), undefined, 20000);
});

test('a failed first read shows only the error box', async () => {
  const api = gameAPI('s');
  api.fail.get = () => refuse('服务器不存在', 404);
  const page = await tab.show('s', 'gameai', api.routes, '.det-body .err-box');
  assert.match(await text(page, '.det-body'), /无法读取游戏内 AI 的设置/);
  assert.equal(await page.$('#gc-on'), null);
});

test('over the LAN everything that saves is disabled and the test still runs', async () => {
  const api = gameAPI('s', gameView({ local: false, ai: { enabled: false, missing: 'API Key', quotaUsed: 0, quotaLimit: 0 },
    settings: { allowed: ['Steve'] }, players: [{ name: 'Steve', allowed: true }] }));
  api.result = { format: '', chat: false, online: false, authorized: false, result: '这一行不是聊天' };
  const page = await open(api);
  const enabled = await page.$$eval('.gc-page input, .gc-page button', (els) => els.filter((e) => !e.disabled).map((e) => e.id));
  assert.deepEqual(enabled.sort(), ['gc-line', 'gc-run', 'gc-sample']);
  const notice = await text(page, '#gc-notice');
  assert.match(notice, /AI 还没配置/);
  assert.match(notice, /局域网打开时/);
  assert.equal(await page.$('[data-go-ai]'), null);
  assert.match(await text(page, '#gc-usage'), /还差：API Key。/);
  await click(page, '#gc-sample');
  await click(page, '#gc-run');
  await until(page, () => document.querySelector('.gc-verdict'));
  assert.equal(await page.$eval('.gc-verdict', (e) => e.classList.contains('hit')), false);
  assert.match(await text(page, '.gc-dl'), /认不出/);
});

test('templates and the advanced switches save one field and go back on failure', async () => {
  const api = gameAPI('s');
  const page = await open(api);
  assert.match(await text(page, '#gc-tpl'), /给物品 默认关/);
  await click(page, '[data-tpl="give"]');
  await seen(page, '已打开「给物品」');
  assert.deepEqual(api.sent.put.at(-1), { templates: { give: true } });
  assert.equal(await page.$eval('.gc-adv-row', (e) => getComputedStyle(e).display), 'none');
  await page.focus('#gc-adv-head');
  await page.keyboard.press('Enter');
  await until(page, () => getComputedStyle(document.querySelector('#gc-loose')).visibility === 'visible' &&
    document.querySelector('.gc-adv.open'));
  api.fail.put = () => refuse('不行', 500);
  await click(page, '#gc-loose');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('无法打开「放宽名字规则」')));
  assert.equal(await page.$eval('#gc-loose', (e) => e.checked), false);
  delete api.fail.put;
  await typeInto(page, '#gc-pattern', '^(?P<name>\\w+): (?P<msg>.+)$');
  await click(page, '#gc-pattern-save');
  await seen(page, '已保存自定义正则');
  assert.deepEqual(api.sent.put.at(-1), { pattern: '^(?P<name>\\w+): (?P<msg>.+)$' });
});
