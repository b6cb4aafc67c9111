// The page side of the native window and the appearance, in Chromium with stand-ins for
// the host functions (recorded in window.__calls): window buttons, dragging, the close
// question, outside links, the drop guard, the theme cycle and the title-bar colour
// report; and the same page in a plain browser, where none of it is switched on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, newPage, apiCall, until, sleep, click, focusWalk } from '../harness.mjs';

let prog;
let browser;
before(async () => {
  prog = await startProgram();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

// The host functions as the window defines them before the page's scripts; `answers`
// maps a name to what it resolves with ({reject: text} rejects).
function installHost(answers) {
  window.__calls = [];
  for (const name of ['hostWinDrag', 'hostWinMin', 'hostWinMaxToggle', 'hostWinClose', 'hostWinIsMax',
    'hostDblClickTime', 'hostCloseAck', 'hostWinHide', 'hostWinQuit', 'hostOpenURL', 'hostReady']) {
    window[name] = (...args) => {
      window.__calls.push([name, ...args]);
      const a = (window.__answers || answers)[name];
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(new Error(a.reject));
      return Promise.resolve(a);
    };
  }
}

// A page of the program; with `host`, inside the stand-in native window. Every PUT of
// the settings is recorded in page.configPuts.
async function opened({ host = null } = {}) {
  const page = await newPage(browser);
  page.configPuts = [];
  page.on('request', (req) => {
    if (req.method() === 'PUT' && new URL(req.url()).pathname === '/api/config') page.configPuts.push(JSON.parse(req.postData()));
  });
  // Each page starts from the default appearance (the browser keeps storage per origin).
  await page.evaluateOnNewDocument(() => {
    for (const k of ['vst_theme', 'vst_scheme', 'vst_accent']) localStorage.removeItem(k);
  });
  if (host) await page.evaluateOnNewDocument(installHost, host);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances' && !document.querySelector('.sk-cards'));
  return page;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n), name);

test('a plain browser gets no window chrome and reports no title-bar colour', async () => {
  const page = await opened();
  const got = await page.evaluate(() => ({
    chrome: document.body.classList.contains('has-host-chrome'),
    ask: typeof window.__thCloseAsk, failed: typeof window.__thOpenURLFailed,
  }));
  assert.deepEqual(got, { chrome: false, ask: 'undefined', failed: 'undefined' });
  // The theme button cycles auto → light → dark → auto and stores the mode.
  const modes = [];
  for (let i = 0; i < 3; i++) {
    await click(page, '#theme-btn');
    modes.push(await page.evaluate(() => [document.documentElement.dataset.themePref, localStorage.getItem('vst_theme'),
      document.getElementById('theme-btn').title]));
  }
  assert.deepEqual(modes.map((m) => m[0]), ['light', 'dark', 'auto']);
  assert.deepEqual(modes.map((m) => m[1]), ['light', 'dark', 'auto']);
  assert.equal(modes[0][2], '外观：浅色（点击切换；配色方案见「设置 → 外观」）');
  await page.evaluate(() => Appearance.set({ scheme: 'nord', accent: 'rose' }));
  await sleep(700);
  assert.deepEqual(page.configPuts, []);
  assert.deepEqual(await page.evaluate(() => Appearance.get()), { mode: 'auto', scheme: 'nord', accent: 'rose' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the title-bar colour is reported at start and once after a burst of changes', async () => {
  const page = await opened({ host: { hostWinIsMax: false, hostDblClickTime: 500 } });
  const chrome = () => page.evaluate(() => normColor(getComputedStyle(document.documentElement).getPropertyValue('--chrome')));
  const first = await chrome();
  assert.match(first, /^#[0-9a-f]{6}$/);
  for (let i = 0; i < 100 && page.configPuts.length < 1; i++) await sleep(20);
  assert.deepEqual(page.configPuts, [{ chromeColor: first }]);
  await page.evaluate(() => { Appearance.set({ mode: 'dark' }); Appearance.set({ mode: 'light' }); Appearance.set({ scheme: 'nord' }); });
  const last = await chrome();
  assert.notEqual(last, first);
  for (let i = 0; i < 100 && page.configPuts.length < 2; i++) await sleep(20);
  await sleep(600);
  assert.deepEqual(page.configPuts, [{ chromeColor: first }, { chromeColor: last }]);
  const app = await apiCall(prog, '/api/app');
  assert.equal(app.data.config.chromeColor, last);
  assert.deepEqual(await page.evaluate(() => ['#AbC', 'rgb(1, 2, 300)', 'rgba(16,32,48,0.5)', 'red', 'color-mix(x)'].map(normColor)),
    ['#aabbcc', '#0102ff', '#102030', '', '']);
  await page.close();
});

test('window buttons, maximise glyph, dragging and the double press', async () => {
  const page = await opened({ host: { hostWinIsMax: false, hostDblClickTime: 500 } });
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-host-chrome')), true);
  await click(page, '#wc-min');
  await page.evaluate(() => { window.__answers = { ...{ hostWinIsMax: true, hostDblClickTime: 500 } }; });
  await click(page, '#wc-max');
  await until(page, () => document.getElementById('wc-max').getAttribute('aria-label') === '还原');
  await click(page, '#wc-close');
  assert.equal((await calls(page, 'hostWinMin')).length, 1);
  assert.equal((await calls(page, 'hostWinMaxToggle')).length, 1);
  assert.equal((await calls(page, 'hostWinClose')).length, 1);
  // Presses on the title bar: a second press within 4 px toggles maximise, one 5 px away
  // starts another drag.
  const box = await (await page.$('#titlebar')).boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  const press = async (px) => { await page.mouse.move(px, y); await page.mouse.down(); await page.mouse.up(); };
  await press(x);
  await press(x + 3);
  assert.equal((await calls(page, 'hostWinDrag')).length, 1);
  assert.equal((await calls(page, 'hostWinMaxToggle')).length, 2);
  await press(x);
  await press(x + 5);
  assert.equal((await calls(page, 'hostWinDrag')).length, 3);
  // A press on a window button is no drag.
  await click(page, '#wc-min');
  assert.equal((await calls(page, 'hostWinDrag')).length, 3);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the close question: focus, acknowledgement, one dialog, and its three answers', async () => {
  const page = await opened({ host: { hostWinIsMax: false } });
  const state = () => page.evaluate(() => ({
    dialogs: document.querySelectorAll('#modal-root .close-ask').length,
    title: document.querySelector('.close-ask .m-title')?.textContent,
    body: document.querySelector('.close-ask .m-body')?.textContent,
    focus: document.activeElement?.textContent,
    tray: !!document.querySelector('.close-ask [data-act="tray"]'),
  }));
  await page.evaluate(() => window.__thCloseAsk({ tray: true, running: 2 }));
  let s = await state();
  assert.deepEqual(s, { dialogs: 1, title: '有 2 台服务器正在运行', tray: true, focus: '最小化到托盘',
    body: '退出 Tarnhold 会先停止它们并保存世界。选择最小化到托盘时，服务器继续运行，点托盘图标恢复窗口。' });
  assert.equal((await calls(page, 'hostCloseAck')).length, 1);
  // A second request while it is open only refocuses it (and is acknowledged again).
  await page.focus('.close-ask [data-act="quit"]');
  await page.evaluate(() => window.__thCloseAsk({ tray: true, running: 2 }));
  s = await state();
  assert.equal(s.dialogs, 1);
  assert.equal(s.focus, '最小化到托盘');
  assert.equal((await calls(page, 'hostCloseAck')).length, 2);
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('#modal-root .close-ask:not(.leaving)') || document.querySelectorAll('#modal-root > :not(.leaving)').length === 0);
  assert.equal((await calls(page, 'hostWinQuit')).length + (await calls(page, 'hostWinHide')).length, 0);

  // Without a tray icon: no tray button, the focus on cancel; quitting asks the host.
  await sleep(300);
  await page.evaluate(() => window.__thCloseAsk({ tray: false, running: 1 }));
  s = await state();
  assert.equal(s.tray, false);
  assert.equal(s.focus, '取消');
  assert.equal(s.body, '退出 Tarnhold 会先停止它并保存世界。托盘图标不可用，这次只能停止服务器并退出。');
  await click(page, '.close-ask [data-act="quit"]');
  await until(page, () => window.__calls.some((c) => c[0] === 'hostWinQuit'));

  // Minimise to the tray and remember it: the setting is stored, then the window hides.
  await sleep(300);
  await page.evaluate(() => window.__thCloseAsk({ tray: true, running: 0 }));
  assert.equal((await state()).title, '有服务器正在运行');
  await click(page, '.close-ask input[data-k="remember"]');
  await click(page, '.close-ask [data-act="tray"]');
  await until(page, () => window.__calls.some((c) => c[0] === 'hostWinHide'));
  assert.deepEqual(page.configPuts.filter((b) => 'minimizeToTray' in b), [{ minimizeToTray: true }]);
  assert.equal((await apiCall(prog, '/api/app')).data.config.minimizeToTray, true);
  await apiCall(prog, '/api/config', { method: 'PUT', body: { minimizeToTray: false } });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the close question holds the focus: neither Tab nor Shift+Tab reaches the page behind', async () => {
  const page = await opened({ host: { hostWinIsMax: false } });
  await page.focus('#sidebar .nav-item[data-nav="settings"]');
  await page.evaluate(() => window.__thCloseAsk({ tray: true, running: 1 }));
  for (const key of ['Shift+Tab', 'Tab']) {
    const seen = await focusWalk(page, key, 8);
    assert.deepEqual(seen.filter((s) => s !== 'inside'), [], `${key} left the question: ${seen.join(', ')}`);
  }
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('app').inert &&
    document.activeElement === document.querySelector('#sidebar .nav-item[data-nav="settings"]'));
  assert.equal((await calls(page, 'hostWinQuit')).length + (await calls(page, 'hostWinHide')).length, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('outside links go to the host; the page keeps its own links', async () => {
  const page = await opened({ host: { hostWinIsMax: false } });
  await page.evaluate(() => {
    const main = document.getElementById('main');
    main.insertAdjacentHTML('beforeend', '<a id="out" href="https://example.com/a?b=1">out</a>' +
      '<a id="own" href="#/tunnels">own</a>' +
      '<svg width="40" height="20"><a id="svg-out" href="https://example.org/s"><rect width="40" height="20"/></a></svg>');
  });
  const before = page.url();
  await click(page, '#out');
  await page.click('#out', { button: 'middle' });
  await click(page, '#svg-out');
  const opened1 = (await calls(page, 'hostOpenURL')).map((c) => c[1]);
  assert.deepEqual(opened1, ['https://example.com/a?b=1', 'https://example.com/a?b=1', 'https://example.org/s']);
  assert.equal(page.url(), before);
  await click(page, '#own');
  await until(page, () => location.hash === '#/tunnels');
  assert.equal((await calls(page, 'hostOpenURL')).length, 3);
  // window.open: outside addresses go to the host and give nothing back.
  assert.equal(await page.evaluate(() => window.open('https://example.net/w')), null);
  assert.equal((await calls(page, 'hostOpenURL')).at(-1)[1], 'https://example.net/w');
  // A refusal, and a later failure reported by the host, both show the error notice.
  await page.evaluate(() => { window.__answers = { hostOpenURL: { reject: '只能打开 http 或 https 开头的网址' } }; });
  await page.evaluate(() => window.open('https://example.net/x'));
  await until(page, () => [...document.querySelectorAll('.toast.err .t-msg')].some((t) => t.textContent.startsWith('没能用浏览器打开链接')));
  await page.evaluate(() => window.__thOpenURLFailed('用默认浏览器打开 https://example.net/x 失败：系统没能打开它'));
  await until(page, () => document.querySelectorAll('.toast.err').length >= 2);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('nothing dropped on the window navigates it away', async () => {
  const page = await opened({ host: { hostWinIsMax: false } });
  const got = await page.evaluate(() => {
    const drop = (target, withFile) => {
      const dt = new DataTransfer();
      if (withFile) dt.items.add(new File(['x'], 'world.zip'));
      else dt.setData('text/plain', 'hello');
      const e = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const input = document.createElement('input');
    document.getElementById('main').appendChild(input);
    return { file: drop(document.getElementById('main'), true), fileOnInput: drop(input, true),
      textOnInput: drop(input, false), textElsewhere: drop(document.getElementById('main'), false) };
  });
  assert.deepEqual(got, { file: true, fileOnInput: true, textOnInput: false, textElsewhere: true });
  await page.close();
});
