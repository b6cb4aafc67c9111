// One headless chromium for all page tests of a ctest run, so that each suite does not
// pay for a browser start of its own:
//   node tests/ui/chromium.mjs start <state.json>   starts it and returns at once
//   node tests/ui/chromium.mjs stop <state.json>    ends it
// The state file holds the browser's process id, DevTools address and profile folder;
// harness.mjs connects to it when TH_BROWSER_STATE names the file and gives each suite a
// browser context of its own (its own storage and cookies). A browser left over by an
// interrupted run is ended by the next start.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

const [command, statePath] = process.argv.slice(2);
if (!['start', 'stop'].includes(command) || !statePath) {
  console.error('usage: chromium.mjs start|stop <state.json>');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the process still runs (an ended one may linger as a zombie until reaped).
function alive(pid) {
  try { return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')); } catch (e) { return false; }
}

// Ends the browser of the state file when it is still the one we started (its command
// line names our profile folder).
async function stop() {
  if (!existsSync(statePath)) return;
  let state;
  try { state = JSON.parse(readFileSync(statePath, 'utf8')); } catch (e) { state = null; }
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

async function start() {
  await stop();
  const profile = mkdtempSync(join(tmpdir(), 'th-chromium-'));
  const args = puppeteer.defaultArgs({
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--remote-debugging-port=0'],
  });
  const log = openSync(join(profile, 'chromium.log'), 'a');
  const child = spawn(process.env.TH_CHROMIUM ?? '/usr/bin/chromium', args, {
    detached: true,
    stdio: ['ignore', log, log],
  });
  child.unref();
  // Chromium writes its DevTools port and path into the profile once it listens.
  const portFile = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 1200 && !existsSync(portFile); i++) {
    if (child.exitCode !== null) break;
    await sleep(50);
  }
  const lines = existsSync(portFile) ? readFileSync(portFile, 'utf8').split('\n') : [];
  if (lines.length < 2 || !lines[1]) {
    const out = existsSync(join(profile, 'chromium.log')) ? readFileSync(join(profile, 'chromium.log'), 'utf8') : '';
    try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    rmSync(profile, { recursive: true, force: true });
    throw new Error(`chromium did not start within 60 s:\n${out}`);
  }
  const wsEndpoint = `ws://127.0.0.1:${lines[0].trim()}${lines[1].trim()}`;
  writeFileSync(statePath, JSON.stringify({ pid: child.pid, wsEndpoint, profile }));
  console.log(`chromium ${child.pid} at ${wsEndpoint}`);
}

try {
  await (command === 'start' ? start() : stop());
} catch (e) {
  console.error(String(e && e.stack || e));
  process.exit(1);
}
