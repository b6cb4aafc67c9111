// The players, backups, schedules and resources tabs against the real program: real
// player lists (files of a stopped server, the console of a running fake game server),
// real backups of a real world folder, real policies saved and read back. Only the
// Modrinth search and install are programmed replies: they would reach the internet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, sleep, click } from '../harness.mjs';

let prog;
let browser;
const HOSTILE = '<img src=x onerror="window.__hit=1">';
before(async () => {
  prog = await startProgram(async (dir) => {
    const alpha = await writeFakeServer(dir, 'alpha');
    writeFileSync(join(alpha, 'ops.json'), JSON.stringify([{ uuid: '0', name: 'Admin1', level: 4 }, { name: HOSTILE }]));
    mkdirSync(join(alpha, 'world'), { recursive: true });
    writeFileSync(join(alpha, 'world', 'level.dat'), 'level data '.repeat(4000));
    const run = await writeFakeServer(dir, 'run');
    mkdirSync(join(run, 'world'), { recursive: true });
    writeFileSync(join(run, 'world', 'level.dat'), 'running world');
    await writeFakeServer(dir, 'modded', { core: 'fabric', mc: '1.20.1' });
    const lobby = await writeFakeServer(dir, 'lobby', { core: 'paper', mc: '1.21.4' });
    mkdirSync(join(lobby, 'world'), { recursive: true });
    writeFileSync(join(lobby, 'world', 'level.dat'), 'lobby world');
    // A world whose region folder was moved to another disk behind a link.
    const linked = await writeFakeServer(dir, 'linked');
    mkdirSync(join(linked, 'world'), { recursive: true });
    writeFileSync(join(linked, 'world', 'level.dat'), 'linked world');
    mkdirSync(join(dir, 'ssd', 'region'), { recursive: true });
    symlinkSync(join(dir, 'ssd', 'region'), join(linked, 'world', 'region'));
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

// The detail page of server `name` on `tab`, through its address (in `page` when given).
async function openTab(name, tab, { page } = {}) {
  page = page || await newPage(browser);
  const hash = `#/inst/${encodeURIComponent(name)}/${tab}`;
  if (!page.url().startsWith(prog.base)) await page.goto(`${prog.url}${hash}`, { waitUntil: 'load' });
  else await page.evaluate((h) => { location.hash = h; }, hash);
  await until(page, (t) => document.querySelector(`#det-body[data-tab="${t}"]`)?.firstElementChild, tab, 20000);
  return page;
}

// Draws a tab's function straight into the main element for a server the detail page
// would not open (it shows "服务器不存在" itself), in a view of its own.
async function mountDirect(page, fn, name) {
  await page.evaluate((fnName, instName) => {
    const gen = beginCreateView();
    const body = document.createElement('div');
    body.className = 'tab-body';
    Main().replaceChildren(body);
    window[fnName](body, { name: instName, core: 'vanilla', mc: '1.20.1', status: 'stopped' }, gen);
  }, fn, name);
}

// Notices lie over the top right of the page: closed before a click there.
async function closeToasts(page) {
  await page.evaluate(() => { for (const t of document.querySelectorAll('#toasts .toast')) t.closeToast(); });
  await until(page, () => document.querySelectorAll('#toasts .toast').length === 0);
}
const toasts = (page) => page.$$eval('.toast .t-msg', (ts) => ts.map((t) => t.textContent));
const hasToast = (page, text) => until(page, (t) => [...document.querySelectorAll('.toast .t-msg')].some((e) => e.textContent === t), text);
const sectionOf = (page, key) => page.$eval(`.pl-sec[data-sec="${key}"]`, (s) => ({
  head: s.querySelector('h3').textContent,
  names: [...s.querySelectorAll('.pl-name')].map((n) => n.textContent),
  buttons: [...s.querySelectorAll('.pl-act')].map((b) => `${b.getAttribute('aria-label')}|${b.title}`),
  none: s.querySelector('.pl-none')?.textContent ?? '',
}));

async function waitRunning(name) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const r = await apiCall(prog, '/api/instances');
    if (r.data.find((s) => s.name === name)?.status === 'running') return;
    await sleep(100);
  }
  throw new Error(`${name} did not start`);
}

test('players of a stopped server: the list files, added, removed, refused', async () => {
  const page = await openTab('alpha', 'players');
  await until(page, () => document.querySelector('.pl-sec[data-sec="ops"]'));
  assert.deepEqual(await sectionOf(page, 'online'), { head: '在线玩家（0）', names: [], buttons: [], none: '暂无玩家在线' });
  assert.deepEqual(await sectionOf(page, 'ops'), {
    head: '管理员 OP（2）', names: ['Admin1', HOSTILE],
    buttons: ['移除 Admin1（管理员 OP）|移除', `移除 ${HOSTILE}（管理员 OP）|移除`], none: '',
  });
  assert.deepEqual(await sectionOf(page, 'whitelist'), { head: '白名单（0）', names: [], buttons: [], none: '空' });
  assert.equal(await page.$eval('.pl-sec[data-sec="whitelist"] .hint', (h) => h.textContent), '要在「常用设置」里打开白名单（white-list）才生效。');
  assert.deepEqual(await page.$$eval('.pl-add', (fs) => fs.map((f) => `${f.getAttribute('aria-label')}|${f.placeholder}`)), [
    '添加玩家到白名单|输入玩家名，回车添加', '添加玩家到管理员 OP|输入玩家名，回车添加', '添加玩家到封禁名单|输入玩家名，回车添加']);

  // Blanks only: nothing is sent.
  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/players')) posts++; });
  await page.type('.pl-sec[data-sec="whitelist"] .pl-add', '   ');
  await page.keyboard.press('Enter');
  // A name is sent trimmed; the stopped server's file changes and the list follows.
  await page.type('.pl-sec[data-sec="whitelist"] .pl-add', '  Notch ');
  await page.keyboard.press('Enter');
  await hasToast(page, '已把 Notch 加入白名单');
  assert.equal(await page.$eval('.pl-sec[data-sec="whitelist"] .pl-add', (f) => f.value), '');
  await until(page, () => document.querySelector('.pl-sec[data-sec="whitelist"] h3').textContent === '白名单（1）');
  assert.equal(posts, 1);
  const wl = JSON.parse(readFileSync(join(prog.dir, 'servers', 'alpha', 'whitelist.json'), 'utf8'));
  assert.deepEqual(wl.map((e) => e.name), ['Notch']);
  // Banning, then removing the operator with the hostile name through its badge button.
  await page.type('.pl-sec[data-sec="banned"] .pl-add', 'Griefer');
  await page.keyboard.press('Enter');
  await hasToast(page, '已封禁 Griefer');
  await until(page, () => document.querySelector('.pl-sec[data-sec="banned"] h3').textContent === '封禁名单（1）');
  await click(page, '.pl-sec[data-sec="ops"] .pl-act[aria-label^="移除 Admin1"]');
  await hasToast(page, '已取消 Admin1 的管理员');
  await until(page, () => document.querySelector('.pl-sec[data-sec="ops"] h3').textContent === '管理员 OP（1）');
  // The server refuses a name that is no player name; the notice carries its reason.
  await page.type('.pl-sec[data-sec="ops"] .pl-add', 'no such name!');
  await page.keyboard.press('Enter');
  await hasToast(page, '无法把 no such name! 设为管理员：玩家名不合法（1~16 位字母数字下划线）');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('players of a running server: online names, op and kick through the console', async () => {
  await apiCall(prog, '/api/instances/run/start', { method: 'POST' });
  await waitRunning('run');
  for (const p of ['Steve', 'Alex']) await apiCall(prog, '/api/instances/run/command', { method: 'POST', body: { cmd: `join ${p}` } });
  const page = await openTab('run', 'players');
  await until(page, () => document.querySelector('.pl-sec[data-sec="online"] h3')?.textContent === '在线玩家（2）', undefined, 15000);
  const online = await sectionOf(page, 'online');
  assert.deepEqual(online.names.slice().sort(), ['Alex', 'Steve']);
  assert.ok(online.buttons.includes('OP Steve|设为管理员') && online.buttons.includes('踢 Steve|踢出'), online.buttons.join());
  await click(page, '.pl-act[aria-label="OP Steve"]');
  await hasToast(page, '已把 Steve 设为管理员（名单文件稍后由服务器刷新）');
  // The lists are read and drawn again after each action; wait for that before the next.
  await page.$eval('.pl-tab', (t) => { t.dataset.old = '1'; });
  await until(page, () => document.querySelector('.pl-tab') && !document.querySelector('.pl-tab[data-old]'));
  await closeToasts(page);
  await click(page, '.pl-act[aria-label="踢 Alex"]');
  await hasToast(page, '已踢出 Alex（名单文件稍后由服务器刷新）');
  // The list is read again 800 ms later: Alex left.
  await until(page, () => document.querySelector('.pl-sec[data-sec="online"] h3').textContent === '在线玩家（1）', undefined, 15000);
  // "刷新" reads the lists again: a new player shows up.
  await apiCall(prog, '/api/instances/run/command', { method: 'POST', body: { cmd: 'join Herobrine' } });
  while (!(await apiCall(prog, '/api/instances/run/players')).data.online.includes('Herobrine')) await sleep(50);
  await closeToasts(page);
  await click(page, '.pl-refresh');
  await until(page, () => document.querySelector('.pl-sec[data-sec="online"] h3').textContent === '在线玩家（2）', undefined, 15000);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a list that cannot be read shows the error box', async () => {
  const page = await openTab('alpha', 'players');
  await mountDirect(page, 'renderPlayersTab', 'ghost');
  const box = await until(page, () => document.querySelector('.tab-body .err-box .eb-msg')?.textContent);
  assert.equal(box, '无法读取玩家列表：服务器「ghost」不存在');
  await mountDirect(page, 'renderBackupsTab', 'ghost');
  assert.equal(await until(page, () => document.querySelector('.tab-body .err-box .eb-msg')?.textContent), '无法读取备份列表：服务器「ghost」不存在');
  await mountDirect(page, 'renderTasksTab', 'ghost');
  assert.equal(await until(page, () => document.querySelector('.tab-body .err-box .eb-msg')?.textContent), '无法读取定时任务：服务器「ghost」不存在');
  await page.close();
});

const backupRows = (page) => page.$$eval('.bk-row', (rs) => rs.map((r) => ({
  file: r.querySelector('.bk-file').textContent, meta: r.querySelector('.bk-meta').textContent,
  labels: [...r.querySelectorAll('button')].map((b) => b.getAttribute('aria-label')),
})));

test('backups: a real backup, the number kept, restore and delete', async () => {
  const page = await openTab('alpha', 'backups');
  await until(page, () => document.querySelector('.bk-none')?.textContent === '暂无备份');
  assert.equal(await page.$eval('.bk-keep-n', (f) => f.value), '10');
  assert.equal(await page.$eval('.bk-keep-save', (b) => b.disabled), true);
  // A backup with a label: the button is off while it runs, the list shows the new file.
  // The field takes no more than the file name keeps of a label.
  await page.type('.bk-label', '一二三四五六七八九十一二三四五六七八九十多余的字');
  assert.equal(await page.$eval('.bk-label', (f) => f.value), '一二三四五六七八九十一二三四五六七八九十');
  await page.$eval('.bk-label', (f) => { f.value = ''; });
  await page.type('.bk-label', ' 更新前 ');
  await click(page, '.bk-now');
  const done = await until(page, () => [...document.querySelectorAll('.toast .t-msg')].map((t) => t.textContent).find((t) => t.startsWith('备份完成：')), undefined, 30000);
  const file = done.slice('备份完成：'.length);
  assert.match(file, /更新前/);
  await until(page, () => document.querySelectorAll('.bk-row').length === 1);
  let rows = await backupRows(page);
  assert.equal(rows[0].file, file);
  // Below 1 MB a size reads in KB or bytes, never "0.0 MB": the fake world packs into a
  // few hundred bytes.
  const { sizeMb } = (await apiCall(prog, '/api/instances/alpha/backups')).data.find((b) => b.file === file);
  assert.ok(sizeMb * 1048576 < 1024, String(sizeMb));
  assert.match(rows[0].meta, new RegExp(`^${Math.round(sizeMb * 1048576)} B · \\S`));
  // A size that rounds to 1024 KB reads as 1.0 MB.
  assert.deepEqual(await page.evaluate(() => [65 * 1024 / 1048576, 0.5, 1048575 / 1048576, 1, 1536 / 1024, 0, -1, 'x'].map(backupSizeText)),
    ['65.0 KB', '512.0 KB', '1.0 MB', '1.0 MB', '1.5 MB', '0 B', '0 B', '0 B']);
  assert.deepEqual(rows[0].labels, [`还原 ${file}`, `删除 ${file}`]);
  assert.equal(await page.$eval('.bk-now', (b) => b.disabled), false);

  // The number kept: 0 stores 10, 1500 stores 1000, 2.6 stores 3 (Enter and the button).
  for (const [typed, stored, how] of [['0', 10, 'enter'], ['1500', 1000, 'click'], ['2.6', 3, 'enter']]) {
    await page.$eval('.bk-keep-n', (f) => { f.value = ''; });
    await page.type('.bk-keep-n', typed);
    assert.equal(await page.evaluate(() => dirtyCheck()), 1);
    if (how === 'enter') await page.keyboard.press('Enter');
    else {
      await closeToasts(page);
      await click(page, '.bk-keep-save');
    }
    await hasToast(page, `已设置保留最近 ${stored} 份（下次备份时生效）`);
    await until(page, (n) => document.querySelector('.bk-keep-n').value === String(n) && document.querySelector('.bk-keep-save').disabled, stored);
    assert.equal(await page.evaluate(() => dirtyCheck()), 0);
    assert.equal((await apiCall(prog, '/api/app')).data.config.backupKeep, stored);
  }

  // An unsaved number holds the leave guard.
  await page.type('.bk-keep-n', '7');
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  const ask = await until(page, () => document.querySelector('#modal-root .modal .m-title')?.textContent);
  assert.equal(ask, '放弃未保存的修改？');
  await click(page, '#modal-root [data-act="cancel"]');
  await until(page, () => !document.querySelector('#modal-root .modal-mask:not(.leave)'));
  assert.ok(await page.$('.bk-row'));

  // Restore of the stopped server: the confirmation, then a second backup of the world
  // as it was appears in the list.
  await closeToasts(page);
  await click(page, '.bk-restore');
  const dlg = await until(page, () => {
    const d = document.querySelector('#modal-root .modal');
    return d && { title: d.querySelector('.m-title').textContent, body: d.querySelector('.m-body').innerHTML, ok: d.querySelector('[data-act="ok"]').textContent };
  });
  assert.equal(dlg.title, '还原备份？');
  assert.equal(dlg.body, `将把世界回滚到 <b>${file}</b>。<br>服务器必须是停止状态。当前世界会先自动备份一份。`);
  assert.equal(dlg.ok, '还原');
  await click(page, '#modal-root [data-act="ok"]');
  await hasToast(page, '还原完成');
  await until(page, () => document.querySelectorAll('.bk-row').length === 2, undefined, 15000);
  assert.ok(readFileSync(join(prog.dir, 'servers', 'alpha', 'world', 'level.dat'), 'utf8').startsWith('level data'));

  // Delete: the confirmation names the file; no notice on success.
  rows = await backupRows(page);
  const gone = rows.find((r) => r.file !== file).file;
  await closeToasts(page);
  await click(page, `.bk-row[data-file="${gone}"] .bk-del`);
  const del = await until(page, () => {
    const d = document.querySelector('#modal-root .modal');
    return d && [d.querySelector('.m-title').textContent, d.querySelector('.m-body').textContent, d.querySelector('[data-act="ok"]').textContent];
  });
  assert.deepEqual(del, ['删除备份？', `删除后无法恢复：${gone}`, '删除']);
  await click(page, '#modal-root [data-act="ok"]');
  await until(page, () => document.querySelectorAll('.bk-row').length === 1);
  assert.deepEqual((await backupRows(page)).map((r) => r.file), [file]);
  assert.ok(!(await toasts(page)).some((t) => t.includes('删除')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('what a backup left out stays beside it until dismissed', async () => {
  const page = await openTab('linked', 'backups');
  await until(page, () => document.querySelector('.bk-none'));
  await click(page, '.bk-now');
  const done = await until(page, () => [...document.querySelectorAll('.toast .t-msg')].map((t) => t.textContent).find((t) => t.startsWith('备份完成：')), undefined, 30000);
  const file = /^备份完成：(\d{8}-\d{6}\.zip)。有些东西没放进备份，见列表里这份备份下面的说明$/.exec(done)?.[1];
  assert.ok(file, done);
  const note = () => page.$$eval('.bk-row', (rs) => rs.map((r) => [r.dataset.file, r.querySelector('.bk-left-text')?.textContent ?? '']));
  const said = '备份没有包含世界里的链接（链接和它指向的内容都不在备份里）：world/region';
  await until(page, () => document.querySelector('.bk-row .bk-left-text'));
  assert.deepEqual(await note(page), [[file, said]]);
  // Still there once the notice is gone and the tab drawn again.
  await closeToasts(page);
  await openTab('linked', 'players', { page });
  await openTab('linked', 'backups', { page });
  await until(page, () => document.querySelector('.bk-row'));
  assert.deepEqual(await note(page), [[file, said]]);
  await click(page, '.bk-left-ok');
  await until(page, () => !document.querySelector('.bk-left-out'));
  await openTab('linked', 'players', { page });
  await openTab('linked', 'backups', { page });
  await until(page, () => document.querySelector('.bk-row'));
  assert.deepEqual(await note(page), [[file, '']]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// On a phone the name takes the row's width (two lines at most) and the size and the date
// each stay whole.
test('backups on a narrow phone: the whole name in two lines, the date unbroken', async () => {
  const made = await apiCall(prog, '/api/instances/lobby/backups', { method: 'POST', body: { label: '周末之前存档备份一下' } });
  assert.equal(made.ok, true, JSON.stringify(made));
  const page = await newPage(browser);
  for (const width of [320, 390]) {
    await page.setViewport({ width, height: 800 });
    await openTab('lobby', 'backups', { page });
    await until(page, () => document.querySelector('.bk-row .bk-file'));
    const got = await page.$eval('.bk-row', (row) => {
      const lines = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size;
      };
      const file = row.querySelector('.bk-file');
      const cs = getComputedStyle(row);
      const inner = row.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const parts = [...row.querySelectorAll('.bk-meta .nobr')];
      return { file: file.textContent, lines: lines(file), share: file.getBoundingClientRect().width / inner, meta: parts.map(lines), date: parts[1]?.textContent };
    });
    assert.equal(got.file, made.data.file);
    assert.ok(got.lines <= 2, `${width}: ${JSON.stringify(got)}`);
    assert.ok(got.share > 0.8, `${width}: ${JSON.stringify(got)}`);
    assert.deepEqual(got.meta, [1, 1], `${width}: ${JSON.stringify(got)}`);
    assert.match(got.date, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
  }
  await page.close();
});

test('a restore on a running server is refused by the server', async () => {
  const made = await apiCall(prog, '/api/instances/run/backups', { method: 'POST', body: { label: '' } });
  assert.equal(made.ok, true, JSON.stringify(made));
  await waitRunning('run');
  const page = await openTab('run', 'backups');
  await until(page, () => document.querySelector('.bk-restore'));
  await click(page, '.bk-restore');
  await until(page, () => document.querySelector('#modal-root [data-act="ok"]'));
  await click(page, '#modal-root [data-act="ok"]');
  const t = await until(page, () => [...document.querySelectorAll('.toast.err .t-msg')].map((e) => e.textContent).find((x) => x.startsWith('还原失败')));
  assert.ok(t.startsWith('还原失败'), t);
  await until(page, () => document.querySelectorAll('.bk-row').length === 1);
  await page.close();
});

const schedRows = (page) => page.$$eval('.sc-row', (rs) => rs.map((r) => [r.querySelector('.sc-type').textContent,
  r.querySelector('.sc-at').textContent, r.querySelector('.sc-args').textContent, r.querySelector('.sc-del').getAttribute('aria-label')]));
const barState = (page) => page.$eval('.save-bar .sb-state', (s) => s.textContent);

test('schedules: the working copy, checks, quick times and saving', async () => {
  const page = await openTab('alpha', 'tasks');
  await until(page, () => document.querySelector('.sc-none')?.textContent === '暂无定时任务');
  assert.equal(await page.$eval('.sc-crash', (c) => c.checked), false);
  assert.deepEqual(await page.$eval('.sc-time', (t) => [t.value, t.maxLength, t.inputMode, t.placeholder]), ['04:00', 5, 'numeric', '时:分']);
  assert.deepEqual(await page.$$eval('.sc-kind option', (os) => os.map((o) => `${o.value}=${o.textContent}${o.selected ? '*' : ''}`)),
    ['restart=定时重启*', 'command=定时命令', 'backup=定时备份']);
  assert.equal(await page.$eval('.sc-hint', (h) => h.textContent), '每天到这个时间执行一次（24 小时制，如 04:00、21:30）。');

  const setTime = async (v) => { await page.$eval('.sc-time', (t) => { t.value = ''; }); await page.type('.sc-time', v); };
  // 930 is 09:30; Enter in the time field adds.
  await setTime('930');
  await page.keyboard.press('Enter');
  assert.deepEqual(await schedRows(page), [['定时重启', '每天 09:30', '', '移除 定时重启 每天 09:30']]);
  assert.equal(await barState(page), '1 项修改未保存');
  // Refused times mark the field and keep the focus there; typing clears the error.
  for (const bad of ['24:00', '12:60', '1:2:3']) {
    await setTime(bad);
    await click(page, '.sc-add-btn');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.sc-err').textContent,
      document.querySelector('.sc-time').classList.contains('invalid'), document.activeElement.className]),
    ['时间写成 时:分，如 04:00 或 21:30（24 小时制）', true, 'sc-time mono invalid'], bad);
  }
  await setTime('x');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.sc-err').textContent, document.querySelector('.sc-time').classList.contains('invalid')]), ['', false]);
  // A command needs its text.
  await page.select('.sc-kind', 'command');
  await setTime('21：30');
  await click(page, '.sc-add-btn');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.sc-err').textContent, document.activeElement.className]),
    ['定时命令需要填写命令内容，如 say 大家好', 'sc-cmd']);
  await page.type('.sc-cmd', '  say 大家好 ');
  await page.keyboard.press('Enter');
  assert.deepEqual((await schedRows(page))[1], ['定时命令', '每天 21:30', 'say 大家好', '移除 定时命令 每天 21:30 say 大家好']);
  assert.equal(await page.$eval('.sc-cmd', (f) => f.value), '');
  // Leaving the time field writes a valid time in full.
  await setTime('4:5');
  await page.focus('.sc-cmd');
  assert.equal(await page.$eval('.sc-time', (t) => t.value), '04:05');
  // The switch is the second possible change.
  await click(page, '.sc-crash');
  assert.equal(await barState(page), '2 项修改未保存');

  // A quick button fills the field and explains when it first runs.
  await click(page, '.sc-quick [data-min="10"]');
  const quick = await page.evaluate(() => {
    const { hm, day } = quickTime(new Date(), 10);
    return [document.querySelector('.sc-time').value, hm, document.querySelector('.sc-hint').textContent, day];
  });
  assert.equal(quick[0], quick[1]);
  assert.equal(quick[2], `已设为 ${quick[1]}。${quick[3]} ${quick[1]} 执行第一次，之后每天该时间执行（若只需执行一次，触发后移除即可）。点「添加」并保存后生效。`);
  assert.equal(await page.$eval('.sc-quick button', (b) => b.textContent), '5 分钟后');
  await setTime('1');
  assert.equal(await page.$eval('.sc-hint', (h) => h.textContent), '每天到这个时间执行一次（24 小时制，如 04:00、21:30）。');

  // The leave guard counts the changes.
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  const ok = await until(page, () => document.querySelector('#modal-root [data-act="ok"]')?.textContent);
  assert.equal(ok, '放弃 2 项修改');
  await click(page, '#modal-root [data-act="cancel"]');
  await until(page, () => !document.querySelector('#modal-root .modal-mask:not(.leave)'));

  // Saving stores both; what the server reads back is what was shown.
  await click(page, '.save-bar .sb-save');
  await hasToast(page, '策略已保存并即时生效');
  await until(page, () => document.querySelector('.save-bar .sb-state').textContent === '所有修改已保存');
  const pol = await apiCall(prog, '/api/instances/alpha/policies');
  assert.deepEqual(pol.data, { crashRestart: true, schedules: [{ type: 'restart', at: '09:30' }, { type: 'command', at: '21:30', args: 'say 大家好' }] });

  // Removed and added back unchanged: no change only in the same order.
  await closeToasts(page);
  await click(page, '.sc-del[aria-label="移除 定时命令 每天 21:30 say 大家好"]');
  assert.equal(await barState(page), '1 项修改未保存');
  await page.select('.sc-kind', 'command');
  await setTime('21:30');
  await page.type('.sc-cmd', 'say 大家好');
  await click(page, '.sc-add-btn');
  assert.equal(await barState(page), '所有修改已保存');
  await click(page, '.sc-del[aria-label="移除 定时重启 每天 09:30"]');
  await page.select('.sc-kind', 'restart');
  await setTime('09:30');
  await click(page, '.sc-add-btn');
  assert.equal(await barState(page), '1 项修改未保存');
  assert.deepEqual((await schedRows(page)).map((r) => r[1]), ['每天 21:30', '每天 09:30']);

  // Dropping the changes draws the tab again from the saved policies.
  await closeToasts(page);
  await click(page, '.save-bar .sb-discard');
  await until(page, () => document.querySelectorAll('.sc-row').length === 2 && document.querySelector('.sc-row .sc-at').textContent === '每天 09:30');
  assert.equal(await page.$eval('.sc-crash', (c) => c.checked), true);
  assert.equal(await barState(page), '所有修改已保存');
  assert.deepEqual(page.errors, []);
  await page.close();
});

const HITS = [
  { project_id: 'P1', slug: 'one', title: 'Sodium', description: `fast ${HOSTILE}`, downloads: 1234567, icon_url: 'http://127.0.0.1:1/none.png' },
  { project_id: 'P2', slug: 'two', title: 'Lithium', description: 'also fast', downloads: 12345, icon_url: '' },
];

test('resources: search, newest reply only, install and its failure', async () => {
  const page = await newPage(browser);
  const asked = [];
  const installs = [];
  let releaseInstall;
  const installHeld = new Promise((resolve) => { releaseInstall = resolve; });
  let answered = 0;
  page.on('requestfinished', (r) => { if (r.url().includes('/resources/search')) answered++; });
  await fakeRoutes(page, {
    'GET /api/instances/modded/resources/search': (req) => {
      const q = new URL(req.url()).searchParams.get('q');
      asked.push(q);
      if (q === 'slow') return { json: { ok: true, data: { type: 'mod', hits: [{ ...HITS[1], title: 'Late' }] } }, delay: 700 };
      if (q === 'none') return { json: { ok: true, data: { type: 'mod', hits: [] } } };
      if (q === 'down') return { status: 502, json: { ok: false, error: 'Modrinth 搜索失败: dial tcp: timeout' } };
      return { json: { ok: true, data: { type: 'mod', hits: HITS } } };
    },
    'POST /api/instances/modded/resources/install': async (req) => {
      const body = JSON.parse(req.postData());
      installs.push(body);
      if (body.projectId === 'P2') return { status: 404, json: { ok: false, error: '该资源没有兼容 1.20.1 的版本' }, delay: 200 };
      // Held until the test has seen the busy button: a timed delay can end first on a busy machine.
      await installHeld;
      return { json: { ok: true, data: { file: 'mods/sodium-0.5.3.jar', version: '0.5.3' } } };
    },
  });
  await openTab('modded', 'res', { page });
  await until(page, () => document.querySelector('.rs-q'));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.rs-q').placeholder, document.querySelector('.rs-list').textContent,
    document.querySelector('.rs-bar .hint').textContent]),
  ['搜索 Modrinth 模组（英文名效果更好）', '输入关键词搜索，或直接点搜索看热门资源', '按当前核心与版本过滤；数据来自 Modrinth']);

  // Two searches in a row: only the second list is shown, also after the first answers.
  await page.type('.rs-q', 'slow');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('.rs-list', (l) => l.textContent), '搜索中…');
  await page.$eval('.rs-q', (f) => { f.value = '  '; });
  await click(page, '.rs-go');
  await until(page, () => document.querySelectorAll('.rs-hit').length === 2);
  // The first reply arrives late; give the page a moment to (not) draw it.
  while (answered < 2) await sleep(20);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  const hits = await page.$$eval('.rs-hit', (hs) => hs.map((h) => ({
    title: h.querySelector('.rs-title').textContent, desc: h.querySelector('.rs-desc').textContent,
    dl: h.querySelector('.rs-dl').textContent, img: h.querySelectorAll('img').length, noicon: h.querySelectorAll('.rs-noicon').length,
    btn: [h.querySelector('.rs-install').textContent, h.querySelector('.rs-install').getAttribute('aria-label')],
  })));
  assert.deepEqual(asked, ['slow', '']);
  assert.deepEqual(hits.map((h) => [h.title, h.desc, h.dl, h.noicon, h.btn]), [
    ['Sodium', `fast ${HOSTILE}`, '1.2M', 0, ['安装', '安装 Sodium']],
    ['Lithium', 'also fast', '12k', 1, ['安装', '安装 Lithium']],
  ]);
  // The icon that cannot load is removed.
  await until(page, () => document.querySelectorAll('.rs-hit img').length === 0);

  // Install: busy, then done with a check mark; a failure restores the button.
  await click(page, '.rs-install[aria-label="安装 Sodium"]');
  assert.deepEqual(await page.$eval('.rs-install', (b) => [b.textContent, b.disabled, b.getAttribute('aria-label')]), ['安装中…', true, '安装中… Sodium']);
  releaseInstall();
  await hasToast(page, '已安装 Sodium（mods/sodium-0.5.3.jar）。重启服务器后生效');
  assert.deepEqual(await page.$eval('.rs-install', (b) => [b.textContent, b.disabled, b.getAttribute('aria-label'), b.querySelectorAll('svg').length]),
    ['已安装', true, '已安装 Sodium', 1]);
  await closeToasts(page);
  await click(page, '.rs-install[aria-label="安装 Lithium"]');
  await hasToast(page, '无法安装 Lithium：该资源没有兼容 1.20.1 的版本');
  assert.deepEqual(await page.$$eval('.rs-install', (bs) => bs.map((b) => [b.textContent, b.disabled, b.getAttribute('aria-label')])),
    [['已安装', true, '已安装 Sodium'], ['安装', false, '安装 Lithium']]);
  assert.deepEqual(installs, [{ projectId: 'P1' }, { projectId: 'P2' }]);

  // No hit, and a failed search.
  await page.$eval('.rs-q', (f) => { f.value = 'none'; });
  await click(page, '.rs-go');
  await until(page, () => document.querySelector('.rs-list').textContent === '没有兼容 1.20.1 的结果。换个关键词，或者清空搜索看热门资源');
  await page.$eval('.rs-q', (f) => { f.value = 'down'; });
  await click(page, '.rs-go');
  const err = await until(page, () => document.querySelector('.rs-list .err-box .eb-msg')?.textContent);
  assert.equal(err, '无法获取资源列表');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);

  // A plugin server searches for plugins.
  await openTab('lobby', 'res', { page });
  assert.equal(await until(page, () => document.querySelector('.rs-q')?.placeholder), '搜索 Modrinth 插件（英文名效果更好）');
  await page.close();
});

test('the real resource route refuses a server without add-ons before asking anyone', async () => {
  const r = await apiCall(prog, '/api/instances/alpha/resources/search?q=x');
  assert.deepEqual([r.ok, r.error], [false, '该核心不支持安装模组/插件']);
  const i = await apiCall(prog, '/api/instances/modded/resources/install', { method: 'POST', body: { projectId: '' } });
  assert.deepEqual([i.ok, i.error], [false, '缺少项目 ID']);
});
