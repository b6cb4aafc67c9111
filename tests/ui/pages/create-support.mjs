// Shared parts of the create page tests: a local download source for vanilla servers
// and helpers that watch what the page sends and shows.
//
// The program reads the game maker's version list from its fixed address and, when
// that cannot be reached (no network here), from its own cached copy under
// cache/version_manifest_v2.json in the data root. The copy written here names version
// files on a local HTTP server, which also serves the fake game server as server.jar:
// a real creation then runs to the end without the internet.
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, watchToasts, until, apiCall, paddedFakeServerJar } from '../harness.mjs';

// Starts the local source; resolves to {base, close, hits}. It serves the version list
// too, for the test host, whose version service it can stand for.
export async function startVanillaSource() {
  const jar = paddedFakeServerJar(1100000);
  const sha1 = createHash('sha1').update(jar).digest('hex');
  const hits = [];
  let base = '';
  const server = createServer((req, res) => {
    hits.push(req.url);
    const m = /^\/v1\/packages\/([\w.-]+)\.json$/.exec(req.url);
    if (m) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({
        id: m[1],
        javaVersion: { majorVersion: 17 },
        downloads: { server: { url: `${base}/server/${m[1]}/server.jar`, sha1, size: jar.length } },
      }));
      return;
    }
    if (req.url === '/mc/game/version_manifest_v2.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(manifestOf(base));
      return;
    }
    if (/^\/server\/[\w.-]+\/server\.jar$/.test(req.url)) {
      res.setHeader('Content-Type', 'application/java-archive');
      res.setHeader('Content-Length', String(jar.length));
      res.end(jar);
      return;
    }
    res.statusCode = 404;
    res.end('not here');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  return { base, hits, close: () => new Promise((r) => server.close(r)) };
}

// The versions of the cached list, newest first.
export const VANILLA_VERSIONS = [
  { id: '24w14a', type: 'snapshot', releaseTime: '2024-04-03T12:00:00+00:00' },
  { id: '1.20.4', type: 'release', releaseTime: '2023-12-07T12:00:00+00:00' },
  { id: '1.20.1', type: 'release', releaseTime: '2023-06-12T13:25:51+00:00' },
  { id: '1.19.4', type: 'release', releaseTime: '2023-03-14T12:56:18+00:00' },
];

// The version list whose version files lie on the local source at `base`.
function manifestOf(base) {
  const versions = VANILLA_VERSIONS.map((v) => ({ ...v, url: `${base}/v1/packages/${v.id}.json`, sha1: '0000', time: v.releaseTime }));
  return JSON.stringify({ latest: { release: '1.20.4', snapshot: '24w14a' }, versions });
}

// Writes the program's cached version list into the data root `dir`.
export function writeManifestCache(dir, base) {
  mkdirSync(join(dir, 'cache'), { recursive: true });
  writeFileSync(join(dir, 'cache', 'version_manifest_v2.json'), manifestOf(base));
}

// Records the requests of `page` whose path matches `re`: [{method, path, body}].
export function recordRequests(page, re) {
  const seen = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!re.test(u.pathname)) return;
    let body = req.postData();
    try { body = body === undefined ? undefined : JSON.parse(body); } catch (e) { /* kept as text */ }
    seen.push({ method: req.method(), path: u.pathname + u.search, body });
  });
  return seen;
}

// Visible text of an element, white space folded.
export const textOf = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return el ? el.innerText.replace(/\s+/g, ' ').trim() : null;
}, sel);

// The program with the local source written into its data root (and `setup` after it),
// and a browser: the `before` of the create page tests. `env.stop()` ends all three.
// The program learns of the installed Java through a scan at start whose probes have a
// time limit; on a loaded machine a probe can run out, and a creation would then try to
// download a Java. Waits until the program knows a Java 17, the one the tests' version
// asks for exactly (another Java found is no sign), scanning again while it does not.
export async function waitForJava(prog) {
  const deadline = Date.now() + 120000;
  for (let i = 1; Date.now() < deadline; i++) {
    const known = JSON.stringify(await apiCall(prog, '/api/javas'));
    if ([...known.matchAll(/"major":(\d+)/g)].some((m) => Number(m[1]) === 17)) return;
    if (i % 10 === 0) await apiCall(prog, '/api/javas/scan', { method: 'POST' });
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('the program found no Java 17 on this machine');
}

export async function startCreateEnv(setup) {
  const env = {};
  env.source = await startVanillaSource();
  env.prog = await startProgram(async (dir) => {
    writeManifestCache(dir, env.source.base);
    if (setup) await setup(dir);
  });
  await waitForJava(env.prog);
  env.browser = await launchBrowser();
  env.stop = async () => {
    if (env.browser) await env.browser.close();
    if (env.prog) await env.prog.stop();
    if (env.source) await env.source.close();
  };
  return env;
}

// A page of the program at `hash` that records its notices; `routes` as in fakeRoutes.
export async function openPage(env, hash, routes) {
  const page = await newPage(env.browser);
  await watchToasts(page);
  if (routes) await fakeRoutes(page, routes);
  await page.goto(`${env.prog.url}${hash}`, { waitUntil: 'load' });
  return page;
}

export const click = (page, sel) => page.$eval(sel, (el) => el.click());
export const pills = (page) => page.$$eval('.step-pill', (ps) => ps.map((p) => [p.textContent, p.className.replace('step-pill', '').trim(), p.tabIndex]));
export const summary = (page) => textOf(page, '#wf-sum');

// Chooses a core on the wizard's first step and goes on.
export async function chooseCore(page, core) {
  await until(page, (c) => document.querySelector(`.core-card[data-core="${c}"]`), core);
  await click(page, `.core-card[data-core="${core}"]`);
  await click(page, '#wiz-next');
}
