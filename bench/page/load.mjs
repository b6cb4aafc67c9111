// What the page costs to load, in headless chromium against the built program: the bytes
// transferred and the requests made by a first load with an empty cache, and by a reload
// (goals: first load at most 1 MB and 25 requests, a reload at most 100 KB; the scripts
// and styles travel compressed, brotli here, gzip to a browser on the LAN). Also lists
// the characters of the interface's own texts that its "ui" font slice lacks (each one
// makes a page load a further slice; scripts/ui/make-fonts remakes the slices).
//   node bench/page/load.mjs [build/tarnhold]
// Needs `npm ci` in tests/ui (scripts/test does it).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
process.env.TH_PROGRAM = process.argv[2] ?? join(root, 'build', 'tarnhold');
process.env.TH_FAKESERVER ??= join(dirname(process.env.TH_PROGRAM), 'tests', 'fixtures', 'fakeserver');
const { startProgram, launchBrowser, writeFakeServer } = await import(join(root, 'tests', 'ui', 'harness.mjs'));

const GOALS = { firstBytes: 1e6, firstRequests: 25, reloadBytes: 100e3 };

// Loads the page until it is drawn and the network is quiet; the bytes and requests seen.
async function measure(page, load) {
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const seen = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (!e.request.url.startsWith('data:')) seen.set(e.requestId, { url: e.request.url, bytes: 0, status: 0 });
  });
  cdp.on('Network.responseReceived', (e) => { const r = seen.get(e.requestId); if (r) r.status = e.response.status; });
  cdp.on('Network.loadingFinished', (e) => { const r = seen.get(e.requestId); if (r) r.bytes = e.encodedDataLength; });
  await load();
  await page.waitForFunction(() => document.querySelector('#main .inst-cards .card, #main .inst-empty'), { timeout: 30000 });
  await page.waitForNetworkIdle({ idleTime: 1000, timeout: 30000 });
  await cdp.detach();
  const list = [...seen.values()];
  return { bytes: list.reduce((n, r) => n + r.bytes, 0), requests: list.length, list };
}

function report(name, m, goalBytes, goalRequests) {
  const ok = m.bytes <= goalBytes && (goalRequests === undefined || m.requests <= goalRequests);
  console.log(`${name}: ${(m.bytes / 1e6).toFixed(3)} MB in ${m.requests} requests ` +
    `(goal ≤ ${goalBytes / 1e6} MB${goalRequests === undefined ? '' : `, ≤ ${goalRequests} requests`}) ${ok ? 'ok' : 'MISSED'}`);
  for (const r of m.list.sort((a, b) => b.bytes - a.bytes)) {
    console.log(`  ${String(r.status).padStart(3)} ${String(r.bytes).padStart(9)}  ${new URL(r.url).pathname}`);
  }
  return ok;
}

// The characters of the interface's texts that no "ui" slice lists.
function missingFromUISlice() {
  const css = readFileSync(join(root, 'src/web/ui/fonts/fonts.css'), 'utf8');
  const face = css.split('@font-face').find((f) => f.includes('NotoSansSC-ui.woff2'));
  const listed = new Set();
  for (const [, a, b] of (face ?? '').matchAll(/U\+([0-9A-F]+)(?:-([0-9A-F]+))?/g)) {
    for (let c = parseInt(a, 16); c <= parseInt(b ?? a, 16); c++) listed.add(c);
  }
  const used = new Set();
  const walk = (dir, exts) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path, exts);
      else if (exts.some((e) => name.endsWith(e))) for (const ch of readFileSync(path, 'utf8')) used.add(ch.codePointAt(0));
    }
  };
  walk(join(root, 'src/web/ui'), ['.js', '.html', '.css']);
  return [...used].filter((c) => c >= 0x4e00 && c <= 0x9fff && !listed.has(c)).map((c) => String.fromCodePoint(c));
}

const prog = await startProgram(async (dir) => {
  await writeFakeServer(dir, 'survival');
  await writeFakeServer(dir, 'creative', { core: 'paper' });
});
const browser = await launchBrowser();
let ok = true;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const first = await measure(page, () => page.goto(prog.url, { waitUntil: 'load' }));
  ok = report('first load', first, GOALS.firstBytes, GOALS.firstRequests) && ok;
  const again = await measure(page, () => page.reload({ waitUntil: 'load' }));
  ok = report('reload', again, GOALS.reloadBytes) && ok;
} finally {
  await browser.close();
  await prog.stop();
}
const missing = missingFromUISlice();
console.log(missing.length ? `characters of the interface outside the "ui" font slice: ${missing.join('')}`
  : 'every character of the interface is in the "ui" font slice');
process.exit(ok ? 0 : 1);
