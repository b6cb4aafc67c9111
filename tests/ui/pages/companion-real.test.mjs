// The companion tab against the real program on the test host with the stand-in
// companion jars: a NeoForge 1.21.1 server running the fake game server, whose fake
// companion mod answers the link. Installing (the pinned dependencies come from the
// host's file host), switching on, the link coming up, spawning 小方 and its event.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, writeFakeServer, until, click, apiData, untilStatus } from '../harness.mjs';
import { startFakeModrinth } from '../fake-modrinth.mjs';
import { openTab, typeInto, text } from './ai-tabs-support.mjs';

let prog;
let browser;
let modrinth;

const data = (path, opts) => apiData(prog, path, opts);

before(async () => {
  const peer = process.env.TH_FAKECOMPANION;
  if (!peer) throw new Error('TH_FAKECOMPANION is not set');
  modrinth = await startFakeModrinth();
  prog = await startProgram(async (dir) => {
    const server = await writeFakeServer(dir, 'neo', { core: 'neoforge', mc: '1.21.1', modes: `companionPeer=${peer}\n`, extra: { build: '21.1.265' } });
    writeFileSync(join(server, 'fakecompanion.properties'), 'announce=true\n');
  }, { seams: { endpoints: modrinth.seams(), companion: true } });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (modrinth) await modrinth.stop();
});

test('install, switch on, link, spawn 小方 and list its event', async () => {
  const page = await openTab(browser, prog, 'neo', 'companion', null, '#cp-install-btn');
  await click(page, '#cp-install-btn');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('已安装：')), undefined, 60000);
  const installed = (await page.evaluate(() => window.__toastsSeen)).find((t) => t.startsWith('已安装：'));
  assert.match(installed, /tarnhold-companion-neoforge-1\.21\.1-0\.2\.1\.jar/);
  assert.deepEqual(readdirSync(join(prog.dir, 'servers', 'neo', 'mods')).sort(),
    ['architectury-13.0.11-neoforge.jar', 'playerengine-neoforge-1.21.1-1.4.0.jar', 'tarnhold-companion-neoforge-1.21.1-0.2.1.jar']);
  await until(page, () => document.querySelector('#cp-install .row-item:last-child .ri-title')?.textContent === '三个都装好了');

  await click(page, '#cp-on');
  await until(page, () => window.__toastsSeen.includes('已打开伙伴：服务器开着的话，Tarnhold 会自动连上伙伴模组'));
  assert.equal((await data('/api/instances/neo/companion')).settings.enabled, true);

  await data('/api/instances/neo/start', { method: 'POST' });
  await untilStatus(prog, 'neo', 'running');
  await data('/api/instances/neo/command', { method: 'POST', body: { cmd: 'join Steve' } });
  await until(page, () => /已连上/.test(document.querySelector('#cp-link')?.textContent ?? ''), undefined, 60000);

  await click(page, '#cp-spawn');
  await until(page, () => document.activeElement && document.activeElement.id === 'cps-name');
  await typeInto(page, '#cps-name', '小方');
  await typeInto(page, '#cps-owner', 'Steve');
  await click(page, '.cp-dialog [data-act="ok"]');
  await until(page, () => window.__toastsSeen.includes('刷出了伙伴「小方」：玩家在聊天里说「@小方 跟着我」试试'));
  await until(page, () => !document.querySelector('.cp-dialog'));
  await until(page, () => /小方/.test(document.querySelector('#cp-list')?.textContent ?? ''), undefined, 30000);
  await until(page, () => /小方/.test(document.querySelector('#cp-events')?.textContent ?? ''), undefined, 30000);
  assert.ok((await text(page, '#cp-events')).length > 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
