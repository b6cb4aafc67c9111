// The page core against the real program: token intake, the API client and its
// failures, the error sentence, notices, dialogs, the router and its guard, menus, keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, until, sleep, click, focusWalk } from '../harness.mjs';

let prog;
let browser;
before(async () => {
  prog = await startProgram((dir) => {
    // A password without LAN access: the loopback page can log in with it.
    writeFileSync(join(dir, 'config.json'), JSON.stringify({ source: 'auto', accessPasswordHash: createHash('sha256').update('hunter2').digest('hex') }));
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

// Waits until the router has drawn the address now in the bar.
async function settled(page) {
  await until(page, () => curHash === (location.hash || '#/instances') && !document.querySelector('#inst-area .sk-cards'));
}

async function typeAtEnd(page, sel, text) {
  await page.focus(sel);
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

async function opened(path = '') {
  const page = await newPage(browser);
  await page.goto(prog.url + path, { waitUntil: 'load' });
  await until(page, () => document.querySelector('#inst-area') && !document.querySelector('.sk-cards'));
  return page;
}

test('token intake keeps the hash, or goes to the instance list', async () => {
  const page = await newPage(browser);
  await page.goto(`${prog.url}#/tunnels`, { waitUntil: 'load' });
  assert.equal(await page.evaluate(() => localStorage.getItem('vst_token')), prog.token);
  assert.equal(page.url(), `${prog.base}#/tunnels`);
  await page.goto(prog.url, { waitUntil: 'load' });
  assert.equal(page.url(), `${prog.base}#/instances`);
  assert.equal(await page.evaluate(() => document.getElementById('app-ver').textContent.length > 0), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('errSummary: the reason joins only when a user can read it', async () => {
  const page = await opened();
  const cases = [
    ['无法删除服务器', { message: '请先停止服务器再删除' }, '无法删除服务器：请先停止服务器再删除'],
    ['发送失败', { message: 'AI 未启用：先在设置里填好' }, '发送失败。AI 未启用：先在设置里填好'],
    ['保存失败', { message: '打不开 C:\\Users\\x\\a.txt' }, '保存失败'],
    ['保存失败', { message: '路径D:/games 不可写' }, '保存失败'],
    ['保存失败', { message: '写入失败: 磁盘已满' }, '保存失败'],
    ['保存失败', { message: '连接失败 connection refused' }, '保存失败'],
    ['保存失败', { message: '服务器返回 Bad Gateway' }, '保存失败'],
    ['保存失败', { message: '模组 Forbidden.jar 冲突' }, '保存失败：模组 Forbidden.jar 冲突'],
    ['保存失败', { message: '需要 Simple Voice Chat 模组' }, '保存失败：需要 Simple Voice Chat 模组'],
    ['保存失败', { message: `很长${'的'.repeat(59)}` }, '保存失败'],
    ['保存失败', { message: `很长${'的'.repeat(58)}` }, `保存失败：很长${'的'.repeat(58)}`],
    ['保存失败', { message: 'disk full' }, '保存失败'],
    ['保存失败', { message: 'Something Failed' }, '保存失败'],
    ['保存失败', { message: '读取 /opt/data/x 失败' }, '保存失败'],
    ['保存失败', { message: '启动 / 停止 都不行' }, '保存失败：启动 / 停止 都不行'],
    ['保存失败', { message: '只支持 TCP/UDP 和 原版/Fabric/Forge' }, '保存失败：只支持 TCP/UDP 和 原版/Fabric/Forge'],
    ['保存失败', { message: '缺少 mods/sodium.jar 文件' }, '保存失败'],
    ['保存失败', { message: '版本 1.20/1.21 都可以' }, '保存失败：版本 1.20/1.21 都可以'],
    ['保存失败', { message: '进程 exit status 1 了' }, '保存失败'],
    ['保存失败', { message: '访问 https://example.com 失败' }, '保存失败'],
    ['保存失败', { message: '地址要以 http:// 开头' }, '保存失败：地址要以 http:// 开头'],
    ['保存失败', { message: '读到 EOF 了' }, '保存失败'],
    ['保存失败', { message: '上游 HTTP 502 了' }, '保存失败'],
    ['保存失败', { message: '错误码 0x80070005 了' }, '保存失败'],
    ['保存失败', { message: '第一行\n第二行' }, '保存失败'],
    ['保存失败', { message: '文件「a\\b」不存在' }, '保存失败'],
    ['保存失败', { message: '用 \\ 分隔' }, '保存失败：用 \\ 分隔'],
    ['保存失败', { message: '未知错误' }, '保存失败'],
    ['登录失败', { message: '登录失败' }, '登录失败'],
    ['无法启动服务器', { message: '需要登录' }, '无法启动服务器：需要登录'],
    ['无法启动服务器', { message: 'provider said 401', hint: '密钥不对，请检查 API 密钥' }, '无法启动服务器：密钥不对，请检查 API 密钥'],
    ['保存失败', { message: '保存失败' }, '保存失败'],
    ['保存失败', null, '保存失败'],
    ['保存失败', '服务器不存在', '保存失败：服务器不存在'],
  ];
  const got = await page.evaluate((cases) => cases.map(([what, e]) => errSummary(what, e).text), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  // Network type errors, and a type error that is a script fault.
  const net = await page.evaluate(() => [
    errSummary('无法启动服务器', new TypeError('Failed to fetch')),
    errSummary('无法启动服务器', new TypeError('  networkerror when attempting to fetch resource.')),
    errSummary('无法启动服务器', new TypeError('Load failed')),
    errSummary('无法启动服务器', new TypeError('x is not a function')),
  ].map((s) => s.text));
  assert.deepEqual(net, ['无法启动服务器：连不上 Tarnhold', '无法启动服务器：连不上 Tarnhold', '无法启动服务器：连不上 Tarnhold', '无法启动服务器']);
  // The raw text is kept whole, or the conclusion when there is none.
  assert.deepEqual(await page.evaluate(() => [errSummary('a', new Error('x\r\ny')).raw, errSummary('保存失败', null).raw]), ['x\r\ny', '保存失败']);
  await page.close();
});

test('api: non-JSON replies, server reasons with hints, and network failures', async () => {
  const page = await newPage(browser);
  await fakeRoutes(page, {
    'GET /api/fake/403': () => ({ status: 403, text: 'forbidden host\n' }),
    'GET /api/fake/500': () => ({ status: 500, json: { ok: false, error: 'provider said 401', hint: '密钥不对' } }),
    'GET /api/fake/down': () => ({ abort: true }),
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  const got = await page.evaluate(async () => {
    const out = [];
    for (const p of ['/api/fake/403', '/api/fake/500', '/api/fake/down', '/api/no-such-route']) {
      try { await api(p); out.push('resolved'); } catch (e) {
        out.push({ name: e.name, message: e.message, status: e.status ?? null, hint: e.hint ?? null });
      }
    }
    return out;
  });
  assert.deepEqual(got[0], { name: 'ApiError', message: '服务异常 (HTTP 403)', status: 403, hint: null });
  assert.deepEqual(got[1], { name: 'ApiError', message: 'provider said 401', status: 500, hint: '密钥不对' });
  assert.equal(got[2].name, 'TypeError');
  assert.equal(await page.evaluate((m) => errSummary('无法保存', Object.assign(new TypeError(m))).text, got[2].message), '无法保存：连不上 Tarnhold');
  assert.deepEqual(got[3], { name: 'ApiError', message: '服务异常 (HTTP 404)', status: 404, hint: null });
  // A real reply of the program: a body, and the server's reason.
  const bad = await page.evaluate(async () => {
    try { await api('/api/instances/none/start', { method: 'POST', body: { x: 1 } }); return 'resolved'; } catch (e) { return [e.status, errSummary('无法启动服务器', e).text]; }
  });
  assert.equal(bad[0] >= 400, true);
  assert.match(bad[1], /^无法启动服务器/);
  await page.close();
});

test('a visitor without a session sees the mask once, and a login reloads into the page', async () => {
  const page = await newPage(browser);
  await page.goto(prog.base, { waitUntil: 'load' });
  await page.evaluate(() => localStorage.removeItem('vst_token'));
  await page.goto(`${prog.base}#/settings`, { waitUntil: 'load' });
  await until(page, () => document.getElementById('login-mask'));
  // More failing requests do not stack masks; the page shows no connection error.
  const state = await page.evaluate(async () => {
    await Promise.allSettled([api('/api/instances'), api('/api/tasks')]);
    return [document.querySelectorAll('#login-mask').length, document.body.innerText.includes('无法连接 Tarnhold 后端'), document.activeElement.id];
  });
  assert.deepEqual(state, [1, false, 'login-pw']);
  // Keys do nothing under the mask.
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('3');
  assert.equal(page.url(), `${prog.base}#/settings`);
  // A wrong password: the server's reason; the mask stays.
  await page.type('#login-pw', 'wrong');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.toast.err'), undefined, 15000);
  assert.equal(await page.$eval('.toast.err .t-msg', (e) => e.textContent), '登录失败：密码错误');
  assert.equal(await page.$('#login-mask') !== null, true);
  // The server asks a peer to wait a moment after a failure.
  await page.$eval('#login-pw', (e) => { e.value = ''; });
  await page.type('#login-pw', 'hunter2');
  await sleep(2200);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), click(page, '.login-card .btn')]);
  await until(page, () => document.getElementById('set-body')?.dataset.sec === 'appearance');
  assert.equal(await page.$('#login-mask'), null);
  assert.equal(page.url(), `${prog.base}#/settings`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('notices: plain ones close on click, error ones open the detail; text stays text', async () => {
  const page = await opened();
  await page.evaluate(() => { toast('<img src=x onerror="window.__hit=1">'); });
  const plain = await page.$eval('.toast', (e) => [e.title, e.querySelector('.t-msg').textContent, e.querySelectorAll('img').length]);
  assert.deepEqual(plain, ['点击关闭', '<img src=x onerror="window.__hit=1">', 0]);
  await click(page, '.toast');
  await until(page, () => !document.querySelector('.toast'), undefined, 2000);
  await page.evaluate(() => toastErr('无法保存', new Error('写入 C:\\a\\b 失败\r\n第二行')));
  const err = await page.$eval('.toast.err', (e) => [e.title, e.querySelector('.t-msg').textContent,
    e.querySelector('.t-more').getAttribute('aria-label'), e.querySelector('.t-close').getAttribute('aria-label')]);
  assert.deepEqual(err, ['点击查看详情', '无法保存', '查看报错详情', '关闭这条提示']);
  await click(page, '.toast.err .t-msg');
  const detail = await until(page, () => {
    const d = document.querySelector('#modal-root .modal');
    return d && [d.querySelector('.m-title').textContent, d.querySelector('.err-detail').textContent, document.activeElement.className];
  });
  assert.deepEqual(detail, ['报错信息', '写入 C:\\a\\b 失败\r\n第二行', 'err-detail']);
  assert.equal(await page.$('.toast.err') !== null, true, 'clicking an error notice does not close it');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('#modal-root .modal-mask'), undefined, 2000);
  await click(page, '.toast.err .t-close');
  await until(page, () => !document.querySelector('.toast'), undefined, 2000);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await page.close();
});

test('notices close by themselves: plain after 3.5 s, errors after 8 s', async () => {
  const page = await newPage(browser);
  await page.evaluateOnNewDocument(() => {
    const later = window.setTimeout;
    window.__delays = [];
    window.setTimeout = (fn, ms, ...rest) => { window.__delays.push(ms); return later(fn, ms, ...rest); };
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  const delays = await page.evaluate(() => {
    window.__delays = [];
    toast('a');
    const one = window.__delays.slice();
    window.__delays = [];
    toast('b', true);
    return [one, window.__delays.slice()];
  });
  assert.deepEqual(delays, [[3500], [8000]]);
  await page.close();
});

test('errBox and errInline keep the raw text for their copy buttons', async () => {
  const page = await opened();
  await page.evaluate(() => {
    Main().insertAdjacentHTML('beforeend', errBox('无法刷新', new Error('<b>x</b>\r\n"y"'), { hint: '正在<i>自动</i>重试', label: 'A', actions: '<button class="btn sm" id="act">重试</button>' }) +
      errInline('测试失败', new Error('bad'), { label: 'B' }));
  });
  const box = await page.$eval('.err-box', (e) => [e.querySelector('.eb-msg').textContent, e.querySelector('.eb-hint').textContent,
    !!e.querySelector('#act'), e.querySelector('[data-err-raw]').getAttribute('data-err-raw'),
    e.querySelector('[data-err-raw]').getAttribute('aria-label'), e.querySelectorAll('b, i').length]);
  assert.deepEqual(box, ['无法刷新', '正在<i>自动</i>重试', true, '<b>x</b>\r\n"y"', '复制报错信息 A', 0]);
  assert.equal(await page.$eval('.err-inline .copy', (e) => e.getAttribute('aria-label')), '复制报错信息 B');
  // The clipboard is unavailable to this page; the fallback copy command serves.
  await page.evaluate(() => { window.__copied = null; document.addEventListener('copy', (e) => { window.__copied = document.getSelection().toString(); }); });
  await click(page, '.err-box [data-err-raw]');
  await until(page, () => document.querySelector('.toast'));
  assert.equal(await page.$eval('.toast .t-msg', (e) => e.textContent), '已复制报错信息');
  await page.close();
});

test('confirmModal: danger focuses cancel, checkboxes come back, Escape cancels', async () => {
  const page = await opened();
  const first = await page.evaluate(() => {
    window.__answer = confirmModal({ title: '删除「<b>x</b>」？', body: '<p>body</p>', danger: true, okText: '删除服务器', cancelText: '保留',
      extra: '<input type="checkbox" data-k="files" checked><input type="checkbox" data-k="other">' });
    const d = document.querySelector('#modal-root .modal');
    return [d.querySelector('.m-title').textContent, document.activeElement.textContent,
      d.querySelector('[data-act="ok"]').className, !!d.querySelector('.m-ico')];
  });
  assert.deepEqual(first, ['删除「<b>x</b>」？', '保留', 'btn danger solid', true]);
  await click(page, '#modal-root [data-act="ok"]');
  assert.deepEqual(await page.evaluate(() => window.__answer), { files: true, other: false });
  await page.evaluate(() => { document.getElementById('app-ver').tabIndex = 0; document.getElementById('app-ver').focus(); window.__answer = confirmModal({ title: 't' }); });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '确定');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__answer), null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'app-ver');
  // A press on the mask outside the dialog cancels as well.
  await page.evaluate(() => { window.__answer = confirmModal({ title: 't' }); });
  await page.mouse.click(5, 400);
  assert.equal(await page.evaluate(() => window.__answer), null);
  await page.close();
});

test('a dialog holds the focus: Tab and Shift+Tab stay in it, the page behind is inert, the focus comes back', async () => {
  const page = await opened();
  await page.evaluate(() => { document.getElementById('app-ver').tabIndex = 0; document.getElementById('app-ver').focus(); });
  await page.evaluate(() => { window.__answer = confirmModal({ title: 't', extra: '<input type="checkbox" data-k="x">' }); });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('app').inert, document.getElementById('toasts').inert,
    document.querySelector('#modal-root > :last-child').inert]), [true, true, false]);
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen = await focusWalk(page, key, 6);
    assert.deepEqual(seen.filter((s) => s !== 'inside'), [], `${key} left the dialog: ${seen.join(', ')}`);
  }
  // The error detail replacing it gives the focus back where the first dialog would have.
  await page.evaluate(() => { document.querySelector('#modal-root [data-act="ok"]').focus(); showErrDetail('raw text'); });
  await until(page, () => document.querySelectorAll('#modal-root > :not(.leaving)').length === 1);
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('app').inert && document.activeElement && document.activeElement.id === 'app-ver');
  assert.equal(await page.evaluate(() => window.__answer), null);
  await page.close();
});

test('router: unknown addresses show the list, the sidebar follows, keys switch pages', async () => {
  const page = await opened();
  for (const hash of ['#/Settings', '#/foo', '#/inst', '#/task', '#/%E0%A4%A']) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await until(page, () => document.querySelector('.inst-page'));
    assert.equal(await page.$eval('#sidebar .active', (e) => e.dataset.nav), 'instances', hash);
  }
  const genBefore = await page.evaluate(() => viewGen);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('2');
  await settled(page);
  assert.deepEqual(await page.evaluate(() => [location.hash, document.querySelector('#sidebar .active').dataset.nav]), ['#/create', 'create']);
  await page.keyboard.press('1');
  await settled(page);
  assert.equal(await page.evaluate(() => location.hash), '#/instances');
  // The key of the page already shown draws it afresh: a new generation.
  const gen = await page.evaluate(() => viewGen);
  await page.keyboard.press('1');
  await settled(page);
  assert.equal(await page.evaluate(() => viewGen), gen + 1);
  assert.equal(gen > genBefore, true);
  // So does a click on a link to the current address.
  await click(page, '#sidebar .nav-item[data-nav="instances"]');
  await settled(page);
  assert.equal(await page.evaluate(() => viewGen), gen + 2);
  // Typing in a field is not a key.
  await page.evaluate(() => Main().insertAdjacentHTML('beforeend', '<input id="kfield">'));
  await click(page, '#kfield');
  await page.keyboard.press('3');
  assert.equal(await page.evaluate(() => location.hash), '#/instances');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('startPoll does nothing for a stale view, and a page change stops the poll', async () => {
  const page = await opened();
  const got = await page.evaluate(async () => {
    let old = 0;
    let fresh = 0;
    const gen = viewGen;
    location.hash = '#/tunnels';
    while (curHash !== '#/tunnels') await new Promise((r) => setTimeout(r, 10));
    // The page starts its own poll once drawn (after its first request); wait for it.
    while (pollTimer === null) await new Promise((r) => setTimeout(r, 10));
    startPoll(() => old++, 10, gen);
    const now = viewGen;
    startPoll(() => fresh++, 10, now);
    for (let i = 0; i < 200 && fresh <= 2; i++) await new Promise((r) => setTimeout(r, 10));
    location.hash = '#/instances';
    while (curHash !== '#/instances') await new Promise((r) => setTimeout(r, 10));
    const after = fresh;
    await new Promise((r) => setTimeout(r, 80));
    return [old, fresh > 2, fresh === after, stale(now)];
  });
  assert.deepEqual(got, [0, true, true, true]);
  await page.close();
});

test('unsaved changes: the question counts them, keeps the address, and Back is undone', async () => {
  const page = await opened();
  await page.evaluate(() => {
    const gen = viewGen;
    Main().insertAdjacentHTML('beforeend', `<form id="f"><input id="a" value="1"><input id="b" value="2">${saveBar('保存', '改了要重启')}</form>`);
    window.__saved = 0;
    wireSaveBar(document.getElementById('f'), gen, () => ({ a: document.getElementById('a').value, b: document.getElementById('b').value }),
      async () => { window.__saved++; });
  });
  assert.deepEqual(await page.$eval('.save-bar', (b) => [b.querySelector('.sb-state').textContent, b.querySelector('.sb-save').disabled, b.querySelector('.sb-discard').hidden]),
    ['所有修改已保存', true, true]);
  await typeAtEnd(page, '#a', 'x');
  await typeAtEnd(page, '#b', 'y');
  assert.deepEqual(await page.$eval('.save-bar', (b) => [b.className, b.querySelector('.sb-state').textContent, b.querySelector('.sb-save').disabled, b.querySelector('.sb-discard').hidden]),
    ['save-bar dirty', '2 项修改未保存', false, false]);
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  const ask = await until(page, () => {
    const d = document.querySelector('#modal-root .modal');
    return d && [d.querySelector('.m-title').textContent, d.querySelector('[data-act="ok"]').textContent, d.querySelector('[data-act="cancel"]').textContent, location.hash];
  });
  assert.deepEqual(ask, ['放弃未保存的修改？', '放弃 2 项修改', '继续编辑', '#/instances']);
  // Back while the question is open leaves the address alone.
  await page.evaluate(() => history.back());
  await sleep(200);
  assert.equal(await page.evaluate(() => location.hash), '#/instances');
  await click(page, '#modal-root [data-act="cancel"]');
  await until(page, () => !document.querySelector('#modal-root .modal-mask'), undefined, 3000);
  assert.deepEqual(await page.evaluate(() => [location.hash, document.getElementById('a').value]), ['#/instances', '1x']);
  // Saving makes the reading the new baseline.
  await click(page, '.sb-save');
  await until(page, () => document.querySelector('.sb-state').textContent === '所有修改已保存');
  assert.equal(await page.evaluate(() => window.__saved), 1);
  await typeAtEnd(page, '#a', 'z');
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  await until(page, () => document.querySelector('#modal-root [data-act="ok"]'));
  assert.equal(await page.$eval('#modal-root [data-act="ok"]', (b) => b.textContent), '放弃 1 项修改');
  await click(page, '#modal-root [data-act="ok"]');
  await until(page, () => location.hash === '#/tunnels' && !document.getElementById('f'));
  await page.close();
});

test('bindSaveInput saves on Enter and keeps the field unsaved after a failure', async () => {
  const page = await opened();
  const got = await page.evaluate(async () => {
    const gen = viewGen;
    Main().insertAdjacentHTML('beforeend', '<input id="n" value="a"><button id="s">保存</button>');
    const input = document.getElementById('n');
    const btn = document.getElementById('s');
    let fail = true;
    const calls = [];
    bindSaveInput(input, btn, async (v) => { calls.push(v); if (fail) throw new Error('名称已被占用'); }, gen);
    const out = [btn.disabled];
    input.value = 'b';
    input.dispatchEvent(new Event('input'));
    out.push(btn.disabled, dirtyCheck());
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await new Promise((r) => setTimeout(r, 50));
    out.push(document.querySelector('.toast.err .t-msg').textContent, dirtyCheck());
    fail = false;
    btn.click();
    await new Promise((r) => setTimeout(r, 50));
    out.push(dirtyCheck(), btn.disabled, calls);
    return out;
  });
  assert.deepEqual(got, [true, false, 1, '保存失败：名称已被占用', 1, 0, true, ['b', 'b']]);
  await page.close();
});

test('dropMenu: toggles, closes others, opens upward near the bottom, Escape refocuses', async () => {
  const page = await opened();
  await page.evaluate(() => {
    Main().insertAdjacentHTML('beforeend', '<button id="m1" style="position:fixed;top:60px;left:600px">a</button><button id="m2" style="position:fixed;bottom:10px;left:300px">b</button>');
    window.__picked = [];
    const items = [{ header: '<b>头</b>' }, { label: '<i>一</i>', onClick: () => window.__picked.push(1) }, { sep: true },
      { label: '二', icon: 'trash', danger: true, disabled: true, note: '需先停止服务器' }];
    document.getElementById('m1').onclick = (e) => dropMenu(e.currentTarget, items);
    document.getElementById('m2').onclick = (e) => dropMenu(e.currentTarget, items);
  });
  await click(page, '#m1');
  const menu = await page.$eval('.dropmenu', (m) => [m.getAttribute('role'), m.querySelector('.sec').textContent, m.querySelectorAll('.mi').length,
    m.querySelector('.mi.danger').disabled, m.querySelector('.mi-note').textContent, m.querySelectorAll('b, i').length]);
  assert.deepEqual(menu, ['menu', '<b>头</b>', 2, true, '需先停止服务器', 0]);
  await click(page, '#m1');
  await until(page, () => !document.querySelector('.dropmenu'), undefined, 2000);
  await click(page, '#m1');
  await click(page, '#m2');
  await until(page, () => document.querySelectorAll('.dropmenu').length === 1);
  const place = await page.evaluate(() => {
    const m = document.querySelector('.dropmenu').getBoundingClientRect();
    const a = document.getElementById('m2').getBoundingClientRect();
    return [m.bottom <= a.top, m.left >= 8];
  });
  assert.deepEqual(place, [true, true]);
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.dropmenu'), undefined, 2000);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'm2');
  await click(page, '#m1');
  await click(page, '.dropmenu .mi:not(:disabled)');
  assert.deepEqual(await page.evaluate(() => window.__picked), [1]);
  // A click elsewhere closes the menu; a page change closes it at once.
  await click(page, '#m1');
  // The menu listens for outside clicks from its next tick on: let that tick run first.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.mouse.click(900, 700);
  await until(page, () => !document.querySelector('.dropmenu'), undefined, 2000);
  await click(page, '#m1');
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  await until(page, () => !document.querySelector('.dropmenu'), undefined, 3000);
  await page.close();
});

test('a dialog opened from a menu gives the focus back to the menu\'s button', async () => {
  const page = await opened();
  await page.evaluate(() => {
    Main().insertAdjacentHTML('beforeend', '<button id="m3">···</button>');
    document.getElementById('m3').onclick = (e) => dropMenu(e.currentTarget, [{ label: '删除', onClick: () => confirmModal({ title: 't' }) }]);
  });
  // Chosen with the keyboard, then with the mouse.
  for (const choose of [() => page.keyboard.press('Enter'), () => click(page, '.dropmenu .mi')]) {
    await page.focus('#m3');
    await page.keyboard.press('Enter');
    await until(page, () => document.activeElement && document.activeElement.matches('.dropmenu .mi'));
    await choose();
    await until(page, () => document.querySelector('#modal-root .modal') && document.activeElement.textContent === '确定');
    await page.keyboard.press('Escape');
    await until(page, () => !document.getElementById('app').inert);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'm3');
  }
  await page.close();
});

test('the start sequence announces th-ready after drawing the page', async () => {
  const page = await newPage(browser);
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('th-ready', () => { window.__ready = !!document.querySelector('.inst-page'); });
  });
  await page.goto(prog.url, { waitUntil: 'load' });
  assert.equal(await until(page, () => window.__ready !== undefined && window.__ready), true);
  await page.close();
});

test('a page whose backend is unreachable says so', async () => {
  const page = await newPage(browser);
  await fakeRoutes(page, { 'GET /api/app': () => ({ abort: true }) });
  await page.goto(prog.url, { waitUntil: 'load' });
  assert.equal(await until(page, () => document.querySelector('.boot-fail')?.textContent), '无法连接 Tarnhold 后端。请通过程序窗口打开本页面。');
  await page.close();
});
