// One headless chromium for all page tests of a ctest run, so that each suite does not
// pay for a browser start of its own:
//   node tests/ui/chromium.mjs start <state.json>   starts it and returns at once
//   node tests/ui/chromium.mjs stop <state.json>    ends it
// The state file holds the browser's DevTools address; harness.mjs connects to it when
// TH_BROWSER_STATE names the file and gives each suite a browser context of its own.
//
// A keeper process of its own runs the browser and ends it, whatever ends the run: the
// stop command, the browser's owner going away (ctest, or the suite that started a
// browser for itself, killed at a timeout or by a signal), or a signal to the keeper.
// Nothing of a run's chromium outlives it, and a browser left over from an earlier run
// is ended by the next start.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');
const self = fileURLToPath(import.meta.url);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How often the keeper looks for its owner and its browser.
const KEEPER_POLL_MS = 500;

// Whether the process still runs (an ended one may linger as a zombie until reaped).
function alive(pid) {
  try { return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')); } catch (e) { return false; }
}

function readState(statePath) {
  try { return JSON.parse(readFileSync(statePath, 'utf8')); } catch (e) { return null; }
}

// Ends the browser of `statePath`, if it is still the one that file names (its command
// line names the profile folder), and removes the file and the profile.
export async function stopBrowser(statePath) {
  if (!existsSync(statePath)) return;
  const state = readState(statePath);
  rmSync(statePath, { force: true });
  if (!state || !Number.isInteger(state.pid) || typeof state.profile !== 'string') return;
  let cmdline = '';
  try { cmdline = readFileSync(`/proc/${state.pid}/cmdline`, 'utf8'); } catch (e) { cmdline = ''; }
  if (cmdline.includes(state.profile)) {
    // Asked through DevTools first: it ends at once, where a signal takes seconds.
    try {
      const browser = await puppeteer.connect({ browserWSEndpoint: state.wsEndpoint, protocolTimeout: 5000 });
      await browser.close();
    } catch (e) {
      try { process.kill(-state.pid, 'SIGTERM'); } catch (e2) { /* already gone */ }
    }
    for (let i = 0; i < 100 && alive(state.pid); i++) await sleep(50);
    try { process.kill(-state.pid, 'SIGKILL'); } catch (e) { /* gone */ }
  }
  rmSync(state.profile, { recursive: true, force: true });
}

// Starts a keeper that runs chromium for as long as process `owner` runs; resolves once
// the browser listens and `statePath` names it.
export async function startBrowser(statePath, owner) {
  await stopBrowser(statePath);
  const profile = mkdtempSync(join(tmpdir(), 'th-chromium-'));
  const log = join(profile, 'chromium.log');
  const out = openSync(log, 'a');
  const keeper = spawn(process.execPath, [self, 'keep', statePath, String(owner), profile], {
    detached: true,
    stdio: ['ignore', out, out],
  });
  keeper.unref();
  for (let i = 0; i < 1200 && !existsSync(statePath); i++) {
    if (keeper.exitCode !== null || !alive(keeper.pid)) break;
    await sleep(50);
  }
  if (!existsSync(statePath)) {
    const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
    try { process.kill(keeper.pid, 'SIGTERM'); } catch (e) { /* gone */ }
    throw new Error(`chromium did not start within 60 s:\n${text}`);
  }
  return readState(statePath);
}

// The keeper: starts chromium in a process group of its own, writes the state file once
// it listens, and ends it when the owner or the browser is gone or a signal comes.
async function keep(statePath, owner, profile) {
  // Debian's headless shell of chromium draws the same pages as the full browser for
  // about half the processor time, which decides how long the page tests take on a small
  // machine.
  const args = puppeteer.defaultArgs({
    headless: 'shell',
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--remote-debugging-port=0'],
  });
  const child = spawn(process.env.TH_CHROMIUM ?? '/usr/bin/chromium-headless-shell', args, { detached: true, stdio: 'inherit' });
  let ending = false;
  const end = async (code) => {
    if (ending) return;
    ending = true;
    // The state file is ours while it names our browser: then stopBrowser ends it.
    const state = readState(statePath);
    if (state && state.pid === child.pid) {
      await stopBrowser(statePath);
    } else {
      try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
      rmSync(profile, { recursive: true, force: true });
    }
    process.exit(code);
  };
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => end(0));

  // Chromium writes its DevTools port and path into the profile once it listens.
  const portFile = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 1200 && !existsSync(portFile) && child.exitCode === null; i++) await sleep(50);
  const lines = existsSync(portFile) ? readFileSync(portFile, 'utf8').split('\n') : [];
  if (lines.length < 2 || !lines[1]) {
    console.error('chromium wrote no DevTools address');
    await end(1);
    return;
  }
  const wsEndpoint = `ws://127.0.0.1:${lines[0].trim()}${lines[1].trim()}`;
  writeFileSync(statePath, JSON.stringify({ pid: child.pid, keeper: process.pid, wsEndpoint, profile }));
  console.log(`chromium ${child.pid} at ${wsEndpoint}, kept while ${owner} runs`);
  for (;;) {
    await sleep(KEEPER_POLL_MS);
    if (!alive(owner) || child.exitCode !== null || !alive(child.pid)) await end(0);
  }
}

// The command line: start, stop, and the keeper itself.
if (process.argv[1] === self) {
  const [command, statePath, ...rest] = process.argv.slice(2);
  try {
    if (command === 'start' && statePath) {
      const state = await startBrowser(statePath, process.ppid);
      console.log(`chromium ${state.pid} at ${state.wsEndpoint}`);
    } else if (command === 'stop' && statePath) {
      await stopBrowser(statePath);
    } else if (command === 'keep' && statePath && rest.length === 2) {
      await keep(statePath, Number(rest[0]), rest[1]);
    } else {
      console.error('usage: chromium.mjs start|stop <state.json>');
      process.exit(2);
    }
  } catch (e) {
    console.error(String(e && e.stack || e));
    process.exit(1);
  }
}
