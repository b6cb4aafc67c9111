// Shared parts of the page tests: the real program in a temporary data root, Debian's
// chromium (its headless shell) through puppeteer-core, and server folders that run the
// fake game server.
//   TH_PROGRAM       the built program (required)
//   TH_TESTHOST      the same program on fakes of the outside services (testhost/main.cpp),
//                    started instead when a test hands startProgram `seams`
//   TH_FAKESERVER    the folder holding the fake game server's server.jar and java.txt
//   TH_FAKECOMPANION the fake companion mod the fake game server runs (companionPeer)
//   TH_CHROMIUM      the browser (default /usr/bin/chromium-headless-shell)
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { startBrowser, stopBrowser } from './chromium.mjs';

const require = createRequire(import.meta.url);
export const puppeteer = require('puppeteer-core');

// A port on 127.0.0.1 that is free and that no other test takes, for the program or the
// fake game server to bind later: from below the system's range of ephemeral ports (a port
// the system picked is soon the local end of some connection), reserved against every other
// test process by the helper tests/support/reserve_ports.py, which this process keeps as
// its child until it ends.
let reserver = null;
const asking = [];
export function freePort() {
  if (!reserver) {
    reserver = spawn('python3', [join(dirname(fileURLToPath(import.meta.url)), '../support/reserve_ports.py')],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    // It holds the ports until its input ends, with this process; it keeps this process
    // alive only while an answer is awaited.
    reserver.unref();
    reserver.stdin.unref();
    let text = '';
    reserver.stdout.on('data', (chunk) => {
      text += chunk;
      for (let end = text.indexOf('\n'); end >= 0; end = text.indexOf('\n')) {
        const port = Number(text.slice(0, end));
        text = text.slice(end + 1);
        const { resolve, reject } = asking.shift();
        if (port > 0) resolve(port); else reject(new Error('no free port on 127.0.0.1'));
      }
      if (asking.length === 0) reserver.stdout.unref();
    });
  }
  return new Promise((resolve, reject) => {
    asking.push({ resolve, reject });
    reserver.stdout.ref();
    reserver.stdin.write('\n');
  });
}

// Writes servers/<name> under `root`: a vanilla server that runs the fake game server.
export async function writeFakeServer(root, name, { mc = '1.20.1', core = 'vanilla', props = '', modes = '', extra = {} } = {}) {
  const fake = process.env.TH_FAKESERVER;
  if (!fake) throw new Error('TH_FAKESERVER is not set');
  const java = readFileSync(join(fake, 'java.txt'), 'utf8').trim() || 'java';
  const dir = join(root, 'servers', name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'instance.json'), JSON.stringify({
    name, core, mc, javaMajor: 17, javaPath: java, xmxMb: 1536, xmsMb: 64,
    launchTarget: 'jar:server.jar', createdAt: new Date().toISOString(), ...extra,
  }));
  copyFileSync(join(fake, 'server.jar'), join(dir, 'server.jar'));
  writeFileSync(join(dir, 'eula.txt'), 'eula=true\n');
  writeFileSync(join(dir, 'server.properties'), `server-port=${await freePort()}\n${props}`);
  writeFileSync(join(dir, 'fakeserver.properties'), modes);
  return dir;
}

// The fake game server's jar behind `preamble` bytes of padding: a download of a server
// or loader jar must reach a least size, and Java reads a jar with a preamble like any
// other.
export function paddedFakeServerJar(preamble) {
  const fake = process.env.TH_FAKESERVER;
  if (!fake) throw new Error('TH_FAKESERVER is not set');
  return Buffer.concat([Buffer.alloc(preamble, 0x23), readFileSync(join(fake, 'server.jar'))]);
}

// Marks the first run as done in the data root `dir` (the first-run card would cover the
// page): config.json gets onboarded and tosAccepted unless it already says either.
function markFirstRunDone(dir) {
  const path = join(dir, 'config.json');
  let cfg = { source: 'auto' };
  if (existsSync(path)) {
    try { cfg = JSON.parse(readFileSync(path, 'utf8')); } catch (e) { return; }
    if (!cfg || typeof cfg !== 'object' || Array.isArray(cfg) || 'onboarded' in cfg || 'tosAccepted' in cfg) return;
  }
  writeFileSync(path, JSON.stringify({ ...cfg, onboarded: true, tosAccepted: true }));
}

// Starts the program in a fresh data root prepared by `setup(dir)`; resolves once it
// logged its start address. Unless `firstRun` is set, the first run counts as done.
// With `seams` ({endpoints: {role: base}, companion: true}, see testhost/main.cpp) the
// test host runs instead, on those outside services. `env` adds to (or replaces in) the
// environment the program inherits, as a desktop session would hand it over.
export async function startProgram(setup, { firstRun = false, seams = null, env: extraEnv = {} } = {}) {
  const program = seams ? process.env.TH_TESTHOST : process.env.TH_PROGRAM;
  if (!program) throw new Error(seams ? 'TH_TESTHOST is not set' : 'TH_PROGRAM is not set');
  const dir = mkdtempSync(join(tmpdir(), 'th-page-'));
  if (setup) await setup(dir);
  if (!firstRun) markFirstRunDone(dir);
  const exe = join(dir, 'tarnhold');
  copyFileSync(program, exe);
  const args = ['-nogui', '-port', String(await freePort())];
  if (seams) {
    // Outside the data root: the program's own files stay as a real run leaves them.
    const file = join(dirname(dir), `${dir.split('/').pop()}-seams.json`);
    writeFileSync(file, JSON.stringify(seams));
    args.unshift(file);
  }
  const env = { ...process.env, ...extraEnv };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(exe, args, { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    // A bound for a machine far busier than any test asks for; a program that never gets
    // there is ended, so that it holds neither the test process nor its data folder.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no start address within 90 s:\n${log}`));
    }, 90000);
    child.stderr.on('data', (d) => {
      log += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}/.exec(log);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the program ended (${code}):\n${log}`)); });
  });
  const start = new URL(url);
  const stop = async () => {
    if (child.exitCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      // The bound's timer is cleared: left running it would hold the test process open.
      let bound;
      await Promise.race([gone, new Promise((r) => { bound = setTimeout(r, 35000); })]);
      clearTimeout(bound);
    }
    rmSync(dir, { recursive: true, force: true });
    if (seams) rmSync(`${dir}-seams.json`, { force: true });
  };
  return { child, dir, url, base: `${start.origin}/`, token: start.searchParams.get('token'), stop, log: () => log };
}

// The browser of a suite: a context of its own (storage, cookies, permissions) in the
// chromium that chromium.mjs started for the whole ctest run when TH_BROWSER_STATE names
// its state file, else in a chromium started for this suite alone, which its keeper ends
// when this process ends, however it ends. Either way `newPage()` and `close()`.
export async function launchBrowser() {
  const shared = process.env.TH_BROWSER_STATE;
  let own = null;
  let state;
  if (shared && existsSync(shared)) {
    state = JSON.parse(readFileSync(shared, 'utf8'));
  } else {
    own = join(tmpdir(), `th-browser-${process.pid}-${Date.now()}.json`);
    state = await startBrowser(own, process.pid);
  }
  const browser = await puppeteer.connect({ browserWSEndpoint: state.wsEndpoint });
  const context = await browser.createBrowserContext();
  return {
    context,
    newPage: () => context.newPage(),
    close: async () => {
      await context.close().catch(() => {});
      await browser.disconnect();
      if (own) await stopBrowser(own);
    },
  };
}

// Clicks the element `selector` finds once it is visible, enabled and still, finding it
// again when the page drew it anew in the meantime (a poll or a stream may redraw any
// part of the page between finding and clicking).
export function click(page, selector, timeout = 30000) {
  return page.locator(selector).setTimeout(timeout).click();
}

// A page that collects its script errors; `page.errors` lists them.
export async function newPage(browser) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e && e.stack || e)));
  await page.setViewport({ width: 1280, height: 900 });
  return page;
}

// Every notice the page showed, also those already closed: call before the page loads,
// read with toasts(page).
export async function watchToasts(page) {
  await page.evaluateOnNewDocument(() => {
    window.__toastsSeen = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.classList && n.classList.contains('toast')) window.__toastsSeen.push(n.querySelector('.t-msg').textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
}
export const toasts = (page) => page.evaluate(() => window.__toastsSeen.slice());

// The elements the keyboard reaches with `key` ("Tab", or with modifiers "Shift+Tab") pressed `n` times, as "inside" (in `inside`, by
// default the newest dialog) or the element's description when it lies outside.
export async function focusWalk(page, key, n, inside = '#modal-root > :last-child') {
  const seen = [];
  const parts = key.split('+');
  const main = parts.pop();
  for (let i = 0; i < n; i++) {
    for (const m of parts) await page.keyboard.down(m);
    await page.keyboard.press(main);
    for (const m of [...parts].reverse()) await page.keyboard.up(m);
    seen.push(await page.evaluate((sel) => {
      const a = document.activeElement;
      if (!a || a === document.body) return 'body';
      return a.closest(sel) ? 'inside' : `${a.tagName} ${a.id || a.className}`;
    }, inside));
  }
  return seen;
}

// Calls the program's API with the token.
export async function apiCall(prog, path, { method = 'GET', body } = {}) {
  const headers = { 'X-Token': prog.token };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(prog.base + path.replace(/^\//, ''), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

// The data of an API call that has to succeed; a refusal fails the test with its answer.
export async function apiData(prog, path, opts) {
  const r = await apiCall(prog, path, opts);
  if (r.ok !== true) throw new Error(`${path}: ${JSON.stringify(r)}`);
  return r.data;
}

// Waits until `check()` (run here, not in the page) gives a truthy value, looking every
// 100 ms for up to `timeout` ms; returns that value, or throws naming `what`.
export async function eventually(check, what, timeout = 60000) {
  for (const end = Date.now() + timeout; ;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// Waits until the server `name` reports the status `want`.
export function untilStatus(prog, name, want) {
  return eventually(async () => (await apiData(prog, '/api/instances')).find((x) => x.name === name)?.status === want,
    `${name} to be ${want}`);
}

// Waits until `fn` (run in the page) returns a truthy value; returns it. The bound is
// generous: on a busy machine a page may take seconds for what takes milliseconds alone.
export async function until(page, fn, arg, timeout = 30000) {
  const h = await page.waitForFunction(fn, { timeout, polling: 50 }, arg);
  return h.jsonValue();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Answers chosen API requests of `page` in the browser itself (failures the real program
// cannot be made to give: a proxy's HTML page, a late reply); every other request goes
// to the program. `routes` maps "METHOD /path" to a function (request) returning
// {status, json | text, type, delay} or undefined to let the request through.
export async function fakeRoutes(page, routes) {
  await page.setRequestInterception(true);
  page.on('request', async (req) => {
    const u = new URL(req.url());
    const fn = routes[`${req.method()} ${u.pathname}`];
    const r = fn ? await fn(req) : undefined;
    if (!r) { req.continue(); return; }
    if (r.delay) await sleep(r.delay);
    if (r.abort) { req.abort('failed'); return; }
    const json = r.json !== undefined;
    req.respond({
      status: r.status ?? 200,
      contentType: r.type ?? (json ? 'application/json' : 'text/plain'),
      body: json ? JSON.stringify(r.json) : r.text ?? '',
    });
  });
}

// Starts the scripted AI provider (build/tests/fixtures/fakeai) on a free port with the
// scenario file `script`; resolves to {child, origin, stop}.
export async function startFakeAI(script) {
  const port = await freePort();
  const exe = join(dirname(process.env.TH_PROGRAM), 'tests', 'fixtures', 'fakeai');
  const child = spawn(exe, ['--port', String(port), '--script', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('serving')) resolve(); });
    child.once('exit', (c) => reject(new Error(`fakeai ended (${c})`)));
  });
  return { child, origin: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}
