// The tunnels page against the real tunnel operations: the program runs with the fake frpc
// placed for the own-frps provider, so adding, starting, the live log and stopping go
// through the real store, runtime and console stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, until, click } from '../harness.mjs';

let prog;
let browser;
before(async () => {
  const fake = process.env.TH_FAKEFRPC;
  if (!fake) throw new Error('TH_FAKEFRPC is not set');
  prog = await startProgram(async (dir) => {
    const runtime = join(dir, 'runtimes', 'frpc', 'custom');
    mkdirSync(runtime, { recursive: true });
    copyFileSync(fake, join(runtime, 'frpc'));
    chmodSync(join(runtime, 'frpc'), 0o755);
    writeFileSync(join(runtime, 'fakefrpc.script'), 'print [I] [proxy] start proxy success\nwait\n');
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const toasts = (page) => page.$$eval('.toast .t-msg', (els) => els.map((e) => e.textContent));

test('an own-frps tunnel added, started, watched and stopped through the real operations', async () => {
  const page = await newPage(browser);
  await page.goto(`${prog.url}#/tunnels`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('.tun-empty'));
  await page.select('#tun-prov', 'custom');
  await page.$eval('#tun-name', (e) => { e.value = ''; });
  await page.type('#tun-name', 't');
  await page.type('#tun-addr', '127.0.0.1');
  await page.$eval('#tun-rport', (e) => { e.value = '25565'; });
  await page.type('#tun-cred', 'tok-secret-42');
  await click(page, '#tun-add');
  await until(page, () => document.querySelectorAll('.tun-item').length === 1);

  const stored = readFileSync(join(prog.dir, 'tunnels.json'), 'utf8');
  assert.match(stored, /dpapi:/);
  assert.doesNotMatch(stored, /tok-secret-42/);
  assert.equal(await page.$eval('.tun-item', (e) => e.dataset.id), 'tun1');

  await click(page, '.tun-item[data-id="tun1"] .tun-log-btn');
  await click(page, '.tun-item[data-id="tun1"] button[aria-label="启动 t"]');
  const addr = await until(page, () => {
    const s = document.querySelector('.tun-item[data-id="tun1"] .tun-state');
    return s && s.textContent.startsWith('127.0.0.1:25565') && s.textContent;
  }, undefined, 30000);
  assert.equal(addr, '127.0.0.1:25565复制');
  assert.equal(await page.$eval('.tun-item[data-id="tun1"] .st-label', (e) => e.textContent), '运行中');
  await until(page, () => document.querySelector('.tun-item[data-id="tun1"] .tun-log')
    ?.textContent.includes('start proxy success'));
  const toml = readFileSync(join(prog.dir, 'runtimes', 'frpc', 'custom', 'tun1.toml'), 'utf8');
  assert.doesNotMatch(toml, /tok-secret-42/, 'the token reaches frpc only through its environment');

  await click(page, '.tun-item[data-id="tun1"] button[aria-label="停止 t"]');
  await until(page, () => document.querySelector('.tun-item[data-id="tun1"] .st-label')?.textContent === '已停止', undefined, 30000);
  await until(page, () => document.querySelector('.tun-item[data-id="tun1"] .tun-log')
    ?.textContent.includes('[Tarnhold] 隧道已停止'));
  assert.deepEqual((await toasts(page)).filter((t) => t.startsWith('无法')), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
