// The interface shell in Debian's chromium, served by the real program.
//   node tests/ui/browser.mjs path/to/tarnhold
// The program is copied into a temporary folder (its data root), started with -nogui on
// a free port, and driven by puppeteer-core (installed by scripts/test with `npm ci`).
// Every check that fails is printed; the exit code is non-zero when any failed.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
try {
  require('puppeteer-core');
} catch {
  console.error('puppeteer-core is missing: run `npm ci` in tests/ui (scripts/test does)');
  process.exit(1);
}
const { startProgram, launchBrowser } = await import('./harness.mjs');
const program = process.argv[2];
if (!program) {
  console.error('usage: browser.mjs path/to/tarnhold');
  process.exit(2);
}
process.env.TH_PROGRAM = program;

let passed = 0;
const failed = [];
function check(name, ok, detail = '') {
  if (ok) passed++;
  else failed.push(`${name}${detail ? `: ${detail}` : ''}`);
}
function eq(name, got, want) {
  check(name, JSON.stringify(got) === JSON.stringify(want), `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

let started;
let browser;
try {
  started = await startProgram((dir) => {
    mkdirSync(join(dir, 'bg'));
    writeFileSync(join(dir, 'bg', 'a.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  });
  const start = new URL(started.url);
  const base = `${start.origin}/`;
  browser = await launchBrowser();

  // What a LAN browser gets: no host functions, so no splash and no window buttons.
  {
    const page = await browser.newPage();
    const failedLoads = [];
    const consoleErrors = [];
    page.on('response', (r) => { if (r.status() >= 400) failedLoads.push(`${r.status()} ${new URL(r.url()).pathname}`); });
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => consoleErrors.push(String(e)));
    const res = await page.goto(started.url, { waitUntil: 'load' });
    eq('GET / status', res.status(), 200);
    eq('GET / Cache-Control', res.headers()['cache-control'], 'no-store');
    eq('title', await page.title(), 'Tarnhold · MC 一键开服');
    const root = await page.evaluate(() => ({ ...document.documentElement.dataset, lang: document.documentElement.lang }));
    eq('root attributes', [root.lang, root.themePref, root.scheme, root.accent], ['zh-CN', 'auto', 'craft', 'auto']);
    check('data-theme resolved', root.theme === 'light' || root.theme === 'dark', root.theme);
    eq('no splash in a browser', await page.evaluate(() => [!!document.getElementById('splash'), document.documentElement.hasAttribute('data-splash')]), [false, false]);
    eq('window buttons hidden', await page.$eval('#win-ctrls', (e) => getComputedStyle(e).display), 'none');
    // Every file the shell names loads: its scripts and styles joined into one file each,
    // and nothing fails or complains once the first page is drawn.
    await page.waitForFunction(() => document.querySelector('#main .inst-page'), { timeout: 30000 });
    await page.waitForNetworkIdle({ idleTime: 500, timeout: 30000 });
    eq('nothing the page asks for fails', failedLoads, []);
    eq('no console error', consoleErrors, []);
    const own = await page.evaluate(() => [...document.querySelectorAll('link[rel="stylesheet"], script[src]')].map((e) => e.getAttribute('href') || e.getAttribute('src')));
    eq('one style sheet and one script', own, ['bundle.css', 'bundle.js']);
    const cached = await fetch(`${base}bundle.js`);
    eq('bundle.js revalidates', [cached.headers.get('cache-control'), /^"[0-9a-f]{32}"$/.test(cached.headers.get('etag') || '')], ['no-cache', true]);
    const again = await fetch(`${base}bundle.js`, { headers: { 'If-None-Match': cached.headers.get('etag') } });
    eq('a reload of bundle.js is 304', again.status, 304);
    // The fonts: the Chinese face and the Latin faces are usable.
    const fonts = await page.evaluate(async () => {
      const out = {};
      for (const [fam, text] of [['TH Noto Sans SC', '服务器'], ['TH Geist', 'Tarnhold'], ['TH Geist Mono', '0123']]) {
        const faces = await document.fonts.load(`16px "${fam}"`, text);
        out[fam] = faces.length > 0 && document.fonts.check(`16px "${fam}"`, text);
      }
      const bold = await document.fonts.load('600 16px "TH Noto Sans SC"', '设置');
      out.bold = bold.length > 0;
      return out;
    });
    eq('fonts available', fonts, { 'TH Noto Sans SC': true, 'TH Geist': true, 'TH Geist Mono': true, bold: true });
    const style = await page.evaluate(() => {
      const b = getComputedStyle(document.body);
      return { font: b.fontFamily.split(',')[0].trim(), size: b.fontSize, synth: b.fontSynthesis || b.fontSynthesisWeight };
    });
    eq('body font', [style.font, style.size], ['"TH Geist"', '14px']);
    // The sidebar: four links in order, the third followed by the spacer.
    const nav = await page.$$eval('#sidebar .nav-item', (a) => a.map((e) => [e.getAttribute('href'), e.dataset.nav, e.querySelector('.nav-label').textContent, e.title, e.querySelector('kbd.key').textContent]));
    eq('navigation', nav, [
      ['#/instances', 'instances', '服务器', '服务器（快捷键 1）', '1'],
      ['#/create', 'create', '新建服务器', '新建服务器（快捷键 2）', '2'],
      ['#/tunnels', 'tunnels', '内网穿透', '内网穿透（快捷键 3）', '3'],
      ['#/settings', 'settings', '设置', '设置（快捷键 4）', '4'],
    ]);
    // Layout at three widths: sidebar, icon rail, bottom tab bar.
    const layout = async (width, height) => {
      await page.setViewport({ width, height });
      return page.evaluate(() => {
        const s = document.getElementById('sidebar').getBoundingClientRect();
        const m = document.getElementById('main').getBoundingClientRect();
        return { w: Math.round(s.width), below: s.top >= m.bottom - 1 };
      });
    };
    eq('wide window: sidebar', await layout(1280, 850), { w: 232, below: false });
    eq('900 px: icon rail', await layout(900, 700), { w: 64, below: false });
    eq('600 px: tab bar below', (await layout(600, 800)).below, true);
    await page.close();
  }

  // Query parameters override the stored choice for this load and are not stored;
  // unknown stored values fall back.
  {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await page.evaluate(() => { localStorage.setItem('vst_scheme', 'pink'); localStorage.setItem('vst_theme', 'Dark'); localStorage.setItem('vst_accent', 'rose'); });
    await page.reload({ waitUntil: 'domcontentloaded' });
    eq('bad stored values', await page.evaluate(() => [document.documentElement.dataset.themePref, document.documentElement.dataset.scheme, document.documentElement.dataset.accent]), ['auto', 'craft', 'rose']);
    await page.goto(`${base}?theme=dark&scheme=nord`, { waitUntil: 'domcontentloaded' });
    const got = await page.evaluate(() => ({
      d: [document.documentElement.dataset.theme, document.documentElement.dataset.scheme],
      stored: localStorage.getItem('vst_scheme'),
      chrome: getComputedStyle(document.documentElement).getPropertyValue('--chrome').trim(),
      accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
    }));
    eq('query overrides', got, { d: ['dark', 'nord'], stored: 'pink', chrome: '#272c36', accent: '#fb7185' });
    // A preview card draws its own scheme inside the page's.
    const card = await page.evaluate(() => {
      const e = document.createElement('div');
      e.dataset.scheme = 'solarized';
      e.dataset.theme = 'light';
      document.body.appendChild(e);
      const cs = getComputedStyle(e);
      return [cs.getPropertyValue('--surface').trim(), cs.getPropertyValue('--accent').trim()];
    });
    eq('preview card scheme', card, ['#fffcf4', '#268bd2']);
    await page.close();
  }

  // The native window: host functions and a boot id. The splash plays once per boot
  // id, the ready call comes, and the 16-px logo equals the splash grid.
  const host = (boot) => {
    window.__TH_BOOT = boot;
    window.hostWinClose = () => Promise.resolve();
    window.__readyCalls = 0;
    window.hostReady = () => { window.__readyCalls++; return Promise.resolve(); };
  };
  {
    // Timers 50 times slower and the page's ready event held back, so that the splash
    // is still there however slow the machine.
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(host, '0123456789abcdef');
    await page.evaluateOnNewDocument(() => {
      window.addEventListener('th-ready', (e) => e.stopImmediatePropagation(), true);
      const later = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => later(fn, (ms || 0) * 50, ...rest);
    });
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    const playing = await page.evaluate(() => ({
      attr: document.documentElement.getAttribute('data-splash'),
      cells: document.querySelectorAll('#splash-logo i').length,
      boot: sessionStorage.getItem('th_boot'),
    }));
    eq('splash plays', playing, { attr: 'play', cells: 256, boot: '0123456789abcdef' });
    const match = await page.evaluate(async () => {
      const img = new Image();
      img.src = 'img/logo-16.png';
      await img.decode();
      const c = document.createElement('canvas');
      c.width = c.height = 16;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, 16, 16).data;
      const bad = [];
      [...document.querySelectorAll('#splash-logo i')].forEach((cell, i) => {
        const want = px[i * 4 + 3] === 0 ? '' : `rgb(${px[i * 4]}, ${px[i * 4 + 1]}, ${px[i * 4 + 2]})`;
        if (cell.style.backgroundColor !== want) bad.push(`${i}: ${cell.style.backgroundColor} != ${want}`);
      });
      return bad;
    });
    eq('splash grid equals logo-16.png', match, []);
    // A key ends the splash at once and acts as nothing else (the keys 1-4 switch pages).
    await page.evaluate(() => { window.__keysSeen = 0; window.addEventListener('keydown', () => window.__keysSeen++); });
    await page.keyboard.press('1');
    eq('key skips the splash', await page.evaluate(() => [document.getElementById('splash')?.className, window.__keysSeen]), ['leave fast', 0]);
    await page.close();
  }
  {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(host, 'fedcba9876543210');
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    eq('splash chosen', await page.evaluate(() => sessionStorage.getItem('th_boot')), 'fedcba9876543210');
    await page.waitForFunction(() => !document.getElementById('splash'), { timeout: 5000 });
    eq('splash gone, ready called', await page.evaluate(() => [document.documentElement.hasAttribute('data-splash'), window.__readyCalls]), [false, 1]);
    await page.reload({ waitUntil: 'domcontentloaded' });
    eq('no splash after a reload', await page.evaluate(() => !!document.getElementById('splash')), false);
    // Reduced motion: no splash even at a new start.
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
    await page.evaluateOnNewDocument(() => { window.__TH_BOOT = '1111111111111111'; });
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    eq('reduced motion: no splash', await page.evaluate(() => [!!document.getElementById('splash'), document.documentElement.hasAttribute('data-splash')]), [false, false]);
    await page.close();
  }

  // The background list needs the token; the picture does not.
  {
    const token = start.searchParams.get('token');
    const list = await fetch(`${base}api/bg`, { headers: { 'X-Token': token } }).then((r) => r.json());
    eq('background list', list.data, { images: ['a.png'] });
    const pic = await fetch(`${base}bg/a.png`);
    eq('background picture', [pic.status, pic.headers.get('content-type'), pic.headers.get('cache-control')], [200, 'image/png', 'max-age=3600']);
  }
} catch (e) {
  failed.push(`run: ${e.stack ?? e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (started) await started.stop();
}
for (const f of failed) console.error(`FAIL ${f}`);
console.log(`${passed} passed, ${failed.length} failed`);
process.exit(failed.length ? 1 : 0);
