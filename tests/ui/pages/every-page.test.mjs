// Every page of the interface, every tab of every kind of server included, at the widths
// of a phone (320, 390), of a window snapped to half a laptop's screen (640, 683), of a
// tablet (768, 1024) and of a desktop (1280, 1920), against the real program with a
// running server, a tunnel and a finished task: nothing the page asks for is missing (no
// status 400 or above), the console stays free of errors, the page never scrolls
// sideways, no text is squeezed into a column a few characters wide and none is cut off
// by the box around it. Each page is loaded once and the window resized through the
// widths, as a user drags its edge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, sleep } from '../harness.mjs';

let prog;
let browser;
let outside;
let taskId;
const NAME = '周末一起玩的生存服务器 Survival';

before(async () => {
  outside = mkdtempSync(join(tmpdir(), 'th-every-page-'));
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, NAME, { props: 'motd=§a欢迎来到§l我们的服务器\nmax-players=20\n' });
    await writeFakeServer(dir, 'proxy', { core: 'velocity', mc: '3.3.0' });
    await writeFakeServer(dir, 'fab', { core: 'fabric', mc: '1.20.1' });
    await writeFakeServer(dir, 'neo', { core: 'neoforge', mc: '1.21.1' });
  });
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

const WIDTHS = [320, 390, 640, 641, 683, 768, 1024, 1280, 1920];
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

// What is wrong with the layout now: sideways overflow and squeezed text.
function layoutFaults() {
  const vw = document.documentElement.clientWidth;
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`;
  const path = (el) => { const out = []; for (let e = el; e && e !== document.body && out.length < 3; e = e.parentElement) out.unshift(name(e)); return out.join(' > '); };
  const faults = [];
  if (document.scrollingElement.scrollWidth > vw + 1) faults.push(`the page scrolls sideways: ${document.scrollingElement.scrollWidth} > ${vw}`);
  // Boxes meant to scroll sideways: tab bars, terminal panes, command lines.
  const sideways = '.tabs, .console, .task-log, pre, .cmd-line';
  for (const el of document.querySelectorAll('#app *')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || el.closest(sideways)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') continue;
    if (r.right > vw + 1) faults.push(`${path(el)} reaches x=${Math.round(r.right)} of ${vw}`);
    // Cut: its text reaches past a box that clips (a scrolling box is reported above;
    // an ellipsis says itself that a name goes on).
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
    if (own.length && cs.textOverflow !== 'ellipsis') {
      const range = document.createRange();
      range.setStart(own[0], 0);
      range.setEnd(own[own.length - 1], own[own.length - 1].length);
      const t = range.getBoundingClientRect();
      for (let a = el; a && a !== document.body; a = a.parentElement) {
        const as = a === el ? cs : getComputedStyle(a);
        if (as.overflowX === 'visible' || as.overflowX === 'auto' || as.overflowX === 'scroll' || as.textOverflow === 'ellipsis') continue;
        const b = a.getBoundingClientRect();
        if (t.right > b.right + 1 || t.left < b.left - 1) {
          faults.push(`${path(el)}: "${own[0].textContent.trim().slice(0, 12)}" is cut by ${name(a)}`);
          break;
        }
      }
    }
    const ox = cs.overflowX;
    // A box that scrolls sideways, with the box or text that reaches past its edge. A wider
    // scroll area that no box or text makes (seen for a moment after a resize) is not counted.
    if ((ox === 'auto' || ox === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
      const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth - parseFloat(cs.paddingRight) + 1;
      const range = document.createRange();
      for (const d of el.querySelectorAll('*')) {
        if (d.closest(sideways) && d.closest(sideways) !== el) continue;
        range.selectNodeContents(d);
        const right = Math.max(d.getBoundingClientRect().right, range.getBoundingClientRect().right);
        if (right > edge) { faults.push(`${path(el)} scrolls sideways: ${path(d)} reaches x=${Math.round(right)} of ${Math.round(edge)}`); break; }
      }
    }
    // Squeezed: text broken onto several lines in a box narrower than six characters.
    const texts = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
    if (texts.length && r.width < 6 * parseFloat(cs.fontSize)) {
      const range = document.createRange();
      const lines = new Set();
      for (const t of texts) {
        range.selectNodeContents(t);
        for (const box of range.getClientRects()) lines.add(Math.round(box.top));
      }
      if (lines.size > 1) faults.push(`${path(el)} is ${Math.round(r.width)} px wide for "${texts[0].textContent.trim().slice(0, 12)}"`);
    }
  }
  // A character alone on the last line of a sentence or title.
  const range = document.createRange();
  for (const el of document.querySelectorAll('#app *')) {
    if (el.childNodes.length !== 1 || el.firstChild.nodeType !== 3 || el.closest(sideways)) continue;
    if (getComputedStyle(el).display.startsWith('inline')) continue;
    const text = el.firstChild.textContent.trim();
    if ([...text].length < 4) continue;
    range.selectNodeContents(el.firstChild);
    const rects = [...range.getClientRects()].filter((b) => b.width > 0);
    if (rects.length < 2) continue;
    const lastTop = Math.round(rects[rects.length - 1].top);
    if (Math.round(rects[0].top) === lastTop) continue;
    const last = rects.filter((b) => Math.round(b.top) === lastTop).reduce((w, b) => w + b.width, 0);
    if (last < 1.3 * parseFloat(getComputedStyle(el).fontSize)) faults.push(`${path(el)}: "${text.slice(-6)}" leaves a character alone on its last line`);
  }
  // An icon before a text of several lines stays at its first line.
  for (const ico of document.querySelectorAll('#app svg.ico')) {
    const next = ico.nextElementSibling;
    if (!next || next.tagName !== 'SPAN' || !next.textContent.trim()) continue;
    range.selectNodeContents(next);
    const lines = [...range.getClientRects()].filter((b) => b.width > 0);
    if (lines.length < 2 || Math.round(lines[0].top) === Math.round(lines[lines.length - 1].top)) continue;
    const a = ico.getBoundingClientRect();
    if (a.height && a.top + a.height / 2 > lines[0].bottom) faults.push(`${path(next)}: its icon sits below the first line`);
  }
  // Every text field wears the fields' style, not the browser's.
  const fields = 'input[type="text"], input[type="number"], input[type="password"], input[type="search"], input[type="url"], input[type="email"], input[type="time"], input:not([type])';
  for (const f of document.querySelectorAll(`#app ${fields}`)) {
    if (f.getBoundingClientRect().width && getComputedStyle(f).borderTopLeftRadius === '0px') faults.push(`${path(f)} is a bare browser field`);
  }
  // A settings row keeps its icon on the line of its text.
  for (const row of document.querySelectorAll('.row-item')) {
    const ico = row.querySelector(':scope > .ri-ico');
    const main = row.querySelector(':scope > .ri-main');
    if (!ico || !main) continue;
    const a = ico.getBoundingClientRect();
    const b = main.getBoundingClientRect();
    if (!a.height || !b.height) continue;
    if (a.bottom <= b.top || a.top >= b.bottom) faults.push(`${path(row)}: the icon is alone on its line`);
  }
  return faults;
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
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`); });
  page.on('requestfailed', (r) => { if (!/^net::ERR_ABORTED/.test(r.failure()?.errorText ?? '')) failed.push(`${r.failure()?.errorText} ${new URL(r.url()).pathname}`); });
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  await fakeRoutes(page, {
    'GET /api/tunnels': () => ({ json: { ok: true, data: [TUNNEL] } }),
    'GET /api/modcart/search': () => ({ json: { ok: true, data: { hits: HITS, offset: 0, total: HITS.length, more: false } } }),
    // A paid provider whose price list cannot be fetched.
    'GET /api/ai/settings': async () => {
      const real = await apiCall(prog, '/api/ai/settings');
      return { json: { ...real, data: { ...real.data, priceNeeded: true, prices: { error: PRICE_ERROR } } } };
    },
  });
  await page.goto(`${prog.url}#/instances`, { waitUntil: 'load' });
  const faults = [];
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
    for (const width of WIDTHS) {
      if (width !== WIDTHS[0]) {
        await page.setViewport({ width, height: HEIGHT });
        await settle(page);
      }
      for (const f of await page.evaluate(layoutFaults)) faults.push(`${width} ${hash}: ${f}`);
    }
  }
  for (const tab of ['res', 'cart', 'music', 'companion', 'gameai']) {
    assert.ok(seen.some((h) => h.endsWith(`/${tab}`)), `no server offered the tab ${tab}: ${seen.join(' ')}`);
  }
  assert.deepEqual(failed, []);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(faults, []);
  await page.close();
});
