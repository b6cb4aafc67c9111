// The shared widgets through page.evaluate: formats, version compare, the game's text
// codes, the memory control, pixel art and the task list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, newPage, fakeRoutes, until } from '../harness.mjs';

let prog;
let browser;
let page;
before(async () => {
  prog = await startProgram();
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

test('formats', async () => {
  const got = await page.evaluate(() => ({
    bytes: [0, -5, 1, 512, 1023, 1023.6, 1024, 1536, 1048575, 1048576 * 1.5, 1073741824 - 1, 1073741824 * 3, 1099511627776].map(fmtBytes),
    dur: [-3, 0, 45, 60, 299, 3600, 7980].map(fmtDur),
    tokens: [0, 999, 9999, 10000, 12345, 30000, 1234567].map(fmtTokens),
    money: [[0.005, 'USD'], [0, 'CNY'], [0.01, 'USD'], [1.234, 'CNY'], [0.12345, 'EUR']].map(([a, c]) => fmtMoney(a, c)),
    cost: [{ USD: 0.12, CNY: 0.3 }, { CNY: 0.3 }, { USD: 0, CNY: 0 }, null, { USD: 0.004 }].map(fmtCost),
  }));
  assert.deepEqual(got, {
    bytes: ['', '', '1 B', '512 B', '1023 B', '1.0 KB', '1.0 KB', '1.5 KB', '1.0 MB', '1.5 MB', '1.0 GB', '3.0 GB', '1024.0 GB'],
    dur: ['0s', '0s', '45s', '1m', '4m', '1h0m', '2h13m'],
    tokens: ['0', '999', '9,999', '1 万', '1.2 万', '3 万', '123.5 万'],
    money: ['$0.0050', '¥0.00', '$0.01', '¥1.23', '$0.12'],
    cost: ['约 $0.12 + ¥0.30', '约 ¥0.30', '', '', '约 $0.0040'],
  });
});

test('a name or title breaks anywhere only for a run of 16 characters a line cannot break in', async () => {
  const cases = [
    ['stopped-vanilla', false], ['WholeFamilyMinecraftSurvivalServer2026', true], ['abcdefghijklmno', false], ['abcdefghijklmnop', true],
    ['Before-update-1.21.4', true], ['周末一起玩的生存服务器 Survival with friends 2026', false],
    // Chinese characters and punctuation are places a line may break: they end a run.
    ['删除服务器「stopped-vanilla」？', false], ['我的世界生存服务器我的世界生存服务器', false], ['周末服Survival2026备份', false],
    ['交接「WholeFamilyMinecraftSurvivalServer2026」', true], ['', false], [null, false],
  ];
  const got = await page.evaluate((c) => c.map(([text]) => longWordIn(text)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want), cases.map(([text]) => text).join(' | '));
  // A dialog's title is marked by the same rule.
  const marked = await page.evaluate(() => ['删除服务器「stopped-vanilla」？', '删除服务器「WholeFamilyMinecraftSurvivalServer2026」？'].map((t) => {
    const m = openModal(`<div class="m-title">${esc(t)}</div>`);
    const on = m.dialog.querySelector('.m-title').classList.contains('unbroken');
    m.close();
    return on;
  }));
  assert.deepEqual(marked, [false, true]);
});

test('version compare', async () => {
  const cases = [['1.20.1', '1.20', 1], ['26.1', '1.21.4', 1], ['1.21-pre1', '1.21', 0], ['1.8.9', '1.12', -1],
    ['1.20', '1.20.0', 0], ['', '0', 0], ['b1.7', '1.0', -1], ['1.21.10', '1.21.9', 1]];
  const got = await page.evaluate((cases) => cases.map(([a, b]) => verCmp(a, b)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  assert.deepEqual(await page.evaluate(() => [verGte('1.20.5', '1.20.5'), verLt('1.16.5', '1.17'), verLt('1.17', '1.17'), verParts('1.21-pre1')]),
    [true, true, false, [1, 21]]);
});

test('message of the day: codes, colours for the mode, text only', async () => {
  const render = (text, theme = 'dark', preview = false) => page.evaluate((text, theme, preview) => {
    document.documentElement.dataset.theme = theme;
    const el = document.createElement('div');
    if (preview) el.className = 'motd-preview';
    renderMotd(el, text);
    return [...el.childNodes].map((n) => [n.textContent, n.style.color, n.style.fontWeight, n.style.fontStyle, n.style.textDecoration, n.childElementCount]);
  }, text, theme, preview);
  assert.deepEqual(await render('§lA§aB'), [['A', 'rgb(170, 170, 170)', '600', '', '', 0], ['B', 'rgb(85, 255, 85)', '', '', '', 0]]);
  assert.deepEqual((await render('end§')).map((r) => r[0]), ['end§']);
  assert.deepEqual((await render('a§zb&ac')).map((r) => r[0]), ['a', 'b&ac']);
  assert.deepEqual(await render('§Co§n§mx§ry', 'light'), [['o', 'rgb(140, 47, 47)', '', '', '', 0],
    ['x', 'rgb(140, 47, 47)', '', '', 'underline line-through', 0], ['y', 'rgb(89, 89, 89)', '', '', '', 0]]);
  assert.deepEqual((await render('§6g', 'light', true))[0][1], 'rgb(255, 170, 0)');
  assert.deepEqual(await render(''), [['(预览)', 'rgb(102, 102, 102)', '', '', '', 0]]);
  assert.deepEqual(await render('§a'), [['(预览)', 'rgb(102, 102, 102)', '', '', '', 0]]);
  assert.deepEqual((await render('<img src=x onerror="window.__hit=1">§o<b>')).map((r) => [r[0], r[5]]), [['<img src=x onerror="window.__hit=1">', 0], ['<b>', 0]]);
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
});

test('memory control: cells, clamping and the status line', async () => {
  const run = (opts, action) => page.evaluate((opts, action) => {
    const mount = document.createElement('div');
    document.body.appendChild(mount);
    renderMemoryControl(mount, { sliderId: 'mem-test', ...opts });
    const field = mount.querySelector('.mem-exact');
    if (action) {
      field.value = action;
      field.dispatchEvent(new Event('input'));
      field.dispatchEvent(new Event('change'));
    }
    const cells = [...mount.querySelectorAll('.mem-bar i')].map((i) => i.className[0] || '-').join('');
    const out = { cells, title: mount.querySelector('.mem-bar').title, status: mount.querySelector('.mem-status').textContent,
      field: field.value, range: document.getElementById('mem-test').value, gb: mount.querySelector('.mem-gb').textContent };
    mount.remove();
    return out;
  }, opts, action);
  const big = await run({ min: 1024, max: 32768, value: 4096, totalMb: 65536, availMb: 40960 });
  assert.equal(big.cells.length, 43);
  assert.equal(big.title, '1 格 = 1536 MB');
  assert.equal(big.cells, `${'u'.repeat(16)}${'a'.repeat(3)}${'-'.repeat(24)}`);
  assert.equal(big.status, '其他程序已用 24.0 GB · 本服分配 4.0 GB / 共 64.0 GB · 1 格 = 1536 MB');
  const none = await run({ min: 512, max: 8192, value: 2048, totalMb: 0 });
  assert.deepEqual([none.cells, none.title, none.status], [`aaaa${'-'.repeat(12)}`, '1 格 = 512 MB', '本服分配 2.0 GB']);
  // Over the available memory: red cells and the warning.
  const over = await run({ min: 512, max: 16384, value: 6144, totalMb: 8192, availMb: 4096 });
  assert.equal(over.cells, 'uuuuuuuuaaaaaaaa');
  const over2 = await run({ min: 512, max: 16384, value: 1024, totalMb: 8192, availMb: 4096 }, '6000');
  assert.equal(over2.cells, 'uuuuuuuuaaaaaaaa');
  assert.equal(over2.status.endsWith('超过当前可用 4.0 GB，可能会卡，或者内存分配失败'), true);
  const over3 = await run({ min: 512, max: 16384, value: 1024, totalMb: 8192, availMb: 2048 }, '4096');
  assert.equal(over3.cells, 'uuuuuuuuuuuuaaaa');
  const over4 = await run({ min: 512, max: 16384, value: 1024, totalMb: 16384, availMb: 2048 }, '4096');
  assert.equal(over4.cells, `${'u'.repeat(28)}aaaa`);
  // The typed value is clamped when committed and kept exact on the slider.
  assert.deepEqual([over2.field, over2.range, over2.gb], ['6000', '6000', '5.9 GB']);
  const clamped = await run({ min: 1024, max: 4096, value: 2048, totalMb: 8192, availMb: 8192 }, '99999');
  assert.deepEqual([clamped.field, clamped.range], ['4096', '4096']);
  const junk = await run({ min: 1024, max: 4096, value: 2048, totalMb: 8192, availMb: 8192 }, 'abc');
  assert.deepEqual([junk.field, junk.range], ['1024', '1024']);
  const gc = await run({ min: 1024, max: 65536, value: 20480, totalMb: 65536, availMb: 60000 });
  assert.equal(gc.status.endsWith('分配内存过大可能加剧 Java 垃圾回收（GC）停顿，导致游戏周期性掉帧。'), true);
  const lowMax = await run({ min: 2048, max: 1024, value: 512, totalMb: 8192 });
  assert.deepEqual([lowMax.field, lowMax.range], ['2048', '2048']);
});

test('pixel art: every motif is 12 × 12, unknown cores get cobblestone in grey', async () => {
  const got = await page.evaluate(() => {
    const bad = Object.entries(THPixel.MOTIFS).filter(([, rows]) => rows.length !== 12 || rows.some((r) => r.length !== 12)).map(([k]) => k);
    const unknown = document.createElement('div');
    unknown.innerHTML = avatarOf('<x>', 'lg') + coreBadge('<x>') + avatarOf('fabric');
    const svg = THPixel.emptySVG(240);
    const e = document.createElement('div');
    e.innerHTML = svg;
    return {
      bad,
      unknown: [unknown.children[0].dataset.core, unknown.children[0].style.getPropertyValue('--c'), unknown.children[1].textContent,
        unknown.querySelectorAll('x').length, unknown.children[2].dataset.core, unknown.children[0].className],
      empty: [e.firstChild.getAttribute('width'), e.firstChild.getAttribute('height'), e.firstChild.getAttribute('viewBox'),
        e.querySelectorAll('rect[style="fill:var(--accent)"]').length > 0, e.querySelectorAll('rect').length < 200],
      icons: [icon('warn').includes('<path'), icon('nope'), icon('<x>')],
    };
  });
  assert.deepEqual(got.bad, []);
  assert.deepEqual(got.unknown, ['_unknown', '#7a8aa0', '<x>', 0, 'fabric', 'px-avatar lg']);
  assert.deepEqual(got.empty, ['240', '150', '0 0 48 30', true, true]);
  assert.equal(got.icons[0], true);
  assert.equal(got.icons[1], got.icons[2]);
});

test('rows and page header escape their texts', async () => {
  const got = await page.evaluate(() => {
    const d = document.createElement('div');
    d.innerHTML = pageHead('<i>t</i>', '<b>rich</b>', '<button>a</button>', [{ label: '<u>服务器</u>', href: '#/instances' }, { label: 'x' }], '第 1 步', 'eb') +
      group([riRow({ ico: 'gear', title: '<s>t</s>', sub: '<b>s</b>', key: 'C:\\<k>' }), switchRow('bolt', '自动', '说明', 'auto"x', true)], { ico: true });
    return [d.querySelector('h1').textContent, d.querySelectorAll('.sub b').length, d.querySelector('.crumbs a').textContent,
      d.querySelector('#eb').textContent, d.querySelector('.ri-title').textContent, d.querySelector('.ri-key').textContent,
      d.querySelector('input[data-cfg]').dataset.cfg, d.querySelector('input[data-cfg]').checked, d.querySelector('.group').className];
  });
  assert.deepEqual(got, ['<i>t</i>', 1, '<u>服务器</u>', '第 1 步', '<s>t</s>', 'C:\\<k>', 'auto"x', true, 'group has-ico']);
});

test('task list: states, buttons and a failure only when nothing was shown', async () => {
  const p = await newPage(browser);
  let reply = { status: 500, json: { ok: false, error: 'boom' } };
  await fakeRoutes(p, { 'GET /api/tasks': () => reply });
  await p.goto(prog.url, { waitUntil: 'load' });
  await until(p, () => curHash === '#/instances');
  // The page refreshes the same slot on its own; a refresh asked while one runs does
  // nothing, so the test waits for the page's own before asking and after.
  const fill = () => p.evaluate(async () => {
    const slot = document.getElementById('inst-tasks');
    const idle = async () => { while (slot.thTaskBusy) await new Promise((r) => setTimeout(r, 10)); };
    await idle();
    await refreshTaskList(slot, viewGen);
    await idle();
    return [slot.hidden, slot.innerText.trim(), [...slot.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('aria-label')])];
  });
  const failed = await fill();
  assert.equal(failed[0], false);
  assert.equal(failed[1], '暂时无法获取后台任务，稍后自动重试');
  reply = { json: { ok: true, data: [
    { id: 't1', title: '<b>部署</b>', ended: false, label: '下载 Java', done: 1, total: 2, warningCount: 0, pendingCount: 0 },
    { id: 't 2', title: '导入', ended: true, error: 'x', warningCount: 0, pendingCount: 0 },
    { id: 't3', title: '导入包', ended: true, warningCount: 1, pendingCount: 2 },
    { id: 't4', title: '接管', ended: true, warningCount: 3, pendingCount: 0 },
    { id: 't5', title: '导出', ended: true, warningCount: 0, pendingCount: 0 },
    { id: 't6', title: '换 Java', ended: false, label: '', warningCount: 0, pendingCount: 0 },
  ] } };
  const shown = await fill();
  assert.deepEqual(shown[1].split('\n').map((l) => l.trim()).filter(Boolean), ['部署与下载任务',
    '<b>部署</b>', '下载 Java', '查看进度', '导入', '失败', '查看结果', '导入包', '已完成，2 个文件待处理', '去处理',
    '接管', '已完成，3 条提示', '查看结果', '导出', '已完成', '查看结果', '换 Java', '进行中', '查看进度']);
  assert.deepEqual(shown[2].slice(0, 3), [['#/task/t1', '查看进度 <b>部署</b> t1'], ['#/task/t%202', '查看结果 导入 t 2'], ['#/task/t3', '去处理待决文件 导入包 t3']]);
  // A later failure keeps what was shown; an empty list hides the slot.
  reply = { status: 500, json: { ok: false, error: 'boom' } };
  assert.deepEqual((await fill())[1], shown[1]);
  reply = { json: { ok: true, data: [] } };
  assert.equal((await fill())[0], true);
  await p.close();
});
