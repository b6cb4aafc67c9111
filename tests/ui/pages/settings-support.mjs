// Shared parts of the settings page tests (settings, settings-local and settings-remote):
// the real program in a temporary data root with two background pictures, and helpers
// that read back what the page wrote to config.json.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, until, sleep, apiCall } from '../harness.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// The program, browser and start-at-login folder of the running suite.
export const env = { prog: null, browser: null, xdg: null };

// Starts the program (with `config` as its config.json) and the browser before the
// suite's tests, and ends them after. Unless `firstRun` is set, the first run is done.
export function useSettingsEnv({ config, firstRun = false }) {
  before(async () => {
    // Start at login writes its entry here instead of the user's own folder.
    env.xdg = mkdtempSync(join(tmpdir(), 'th-xdg-'));
    process.env.XDG_CONFIG_HOME = env.xdg;
    env.prog = await startProgram(async (dir) => {
      writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
      mkdirSync(join(dir, 'bg'));
      writeFileSync(join(dir, 'bg', 'a b.png'), PNG);
      writeFileSync(join(dir, 'bg', 'c.png'), PNG);
    }, { firstRun });
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.prog) await env.prog.stop();
    if (env.xdg) rmSync(env.xdg, { recursive: true, force: true });
  });
  return env;
}

export const readConfig = () => JSON.parse(readFileSync(join(env.prog.dir, 'config.json'), 'utf8'));
// Waits until config.json satisfies `fn`; returns it.
export async function configWhen(fn, what) {
  for (let i = 0; i < 200; i++) {
    try { const c = readConfig(); if (fn(c)) return c; } catch (e) { /* being replaced */ }
    await sleep(50);
  }
  assert.fail(`config.json never ${what}: ${readFileSync(join(env.prog.dir, 'config.json'), 'utf8')}`);
}
export const toastWith = (page, text) => until(page, (t) => [...document.querySelectorAll('#toasts .toast')].some((el) => el.textContent.includes(t)), text);
export const configPuts = (page) => {
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/config') puts.push(JSON.parse(r.postData())); });
  return puts;
};

export async function openPage(hash, setup) {
  const page = await newPage(env.browser);
  if (setup) await setup(page);
  await page.goto(env.prog.url.replace(/#.*$/, '') + (hash || ''));
  return page;
}
export async function openSection(page, id) {
  await page.evaluate((id) => { location.hash = `#/settings/${id}`; }, id);
  await until(page, (id) => { const b = document.getElementById('set-body'); return b && b.dataset.sec === id && b.children.length > 0; }, id);
}

// The program's own /api/app reply with `over` laid over it.
export function appReply(over) {
  return async () => {
    const real = await apiCall(env.prog, '/api/app');
    const data = { ...real.data, ...over, config: { ...real.data.config, ...(over.config || {}) } };
    return { json: { ok: true, data } };
  };
}
