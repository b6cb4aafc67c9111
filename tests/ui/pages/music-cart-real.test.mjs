// The mod cart and the music tab against the real program on the test host: Modrinth is
// a local fake (../fake-modrinth.mjs), the servers run the fake game server. A search
// shows the fake's hits, adding fills the cart, the check lists the dependency the
// added mod needs, and installing opens the task of kind "mods" that puts both files
// into the server's mods folder. The music tab's checklist finds Simple Voice Chat
// missing and installs it from the fake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, writeFakeServer, until, click, apiData, eventually } from '../harness.mjs';
import { startFakeModrinth, storedZip } from '../fake-modrinth.mjs';
import { openFeatureTab, textOf } from './feature-support.mjs';

let prog;
let browser;
let modrinth;

const data = (path, opts) => apiData(prog, path, opts);

// A Forge jar of Simple Voice Chat at `version`, as the mod declares itself, with a class
// file's worth of bytes (the downloader takes a tiny file for an error page).
const svcJar = (version) => storedZip({ 'META-INF/mods.toml': `modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="${version}"\n`,
  'de/maxhenkel/voicechat/Voicechat.class': 'x'.repeat(8192) });

before(async () => {
  modrinth = await startFakeModrinth({
    projects: [
      { id: 'AAmain01', slug: 'trail-lamps', title: 'Trail Lamps', description: 'Lamps along the paths', downloads: 5000 },
      { id: 'AAlib002', slug: 'lamp-lib', title: 'Lamp Lib', description: 'Shared code of the lamps', downloads: 9000 },
      { id: 'AAclient3', slug: 'lamp-shaders', title: 'Lamp Shaders', serverSide: 'unsupported', downloads: 100 },
      { id: '9eGKb6K1', slug: 'simple-voice-chat', title: 'Simple Voice Chat', type: 'mod', serverSide: 'optional', downloads: 1 },
    ],
    versions: [
      { id: 'VVmain01', project: 'AAmain01', number: '2.1.0', deps: [{ project: 'AAlib002' }] },
      { id: 'VVlib002', project: 'AAlib002', number: '0.9.3' },
      { id: 'SVCold01', project: '9eGKb6K1', number: 'forge-2.5.0', loaders: ['forge'], games: ['1.20.1'], fileName: 'voicechat-forge-1.20.1-2.5.0.jar',
        content: svcJar('2.5.0') },
      { id: 'SVCnew02', project: '9eGKb6K1', number: 'forge-2.5.1', date: '2024-06-01T00:00:00Z', loaders: ['forge'], games: ['1.20.1'], fileName: 'voicechat-forge-1.20.1-2.5.1.jar',
        content: svcJar('2.5.1') },
    ],
  });
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 'f1', { core: 'fabric', mc: '1.20.1' });
    const s1 = await writeFakeServer(dir, 's1', { core: 'forge', mc: '1.20.1' });
    mkdirSync(join(s1, 'config', 'voicechat'), { recursive: true });
    writeFileSync(join(s1, 'config', 'voicechat', 'voicechat-server.properties'), 'port=24460\n');
  }, { seams: { endpoints: modrinth.seams() } });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (modrinth) await modrinth.stop();
});

test('cart: search, add, check the dependency, install all as a task of kind mods', async () => {
  const page = await openFeatureTab({ prog, browser }, 'f1', 'cart', null, '#det-body[data-tab="cart"] .mc-panel');
  // The search lists the fake's server-side hits, most downloaded first.
  await until(page, () => document.querySelectorAll('.mc-hit').length === 3);
  assert.deepEqual(await page.$$eval('.mc-hit', (hs) => hs.map((h) => h.dataset.id)), ['AAlib002', 'AAmain01', '9eGKb6K1']);
  assert.ok(modrinth.requests.some((r) => r.startsWith('GET /v2/search?')));
  await page.type('.mc-q', 'trail');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelectorAll('.mc-hit').length === 1 && document.querySelector('.mc-hit[data-id="AAmain01"]'));
  assert.equal(await textOf(page, '.mc-hit .mc-hit-title'), 'Trail Lamps');

  await click(page, '.mc-hit[data-id="AAmain01"] .mc-add');
  await until(page, () => document.querySelector('.mc-hit[data-id="AAmain01"] .mc-add')?.textContent === '已在清单');
  await until(page, () => document.querySelectorAll('.mc-item').length === 1);
  assert.match(await textOf(page, '.mc-item'), /Trail Lamps/);
  assert.equal((await data('/api/modcart?inst=f1&core=fabric&mc=1.20.1')).count, 1);

  await click(page, '.mc-check');
  await until(page, () => document.querySelector('.mc-dep-row') || document.querySelector('.mc-dep-ok'));
  assert.match(await textOf(page, '.mc-dep-line'), /安装时会下载 2 个文件（其中 1 个是自动补上的必装前置）：AAmain01-2\.1\.0\.jar、AAlib002-0\.9\.3\.jar/);
  assert.match(await textOf(page, '.mc-dep-row'), /Lamp Lib.*Trail Lamps 的前置/);

  await until(page, () => document.querySelector('.mc-install')?.textContent === '全部安装（1）' && !document.querySelector('.mc-install').disabled);
  await click(page, '.mc-install');
  await until(page, () => document.querySelector('.modal .m-title'));
  assert.equal(await textOf(page, '.modal .m-title'), '另外会自动装上 1 项必装前置');
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => /^#\/task\/./.test(location.hash));
  const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/task/'.length));
  const task = await data(`/api/tasks/${encodeURIComponent(id)}`);
  assert.equal(task.kind, 'mods');
  await until(page, () => document.body.innerText.includes('正在安装待装清单'));
  // The task ends with both files in the server's mods folder.
  const mods = join(prog.dir, 'servers', 'f1', 'mods');
  await eventually(() => existsSync(mods) && readdirSync(mods).length >= 2, 'both jars in mods/');
  assert.deepEqual(readdirSync(mods).sort(), ['AAlib002-0.9.3.jar', 'AAmain01-2.1.0.jar']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('music: the checklist finds Simple Voice Chat missing, installs it, and the row reads installed', async () => {
  const page = await openFeatureTab({ prog, browser }, 's1', 'music', null, '#det-body[data-tab="music"] .mus-checks .ri-title');
  const row = '.mus-checks .row-item:nth-child(2)';
  await until(page, (sel) => document.querySelector(`${sel} .ri-title`)?.textContent === 'Simple Voice Chat：mods 里没有', row);
  assert.match(await textOf(page, `${row} .ri-sub`), /点「安装」从 Modrinth 下载 Forge 1\.20\.1 版里最新的正式版放进 mods/);
  const posted = [];
  page.on('request', (req) => { if (req.method() === 'POST') posted.push(new URL(req.url()).pathname); });
  await click(page, '.mus-svc-install');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('已装好 Simple Voice Chat')), undefined, 60000);
  assert.ok(posted.includes('/api/instances/s1/music/svc'), posted.join());
  await until(page, (sel) => /已装 2\.5\.1/.test(document.querySelector(`${sel} .ri-sub`)?.textContent ?? ''), row);
  assert.deepEqual(readdirSync(join(prog.dir, 'servers', 's1', 'mods')), ['voicechat-forge-1.20.1-2.5.1.jar']);
  assert.ok(modrinth.requests.some((r) => r.startsWith('GET /v2/project/simple-voice-chat/version?')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('tunnels: the voice purpose shows how to build one, and the new tunnel carries the voice badge', async () => {
  const page = await newPage(browser);
  await page.goto(`${prog.url}#/tunnels`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('#tun-purpose') && document.querySelector('#tun-bound option[value="s1"]'));
  await page.select('#tun-prov', 'custom');
  await page.select('#tun-bound', 's1');
  await page.select('#tun-purpose', 'voice');
  await until(page, () => document.querySelector('#tun-lport').value === '24460');
  assert.equal(await page.$eval('#tun-voice-help', (b) => b.hidden), false);
  assert.match(await textOf(page, '#tun-voice-help'), /^语音隧道怎么建 协议选 UDP，本地端口填 24460（「s1」的 SVC 端口）/);
  assert.equal(await page.$eval('#tun-proto', (s) => s.value), 'udp');
  await page.$eval('#tun-name', (e) => { e.value = ''; });
  await page.type('#tun-name', 'voice1');
  await page.type('#tun-addr', '127.0.0.1');
  await page.$eval('#tun-rport', (e) => { e.value = '24460'; });
  await page.type('#tun-cred', 'tok-voice-7');
  await click(page, '#tun-add');
  await until(page, () => document.querySelector('.tun-item .mus-voice-badge'));
  assert.equal(await textOf(page, '.tun-item .mus-voice-badge'), '语音');
  const stored = JSON.parse(readFileSync(join(prog.dir, 'tunnels.json'), 'utf8'));
  const saved = (Array.isArray(stored) ? stored : stored.tunnels ?? []).find((t) => t.name === 'voice1');
  assert.ok(saved, JSON.stringify(stored));
  assert.deepEqual([saved.purpose, saved.proto, saved.localPort], ['voice', 'udp', 24460]);
  assert.deepEqual(page.errors, []);
  await page.close();
});
