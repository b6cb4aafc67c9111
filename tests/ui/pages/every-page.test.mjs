// Every page of the interface, every tab of every kind of server included, at the widths
// of a phone (320, 390), of a window snapped to half a laptop's screen (640, 683), of a
// tablet (768, 1024) and of a desktop (1280, 1920), against the real program with a
// running server, a tunnel and a finished task: nothing the page asks for is missing (no
// status 400 or above), the console stays free of errors, the page never scrolls
// sideways, no text is squeezed into a column a few characters wide, none is cut off by
// the box around it or leaves a character alone on a line (layout-faults.mjs). Each page
// is loaded once and the window resized through the widths, as a user drags its edge;
// the dialogs a page opens are looked at the same way. The names are long ones: a server
// name of 38 characters, another of 38 without a space, backups whose labels fill the
// field; the server has a daily command and a daily restart, and AI has a provider chosen
// whose address is long.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, sleep, click } from '../harness.mjs';
import { layoutFaults } from './layout-faults.mjs';

let prog;
let browser;
let outside;
let taskId;
const backups = [];
const NAME = '周末一起玩的生存服务器 Survival with friends 2026';
// Servers only the list shows: a long name without a space, and a short one that still
// has to be read whole on a phone.
const LONG = 'WholeFamilyMinecraftSurvivalServer2026';
const SHORT = 'stopped-vanilla';
// A short name in a dialog title whose line ends inside "删除服务器" unless its words stay whole.
const PLAIN = 'backyard';
// Backup labels: ten Chinese characters, eleven, and twenty (the field's most) of letters.
const LABELS = ['周末之前存档备份一下', '周末之前的存档备份一下', 'Before-update-1.21.4'];
// The schedules: a command of several words, and a restart, which has no text of its own.
const SCHEDULES = [
  { type: 'command', at: '04:00', args: 'say 服务器将在五分钟后重启，请大家先找个安全的地方下线' },
  { type: 'restart', at: '04:05', args: '' },
];
// The AI provider saved, and the one the settings page switches to as a next step: both
// show a preset address longer than a phone's line.
const AI_PRESETS = ['qwen', 'zhipu'];

before(async () => {
  outside = mkdtempSync(join(tmpdir(), 'th-every-page-'));
  prog = await startProgram(async (dir) => {
    const main = await writeFakeServer(dir, NAME, { props: 'motd=§a欢迎来到§l我们的服务器\nmax-players=20\n' });
    mkdirSync(join(main, 'world'), { recursive: true });
    writeFileSync(join(main, 'world', 'level.dat'), 'level data');
    await writeFakeServer(dir, LONG);
    await writeFakeServer(dir, SHORT);
    await writeFakeServer(dir, PLAIN);
    await writeFakeServer(dir, 'proxy', { core: 'velocity', mc: '3.3.0' });
    await writeFakeServer(dir, 'fab', { core: 'fabric', mc: '1.20.1' });
    await writeFakeServer(dir, 'neo', { core: 'neoforge', mc: '1.21.1' });
  });
  for (const label of LABELS) {
    const made = await apiCall(prog, `/api/instances/${encodeURIComponent(NAME)}/backups`, { method: 'POST', body: { label } });
    assert.equal(made.ok, true, JSON.stringify(made));
    backups.push(made.data.file);
  }
  const policies = await apiCall(prog, `/api/instances/${encodeURIComponent(NAME)}/policies`, { method: 'PUT', body: { crashRestart: true, schedules: SCHEDULES } });
  assert.equal(policies.ok, true, JSON.stringify(policies));
  // No key: nothing is asked of the provider, nor is a price list fetched.
  const ai = await apiCall(prog, '/api/ai/settings');
  const preset = ai.data.presets.find((p) => p.id === AI_PRESETS[0]);
  const chosen = await apiCall(prog, '/api/ai/provider', { method: 'PUT', body: { preset: preset.id, baseUrl: preset.baseUrl, model: preset.model || 'm' } });
  assert.equal(chosen.ok, true, JSON.stringify(chosen));
  const started = await apiCall(prog, `/api/instances/${encodeURIComponent(NAME)}/start`, { method: 'POST' });
  assert.equal(started.ok, true, JSON.stringify(started));
  // A finished task for the task page: a real adoption of a folder outside.
  const folder = await writeFakeServer(outside, 'adopted');
  rmSync(join(folder, 'instance.json'));
  const adopt = await apiCall(prog, '/api/adopt', { method: 'POST', body: { dir: folder, name: 'adopted', core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', javaMajor: 17, xmxMb: 1024 } });
  assert.equal(adopt.ok, true, JSON.stringify(adopt));
  taskId = adopt.data.taskId;
  for (let i = 0; i < 300; i++) {
    if ((await apiCall(prog, `/api/tasks/${taskId}`)).data.ended) break;
    await sleep(200);
  }
  for (let i = 0; i < 300; i++) {
    const list = await apiCall(prog, '/api/instances');
    if (list.data.some((s) => s.name === NAME && s.status === 'running')) break;
    await sleep(100);
  }
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (outside) rmSync(outside, { recursive: true, force: true });
});

// The program cannot be made to run a tunnel here: the list is answered in the browser.
const TUNNEL = {
  id: 't1', provider: 'custom', name: '给朋友们连进来用的那条隧道', proxyId: '', serverAddr: 'frp.example.com', serverPort: 7000,
  remotePort: 25566, localPort: 25565, boundInstance: NAME, autoStart: true, publicAddr: 'frp.example.com:25566',
  purpose: 'game', proto: 'tcp', running: true, online: true, lastError: '', credBroken: false, hasCredential: true,
};

// Modrinth lies on the internet: the mod cart's results are answered in the browser, with
// long names, licences and download counts.
const HITS = Array.from({ length: 6 }, (_, i) => ({
  project_id: `P${i}`, title: i % 2 ? `Sodium Extra Options And Tweaks ${i}` : `更好的背包整理${i}`,
  description: 'Adds a great many options to tune rendering, particles, animations and the HUD, all in one place.',
  icon_url: '', license: i % 2 ? 'LGPL-3.0-only' : 'MIT', downloads: 123456789 - i,
}));

// Where the price list's host is blocked: what the program says when every address failed.
const PRICE_ERROR = '价格数据取不到：raw.githubusercontent.com：下载 https://raw.githubusercontent.com/BerriAI/litellm/main/' +
  'model_prices_and_context_window.json 失败：Could not resolve host: raw.githubusercontent.com';

const WIDTHS = [320, 360, 390, 414, 640, 641, 683, 768, 1024, 1280, 1920];
// A dialog is at most 460 px wide: above a tablet's width it is laid out the same.
const DIALOG_WIDTHS = WIDTHS.filter((w) => w <= 768);
const HEIGHT = 800;
const SETTINGS = ['appearance', 'download', 'storage', 'java', 'remote', 'notify', 'ai', 'startup', 'about'];
const VIEWS = [
  '#/instances', '#/create', '#/create/new', '#/create/import', '#/create/transfer', '#/create/adopt', '#/tunnels',
  ...SETTINGS.map((s) => `#/settings/${s}`),
  () => `#/task/${taskId}`,
];
// Every tab the page offers each server, read from its tab bar: a vanilla game server, a
// proxy, a Fabric and a NeoForge server between them show them all.
const SERVERS = [NAME, 'proxy', 'fab', 'neo'];

// What a page shows once the answers above reached it, by address or by tab.
const SHOWN = { '#/settings/ai': '#ai-src .ai-src-err', cart: '.mc-hits .mc-hit .mc-add' };

// What a backup left out, as the backups tab keeps it beside that backup.
const LEFT_OUT = '备份没有包含世界里的链接（链接和它指向的内容都不在备份里）：world/region、world/datapacks/很长的名字的数据包';

// Chooses the value `value` of the list `sel` as a user does.
async function choose(page, sel, value) {
  await page.evaluate((s, v) => {
    const list = document.querySelector(s);
    list.value = v;
    list.dispatchEvent(new Event('change', { bubbles: true }));
  }, sel, value);
}

// Steps a page goes on to without an address of their own, by the address they start
// from: the wizard's version list, with its search field and snapshot switch; the other
// AI provider, chosen and not saved. A step may return how to undo it, so that nothing
// is left unsaved when the page is left.
const STEPS = {
  '#/settings/ai': async (page) => {
    await choose(page, '#ai-preset', AI_PRESETS[1]);
    return () => choose(page, '#ai-preset', AI_PRESETS[0]);
  },
  '#/create/new': async (page) => {
    await page.focus('.core-card[data-core="vanilla"]');
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('#wiz-ver-q') && document.querySelector('.ver-row'), undefined, 15000);
  },
};

// Chooses the item `label` of the "···" menu of the card of server `name`.
async function cardMenu(page, name, label) {
  await click(page, `.ic-more[aria-label="更多操作 ${name}"]`);
  await until(page, (l) => [...document.querySelectorAll('.dropmenu .mi')].find((b) => b.textContent.includes(l)), label);
  await page.evaluate((l) => [...document.querySelectorAll('.dropmenu .mi')].find((b) => b.textContent.includes(l)).click(), label);
}

// The dialogs a page opens that change nothing until confirmed, by address: how to open
// each one. The folder dialog is what opening a folder shows where no desktop runs.
const DIALOGS = {
  '#/instances': [
    (page) => cardMenu(page, LONG, '删除服务器'),
    (page) => cardMenu(page, SHORT, '删除服务器'),
    (page) => cardMenu(page, SHORT, '服务器文件夹'),
    (page) => cardMenu(page, SHORT, '导出交接包'),
    // A title whose Chinese words have to stay whole where the name goes to the next line.
    (page) => cardMenu(page, PLAIN, '删除服务器'),
  ],
  [`#/inst/${encodeURIComponent(NAME)}/backups`]: [
    ...LABELS.map((_, i) => (page) => click(page, `.bk-row[data-file="${backups[i]}"] .bk-restore`)),
    (page) => click(page, `.bk-row[data-file="${backups[0]}"] .bk-del`),
  ],
};

// Waits until the page is drawn: no loading rows left, the entrance animations and the
// transitions of a resize done, two frames painted.
async function settle(page) {
  await until(page, () => {
    const main = document.getElementById('main');
    if (!main || !main.children.length || main.querySelector('.skeleton, .sk-row, .tun-loading')) return false;
    return document.getAnimations().every((a) => {
      const end = a.effect && a.effect.getComputedTiming().endTime;
      return a.playState !== 'running' || end === Infinity;
    });
  }, undefined, 15000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The addresses of the pages: the fixed ones, then each server's tabs as its bar offers them.
async function addresses(page) {
  const out = VIEWS.map((v) => (typeof v === 'function' ? v() : v));
  for (const name of SERVERS) {
    const base = `#/inst/${encodeURIComponent(name)}`;
    await page.evaluate((h) => { location.hash = h; }, `${base}/console`);
    const tabs = await until(page, () => {
      const bar = document.querySelectorAll('.det-tabs a[data-tab]');
      return bar.length ? [...bar].map((a) => a.dataset.tab) : null;
    }, undefined, 15000);
    out.push(...tabs.map((t) => `${base}/${t}`));
  }
  return out;
}

test('every page at every width: loads whole, no errors, nothing sideways, squeezed or cut', async () => {
  const page = await newPage(browser);
  await page.setViewport({ width: WIDTHS[0], height: HEIGHT });
  const failed = [];
  const consoleErrors = [];
  page.on('response', (r) => {
    const what = `${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`;
    // Where no desktop runs, opening a folder answers 409 with where the folder is.
    if (r.status() >= 400 && !/^409 POST \/api\/instances\/[^/]+\/opendir$/.test(what)) failed.push(what);
  });
  page.on('requestfailed', (r) => { if (!/^net::ERR_ABORTED/.test(r.failure()?.errorText ?? '')) failed.push(`${r.failure()?.errorText} ${new URL(r.url()).pathname}`); });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // The browser logs the 409 of opening a folder on a computer without a desktop.
    if (/ 409 /.test(m.text()) && /\/opendir$/.test(new URL(m.location()?.url || 'about:blank').pathname)) return;
    consoleErrors.push(m.text());
  });
  await fakeRoutes(page, {
    'GET /api/tunnels': () => ({ json: { ok: true, data: [TUNNEL] } }),
    'GET /api/modcart/search': () => ({ json: { ok: true, data: { hits: HITS, offset: 0, total: HITS.length, more: false } } }),
    // The game's version list lies on the internet too.
    'GET /api/mcversions': () => ({ json: { ok: true, data: [{ id: '1.21.4', type: 'release', latest: true, releaseTime: '2024-12-03T10:12:57+00:00' }] } }),
    // A paid provider whose price list cannot be fetched.
    'GET /api/ai/settings': async () => {
      const real = await apiCall(prog, '/api/ai/settings');
      return { json: { ...real, data: { ...real.data, priceNeeded: true, prices: { error: PRICE_ERROR } } } };
    },
  });
  await page.goto(`${prog.url}#/instances`, { waitUntil: 'load' });
  await page.evaluate((n, f, note) => rememberLeftOut(n, f, note), NAME, backups[0], LEFT_OUT);
  const faults = [];
  const opened = [];
  const check = async (what, widths = WIDTHS) => {
    for (const width of widths) {
      if (width !== WIDTHS[0]) {
        await page.setViewport({ width, height: HEIGHT });
        await settle(page);
      }
      for (const f of await page.evaluate(layoutFaults)) faults.push(`${width} ${what}: ${f}`);
    }
  };
  const seen = [];
  for (const hash of await addresses(page)) {
    seen.push(hash);
    await page.setViewport({ width: WIDTHS[0], height: HEIGHT });
    await page.evaluate((h) => { location.hash = h; }, hash);
    const shown = SHOWN[hash] || SHOWN[hash.split('/').pop()];
    if (shown) await until(page, (sel) => document.querySelector(sel), shown, 15000);
    await settle(page);
    // What waits behind "详情" and the like has to fit as well.
    await page.evaluate(() => { for (const d of document.querySelectorAll('#main details')) d.open = true; });
    await check(hash);
    if (STEPS[hash]) {
      await page.setViewport({ width: WIDTHS[0], height: HEIGHT });
      await settle(page);
      const undo = await STEPS[hash](page);
      await settle(page);
      await check(`${hash} next step`);
      if (undo) await undo();
    }
    for (const [i, open] of (DIALOGS[hash] || []).entries()) {
      await page.setViewport({ width: WIDTHS[0], height: HEIGHT });
      await settle(page);
      await open(page);
      await until(page, () => document.querySelector('#modal-root .modal'), undefined, 15000);
      await settle(page);
      await check(`${hash} dialog ${i + 1}`, DIALOG_WIDTHS);
      await page.keyboard.press('Escape');
      await until(page, () => !document.querySelector('#modal-root .modal'));
      opened.push(`${hash} ${i + 1}`);
    }
  }
  assert.equal(opened.length, Object.values(DIALOGS).flat().length, opened.join(' '));
  for (const tab of ['res', 'cart', 'music', 'companion', 'gameai']) {
    assert.ok(seen.some((h) => h.endsWith(`/${tab}`)), `no server offered the tab ${tab}: ${seen.join(' ')}`);
  }
  assert.deepEqual(failed, []);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(page.errors, []);
  assert.ok(!faults.length, `${faults.length} faults:\n${faults.join('\n')}`);
  await page.close();
});

// The save bars of the running server's tabs that edit through one. On first view, where
// nothing is changed yet, the bar floats over no field; once a field is changed the bar's
// button can be pressed where it is, above the phone's bottom navigation; either way the
// bar is one or two lines high. At the height of a small phone as well, where the bar
// may lie under the navigation.
const SAVE_TABS = ['common', 'raw', 'jvm'];
const SHORT_HEIGHT = 568;

// Read in the page: the lines the save bar's texts and buttons take, whether a field of the
// form lies under the bar, and whether its save button is whole in the view and a press there reaches it.
function saveBarLayout() {
  const bar = document.querySelector('#main .save-bar');
  const main = document.getElementById('main').getBoundingClientRect();
  const boxes = [];
  const range = document.createRange();
  const walk = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim() || n.parentElement.closest('button')) continue;
    range.selectNodeContents(n);
    boxes.push(...[...range.getClientRects()].filter((b) => b.width > 0));
  }
  for (const b of bar.querySelectorAll('button')) if (!b.hidden) boxes.push(b.getBoundingClientRect());
  boxes.sort((x, y) => x.top - y.top);
  const lines = [];
  for (const b of boxes) {
    const line = lines[lines.length - 1];
    if (line && b.top < line.bottom - Math.min(line.bottom - line.top, b.height) / 2) line.bottom = Math.max(line.bottom, b.bottom);
    else lines.push({ top: b.top, bottom: b.bottom });
  }
  const inView = (r) => r.top + r.height / 2 > main.top && r.top + r.height / 2 < main.bottom;
  const covered = [];
  for (const f of document.querySelectorAll('#main input, #main select, #main textarea, #main button, #main a[href]')) {
    const r = f.getBoundingClientRect();
    if (bar.contains(f) || !r.width || !r.height || !inView(r)) continue;
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (at && bar.contains(at)) covered.push(f.id || f.getAttribute('aria-label') || f.name || f.textContent.trim().slice(0, 12) || f.tagName);
  }
  const save = bar.querySelector('.sb-save');
  const btn = save.getBoundingClientRect();
  const at = document.elementFromPoint(btn.left + btn.width / 2, btn.top + btn.height / 2);
  return {
    lines: lines.length, covered, dirty: bar.classList.contains('dirty'),
    // The button lies wholly inside the visible part of the page, and a press there reaches
    // it (a disabled button lets a press through to the bar).
    reachable: btn.top >= main.top && btn.bottom <= main.bottom && !!at && (save.disabled ? bar.contains(at) : !!at.closest('.sb-save')),
    at: `${at ? at.className || at.tagName : 'nothing'} (button ${Math.round(btn.top)}–${Math.round(btn.bottom)}, view ${Math.round(main.top)}–${Math.round(main.bottom)})`,
  };
}

test('the save bars of a running server: no field under them, the button above the navigation, two lines at most', async () => {
  const page = await newPage(browser);
  await page.goto(`${prog.url}#/instances`, { waitUntil: 'load' });
  const faults = [];
  const checked = [];
  const sizes = [...WIDTHS.map((w) => [w, HEIGHT]), ...WIDTHS.filter((w) => w <= 414).map((w) => [w, SHORT_HEIGHT])];
  for (const tab of SAVE_TABS) {
    const hash = `#/inst/${encodeURIComponent(NAME)}/${tab}`;
    for (const [width, height] of sizes) {
      await page.setViewport({ width, height });
      await page.evaluate((h) => { if (location.hash !== h) location.hash = h; }, hash);
      await until(page, () => document.querySelector('#main .save-bar .sb-save') && !document.querySelector('#main .save-bar.dirty'), undefined, 15000);
      await settle(page);
      const where = `${width}×${height} ${tab}`;
      // First view: the top of the page, nothing changed.
      await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });
      await settle(page);
      const first = await page.evaluate(saveBarLayout);
      if (first.lines > 2) faults.push(`${where} first view: the bar takes ${first.lines} lines`);
      if (first.covered.length) faults.push(`${where} first view: the bar lies over ${first.covered.join(', ')}`);
      // A change, as a user makes it: the first text field of the form, scrolled up until
      // it has just come into view at the bottom, and typed into.
      const field = await page.evaluate(() => {
        const f = [...document.querySelectorAll('#main .det-body textarea, #main .det-body input')]
          .find((e) => !e.disabled && (e.tagName === 'TEXTAREA' || ['text', 'number', ''].includes(e.getAttribute('type') ?? '')));
        f.dataset.probe = '1';
        const main = document.getElementById('main');
        main.scrollTop += f.getBoundingClientRect().bottom - main.getBoundingClientRect().bottom + 4;
        return f.value;
      });
      await settle(page);
      const under = await page.evaluate(() => {
        const r = document.querySelector('#main [data-probe="1"]').getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return at && at.closest('.save-bar') ? at.className : '';
      });
      if (under) {
        faults.push(`${where}: the field to change lies under the bar (${under})`);
        await page.evaluate(() => { delete document.querySelector('#main [data-probe="1"]').dataset.probe; });
        continue;
      }
      await click(page, '#main [data-probe="1"]');
      await page.keyboard.type('7');
      try {
        await until(page, () => document.querySelector('#main .save-bar.dirty'));
      } catch (e) {
        // What the key press reached, so that a failure here can be told apart from a
        // bar that missed a change.
        const state = await page.evaluate(() => {
          const f = document.querySelector('#main [data-probe="1"]');
          const a = document.activeElement;
          return `probe ${f ? `value "${f.value}"` : 'gone'}, focus on ${a ? `${a.tagName}.${a.className}` : 'nothing'}`;
        });
        throw new Error(`${where}: no change shown after typing into the field that held "${field}" (${state}): ${e.message}`);
      }
      await settle(page);
      const changed = await page.evaluate(saveBarLayout);
      if (changed.lines > 2) faults.push(`${where} changed: the bar takes ${changed.lines} lines`);
      if (!changed.reachable) faults.push(`${where} changed: a press on the save button reaches ${changed.at}`);
      // Undone: the form is as saved again, and nothing asks before the page is left.
      await page.keyboard.press('Backspace');
      await until(page, (v) => document.querySelector('#main [data-probe="1"]').value === v && !document.querySelector('#main .save-bar.dirty'), field);
      await page.evaluate(() => { delete document.querySelector('#main [data-probe="1"]').dataset.probe; });
      checked.push(where);
    }
  }
  assert.ok(!faults.length, `${faults.length} faults:\n${faults.join('\n')}`);
  assert.equal(checked.length, SAVE_TABS.length * sizes.length);
  assert.deepEqual(page.errors, []);
  await page.close();
});
