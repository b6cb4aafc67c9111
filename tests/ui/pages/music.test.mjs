// The music tab and the voice-tunnel form against the real program's pages and server
// list. The music routes are answered in the browser from a status kept here, so that
// every state (another server broadcasting, a visitor from the network, a PC limited to
// whole-system capture) can be shown on demand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, toasts, until, sleep, click } from '../harness.mjs';
import { openFeatureTab, textOf, settle } from './feature-support.mjs';

let prog;
let browser;
const HOSTILE = '<img src=x onerror="window.__hit=1">';
before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, 's1', { core: 'forge', mc: '1.20.1' });
    await writeFakeServer(dir, 'nf', { core: 'neoforge', mc: '1.21.1' });
    await writeFakeServer(dir, 'old', { core: 'forge', mc: '1.19.2' });
    await writeFakeServer(dir, 'fab', { core: 'fabric', mc: '1.20.1' });
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

const ok = (data) => ({ json: { ok: true, data } });
const fail = (status, error) => ({ status, json: { ok: false, error } });
const WARNING = '这台电脑只能录整机的声音。游戏声音和语音聊天（好友说的话）也会一起播出去。好友会听到自己说话的回声。确认之后才能开始。';

function status(over = {}) {
  return {
    inst: 's1', supported: true, serverStatus: 'running',
    svc: { installed: true, file: 'voicechat-forge-1.20.1-2.5.0.jar', version: '2.5.0', loader: 'forge' },
    bridge: { installed: true, file: 'tarnhold-duravuravad-0.2.0.jar', variant: 'main', current: true, version: '0.2.0', loaded: true },
    voice: { found: true, port: 24454, voiceHost: '', path: 'config/voicechat/voicechat-server.properties' },
    remote: { tunnels: null, state: 'none', managed: false },
    players: { known: true, voice: ['Alex'], excluded: [], noVoice: [HOSTILE], incompatible: [{ name: 'Bob', client: 17, server: 18 }] },
    capability: { os: 'Debian（12.0.0）', mode: 'process', warn: false, warning: WARNING },
    systemConfirmed: false, settings: { exclude: '', volume: 100 }, guide: '服务器开了「Tarnhold 音乐共享」\n2. 进服后按 V', local: true,
    ...over,
  };
}

// The music routes of server `name` (and the shared ones) over `store`.
async function fakeMusic(page, store, extra = {}) {
  Object.assign(store, { calls: [] });
  const rec = (req) => {
    const u = new URL(req.url());
    const body = req.postData();
    store.calls.push([`${req.method()} ${u.pathname}`, body ? JSON.parse(body) : undefined]);
  };
  const routes = {
    'GET /api/music/sources': (req) => { rec(req); return store.sourcesFail ? fail(500, '列举失败') : ok(store.sources || { sources: [], devices: [], device: '' }); },
    'POST /api/music/confirm-system': (req) => { rec(req); store.confirmed = true; return ok('ok'); },
  };
  for (const name of ['s1', 'nf', 'old']) {
    const base = `/api/instances/${name}/music`;
    routes[`GET ${base}`] = (req) => { rec(req); return ok({ ...store.st, inst: name, systemConfirmed: !!store.confirmed || store.st.systemConfirmed }); };
    routes[`POST ${base}/start`] = (req) => {
      rec(req);
      if (store.startFail) return fail(409, store.startFail);
      // The broadcast shows only once started: set beforehand, a poll could take the
      // start button away before the click lands.
      if (store.onStart) store.st.broadcast = store.onStart;
      return ok({});
    };
    routes[`POST ${base}/stop`] = (req) => { rec(req); delete store.st.broadcast; return ok('ok'); };
    routes[`PUT ${base}/settings`] = (req) => { rec(req); return ok('ok'); };
    routes[`POST ${base}/svc`] = (req) => { rec(req); store.st.svc = { installed: true, file: 'voicechat.jar', version: '2.5.1' }; store.st.restart = ['Simple Voice Chat']; return ok({ file: 'voicechat.jar', version: '2.5.1', name: 'forge-2.5.1', restart: true }); };
    routes[`POST ${base}/install`] = (req) => { rec(req); return store.installFail ? fail(409, store.installFail) : ok({ installed: true, file: 'x.jar', restart: false }); };
    routes[`PUT ${base}/voicehost`] = (req) => {
      rec(req);
      const { value } = JSON.parse(req.postData());
      if (value === 'bad_host') return fail(400, 'voice_host 只能是主机名或 IP');
      store.st.voice = { ...store.st.voice, voiceHost: value };
      return ok({ before: '', after: value, changed: true, restart: true });
    };
  }
  await fakeRoutes(page, { ...routes, ...extra });
}

const openMusic = (name, store, opts) => openFeatureTab({ prog, browser }, name, 'music', (page) => fakeMusic(page, store), '#det-body[data-tab="music"] .mus-page > :not(.sk-rows)', opts);
const rowTitles = (page, sel) => page.$$eval(`${sel} .ri-title`, (ts) => ts.map((t) => t.textContent));
const count = (store, what) => store.calls.filter((c) => c[0] === what).length;
// Waits until the page asked for the status `n` more times.
async function pollsSeen(store, n, name = 's1') {
  const what = `GET /api/instances/${name}/music`;
  const target = count(store, what) + n;
  const deadline = Date.now() + 30000;
  while (count(store, what) < target) {
    if (Date.now() > deadline) throw new Error('the page stopped polling');
    await sleep(100);
  }
  await sleep(100);
}

test('the tab for the three cores; an old Forge gets only the unsupported card', async () => {
  const store = { st: status({ supported: false, reason: 'Forge 1.19.2 太旧：要 1.20.1 以上' }) };
  const page = await openMusic('old', store);
  assert.equal(await textOf(page, '.mus-page'), '这台服务器用不了音乐共享 Forge 1.19.2 太旧：要 1.20.1 以上 ' +
    '音乐共享靠 Simple Voice Chat（简单语音聊天）和 Tarnhold 的桥接模组把音乐推给玩家，现在只支持 NeoForge 1.20.5 以上、Forge 1.20.1 以上的服务器。');
  await sleep(2500);
  assert.equal(count(store, 'GET /api/instances/old/music'), 1);
  assert.equal(count(store, 'GET /api/music/sources'), 0);
  await page.evaluate(() => { location.hash = '#/inst/fab'; });
  await until(page, () => location.hash === '#/inst/fab' && document.querySelector('.tabs a[data-tab="console"]'));
  assert.equal(await page.$('.tabs a[data-tab="music"]'), null);
  assert.deepEqual(await page.evaluate(() => ['forge', 'neoforge', 'mohist', 'fabric', 'paper'].map((c) => THMusic.applies(c))), [true, true, true, false, false]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the checklist: SVC installed from the page, typed text survives polls, a saved address redraws', async () => {
  const store = { st: status({ svc: { installed: false, disabled: ['voicechat-old.jar.disabled'] }, bridge: { installed: false, version: '0.2.0' } }) };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelector('.mus-checks .ri-title'));
  assert.deepEqual(await rowTitles(page, '.mus-checks'), ['核心：Forge 1.20.1', 'Simple Voice Chat：mods 里没有', 'Tarnhold 桥接模组：还没装',
    '语音端口：UDP 24454', '远程好友的语音：没有语音隧道']);
  assert.equal(await textOf(page, '.mus-checks .row-item:nth-child(2) .ri-sub'), '音乐靠它推给玩家。点「安装」从 Modrinth 下载 Forge 1.20.1 版里最新的正式版放进 mods（要联网）。' +
    '服务器正在运行，装好后要重启才生效。玩家的客户端也要装同一个版本。有被停用的：voicechat-old.jar.disabled（不会动它）');
  assert.equal(await page.$eval('.mus-bridge-install', (b) => b.disabled), true);
  assert.equal(await textOf(page, '.mus-reason'), '先装 Simple Voice Chat');
  assert.equal(await textOf(page, '.mus-checks .row-item:nth-child(4) .ri-sub'), '局域网里的好友：在防火墙放行这个 UDP 端口就能连上语音。');
  await click(page, '.mus-svc-install');
  await until(page, () => document.querySelector('.mus-checks .row-item:nth-child(2) .ri-title')?.textContent === 'Simple Voice Chat 重启生效');
  assert.ok((await toasts(page)).includes('已装好 Simple Voice Chat 2.5.1：重启服务器后生效'));
  assert.equal(count(store, 'POST /api/instances/s1/music/svc'), 1);
  assert.equal(await textOf(page, '.mus-restart'), '重启服务器后生效 Simple Voice Chat 是服务器运行中装上或改过的：重启服务器以后才生效。');
  assert.equal(await textOf(page, '.mus-reason'), '装好 Simple Voice Chat 后要重启服务器');
  // A refused install: the notice, and the button usable again though nothing changed.
  store.installFail = '服务器运行中不能替换已经装着的桥接模组';
  await click(page, '.mus-bridge-install');
  await until(page, () => window.__toastsSeen.includes('无法安装桥接模组：服务器运行中不能替换已经装着的桥接模组'));
  await until(page, () => document.querySelector('.mus-bridge-install') && !document.querySelector('.mus-bridge-install').disabled);
  assert.deepEqual(store.calls.filter((c) => c[0] === 'POST /api/instances/s1/music/install').map((c) => c[1]), [{ variant: 'main' }]);
  // The address editor: typed text stays while the status changes under it.
  await click(page, '.mus-vh-toggle');
  await until(page, () => document.querySelector('.mus-vh-input'));
  await page.type('.mus-vh-input', 'voice.example.com:24454');
  await page.$eval('.mus-vh-input', (i) => i.blur());
  store.st.voicePort = 24460;
  await pollsSeen(store, 2);
  assert.equal(await page.$eval('.mus-vh-input', (i) => i.value), 'voice.example.com:24454');
  assert.equal(await textOf(page, '.mus-checks .row-item:nth-child(4) .ri-sub'), '局域网里的好友：在防火墙放行这个 UDP 端口就能连上语音。');
  // A refused value shows under the field; a good one saves and the list is drawn anew.
  await page.$eval('.mus-vh-input', (i) => { i.value = 'bad_host'; i.dispatchEvent(new Event('input')); });
  await click(page, '.mus-vh-save');
  await until(page, () => document.querySelector('.mus-vh-err')?.textContent === 'voice_host 只能是主机名或 IP');
  assert.equal(await page.$eval('.mus-vh-input', (i) => i.getAttribute('aria-invalid')), 'true');
  await page.$eval('.mus-vh-input', (i) => { i.value = ' voice.example.com:24454 '; i.dispatchEvent(new Event('input')); });
  await click(page, '.mus-vh-save');
  await until(page, () => document.querySelector('.mus-checks .row-item:nth-child(4) .ri-sub')?.textContent.startsWith('这次开服 SVC 实际用的是 UDP 24460。'));
  assert.ok((await toasts(page)).includes('已写进 voice_host=voice.example.com:24454：重启服务器后生效'));
  assert.deepEqual(store.calls.filter((c) => c[0] === 'PUT /api/instances/s1/music/voicehost').map((c) => c[1]),
    [{ value: 'bad_host' }, { value: 'voice.example.com:24454' }]);
  assert.equal(await textOf(page, '.mus-checks .row-item:nth-child(5) .ri-key'), 'voice_host = voice.example.com:24454');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('sources: meters, the selection and its rules, a start, the live block and its stop', async () => {
  const store = {
    st: status({ settings: { exclude: '', volume: 100, exe: 'MPV' } }),
    sources: { capability: { mode: 'process' }, systemConfirmed: false, devices: [], device: '', sources: [
      { pid: 30, exe: 'spotify', name: HOSTILE, playing: true, peak: 1 },
      { pid: 20, exe: 'mpv', playing: false, peak: 0.25, devices: ['耳机'] },
      { pid: 10, exe: 'firefox', name: 'firefox', playing: true, peak: -1 },
    ] },
  };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelectorAll('.mus-src').length === 3);
  assert.deepEqual(await page.$$eval('.mus-src', (rs) => rs.map((r) => [r.querySelector('.mus-src-title').textContent,
    r.querySelector('.mus-src-sub').textContent, r.querySelectorAll('.mus-meter i.lit').length, r.getAttribute('aria-checked')])),
  [['firefox', '正在出声', 0, 'false'], ['mpv', '没有声音 · 耳机', 5, 'true'], [`${HOSTILE}（spotify）`, '正在出声', 10, 'false']]);
  // Two copies of one player read apart by their process ids.
  store.sources.sources.push({ pid: 40, exe: 'mpv', playing: true, peak: 0.5 });
  await until(page, () => document.querySelectorAll('.mus-src').length === 4);
  assert.deepEqual(await page.$$eval('.mus-src-title', (ts) => ts.map((t) => t.textContent)),
    ['firefox', 'mpv · 进程 20', 'mpv · 进程 40', `${HOSTILE}（spotify）`]);
  store.sources.sources = store.sources.sources.filter((s) => s.pid !== 40);
  await until(page, () => document.querySelectorAll('.mus-src').length === 3);
  // The saved program went away: the first playing one is chosen.
  store.sources.sources = store.sources.sources.filter((s) => s.pid !== 20);
  await until(page, () => document.querySelector('.mus-src[aria-checked="true"]')?.dataset.pid === '10');
  // Keyboard: Enter on a row selects it.
  await page.focus('.mus-src[data-pid="30"]');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.mus-src[aria-checked="true"]')?.dataset.pid === '30');
  store.startFail = '桥接模组没连上';
  await click(page, '.mus-start');
  await until(page, () => window.__toastsSeen.length);
  assert.deepEqual(await toasts(page), ['无法开始广播：桥接模组没连上']);
  delete store.startFail;
  store.onStart = { inst: 's1', phase: 'live', since: new Date(Date.now() - 65000).toISOString(), mode: 'process', source: 'spotify',
    volume: 100, listeners: 2, buffered: 12, rttMs: 3.6, sent: 400, dropped: 0, silent: 0, modDropped: 0, underruns: 3 };
  await click(page, '.mus-start');
  await until(page, () => document.querySelector('.mus-bc-live'));
  assert.deepEqual(store.calls.filter((c) => c[0] === 'POST /api/instances/s1/music/start').map((c) => c[1]),
    [{ mode: 'process', pid: 30, exe: 'spotify' }, { mode: 'process', pid: 30, exe: 'spotify' }]);
  assert.ok((await toasts(page)).includes('开始广播 spotify 的声音'));
  assert.equal(await textOf(page, '.mus-pill'), '正在播');
  assert.match(await textOf(page, '.mus-live'), /^本机 · spotify · 已播 1m 2 人在听 缓冲 12 帧 · 往返 4 ms · 已发 400 帧 · 断续 3 次$/);
  // Sources are no longer asked for while the broadcast runs.
  const asked = count(store, 'GET /api/music/sources');
  await pollsSeen(store, 2);
  assert.equal(count(store, 'GET /api/music/sources'), asked);
  await click(page, '.mus-stop');
  await until(page, () => document.querySelector('.mus-start'));
  assert.ok((await toasts(page)).includes('已停止广播'));
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('another server broadcasting: a link there and no source polling; the last end', async () => {
  const store = { st: status({ elsewhere: 'nf', last: { reason: '服务器停了', at: new Date().toISOString(), error: true } }) };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelector('.mus-go-other'));
  assert.equal(await textOf(page, '.mus-bc h3'), '正在给「nf」广播');
  assert.equal(await page.$eval('.mus-go-other', (a) => a.getAttribute('href')), '#/inst/nf/music');
  assert.match(await textOf(page, '.mus-last.err'), /^上次广播在 \d\d:\d\d 停了：服务器停了$/);
  const asked = count(store, 'GET /api/music/sources');
  await pollsSeen(store, 2);
  assert.equal(count(store, 'GET /api/music/sources'), asked);
  assert.ok(asked <= 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a visitor from the network: the host-only block, a live broadcast still stoppable, only the variant', async () => {
  const store = { st: status({ local: false }) };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelector('.mus-bc h3'));
  assert.equal(await textOf(page, '.mus-bc'), '开始广播只能在主机上操作 录的是主机这台电脑的声音，需到主机上的 Tarnhold 里开始；这里可以看状态、停止广播。');
  await click(page, '.mus-adv-head');
  await until(page, () => document.querySelector('.mus-adv-rows'));
  assert.deepEqual(await rowTitles(page, '.mus-adv'), ['桥接模组的加载方式：默认']);
  assert.equal(await textOf(page, '.mus-adv-head .hint'), '桥接模组的加载方式。');
  assert.equal(await page.$eval('.mus-variant', (b) => [b.disabled, b.title].join('|')), 'true|先停服');
  store.st.broadcast = { inst: 's1', phase: 'connecting', since: new Date().toISOString(), mode: 'system', source: '整机', listeners: -1, busy: true };
  await until(page, () => document.querySelector('.mus-stop'));
  assert.equal(await textOf(page, '.mus-pill'), '连接中…');
  assert.match(await textOf(page, '.mus-live'), /听众数：连上桥接模组后显示 桥接模组那边已经有别的广播连着：等它停下再连 正在录整机声音/);
  await click(page, '.mus-stop');
  await settle(() => count(store, 'POST /api/instances/s1/music/stop') === 1);
  await until(page, () => document.querySelector('.mus-bc h3')?.textContent === '开始广播只能在主机上操作');
  assert.equal(count(store, 'GET /api/music/sources'), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('settings: a 37-character name is refused unsent, a good list and the volume are sent', async () => {
  const store = { st: status() };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelector('.mus-ex'));
  await page.type('.mus-ex', `Steve, ${'x'.repeat(37)}`);
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.mus-ex-err')?.textContent);
  assert.equal(await textOf(page, '.mus-ex-err'), '「xxxxxxxxxxxx…」太长了：每个名字最多 36 个字');
  for (let i = 0; i < 10; i++) await page.keyboard.press('Backspace');
  assert.equal(await textOf(page, '.mus-ex-err'), '');
  await page.type('.mus-ex', '=');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.mus-ex-err')?.textContent);
  assert.equal(await textOf(page, '.mus-ex-err'), `「${'x'.repeat(27)}=」里有不能用的字符（\\ = # ! :）`);
  assert.equal(count(store, 'PUT /api/instances/s1/music/settings'), 0);
  await page.$eval('.mus-ex', (i) => { i.value = ' Steve，Alex '; i.dispatchEvent(new Event('input')); });
  await click(page, '.mus-ex-save');
  await until(page, () => window.__toastsSeen.length);
  assert.deepEqual(await toasts(page), ['已保存：不再把音乐发给 Steve，Alex（2 秒内生效）']);
  await page.$eval('.mus-vol', (r) => { r.value = '150'; r.dispatchEvent(new Event('input')); r.dispatchEvent(new Event('change')); });
  assert.equal(await textOf(page, '.mus-vol-val'), '150%');
  await settle(() => count(store, 'PUT /api/instances/s1/music/settings') === 2);
  assert.deepEqual(store.calls.filter((c) => c[0] === 'PUT /api/instances/s1/music/settings').map((c) => c[1]),
    [{ exclude: 'Steve，Alex' }, { volume: 150 }]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('whole-system capture on a limited PC asks once per PC', async () => {
  const cap = { os: 'Debian（12.0.0）', mode: 'system', warn: true, warning: WARNING };
  const store = { st: status({ capability: cap }), sources: { capability: cap, devices: [{ id: 'd1', name: '扬声器', default: true }, { id: 'd2', name: HOSTILE }], device: 'd2', sources: [] } };
  const page = await openMusic('s1', store);
  await until(page, () => document.querySelector('.mus-sys-warn'));
  assert.equal(await textOf(page, '.mus-sys-warn b'), '这台电脑只能录整机的声音');
  await click(page, '.mus-adv-head');
  await until(page, () => document.querySelector('.mus-device'));
  assert.deepEqual(await page.$$eval('.mus-device option', (os) => os.map((o) => [o.textContent, o.selected])), [['系统默认（扬声器）', false], ['扬声器', false], [HOSTILE, true]]);
  assert.deepEqual(await rowTitles(page, '.mus-adv'), ['采集方式：整机录音', '播放设备', '桥接模组的加载方式：默认']);
  await click(page, '.mus-start');
  await until(page, () => document.querySelector('.modal .m-title'));
  assert.equal(await textOf(page, '.modal .m-title'), '这台电脑只能录整机的声音');
  assert.match(await textOf(page, '.modal .m-body'), /^这台电脑只能录整机的声音。游戏声音/);
  await click(page, '.modal [data-act="ok"]');
  await settle(() => count(store, 'POST /api/instances/s1/music/start') === 1);
  assert.deepEqual(store.calls.filter((c) => c[0].startsWith('POST')).map((c) => c[0]), ['POST /api/music/confirm-system', 'POST /api/instances/s1/music/start']);
  assert.deepEqual(store.calls.find((c) => c[0] === 'POST /api/instances/s1/music/start')[1], { mode: 'system', device: 'd2' });
  // The next start, here or on another server, asks nothing.
  await page.evaluate(() => { location.hash = '#/inst/nf/music'; });
  await until(page, () => location.hash === '#/inst/nf/music' && document.querySelector('.mus-start') && !document.querySelector('.mus-start').disabled);
  await click(page, '.mus-start');
  await until(page, () => window.__toastsSeen.filter((t) => t === '开始广播整机的声音').length === 2);
  assert.equal(await page.$('.modal'), null);
  assert.equal(count(store, 'POST /api/music/confirm-system'), 1);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the tunnel form: purpose, protocol, the bound server\'s SVC port, the badge', async () => {
  const store = { st: status({ voice: { found: true, port: 24460, voiceHost: '', path: 'config/voicechat/voicechat-server.properties' } }) };
  const list = [];
  const page = await newPage(browser);
  await fakeMusic(page, store, {
    'GET /api/tunnels': () => ok(list),
    'POST /api/tunnels': (req) => {
      const b = JSON.parse(req.postData());
      list.push({ id: 't1', name: b.name, provider: b.provider, purpose: b.purpose, proto: b.proto, boundInstance: b.boundInstance, running: false, localPort: b.localPort });
      store.added = b;
      return ok({ id: 't1' });
    },
  });
  await page.goto(`${prog.url}#/tunnels`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('#tun-purpose'));
  assert.deepEqual(await page.$$eval('#tun-purpose option', (os) => os.map((o) => o.textContent)), ['游戏（玩家连服用）', '语音（Simple Voice Chat 的 UDP 隧道）']);
  assert.equal(await page.$eval('#tun-proto', (s) => s.closest('.field').hidden), true);
  await page.select('#tun-prov', 'custom');
  assert.equal(await page.$eval('#tun-proto', (s) => s.closest('.field').hidden), false);
  await page.select('#tun-bound', 's1');
  await page.select('#tun-purpose', 'voice');
  await until(page, () => document.querySelector('#tun-lport').value === '24460');
  assert.equal(await page.$eval('#tun-proto', (s) => s.value), 'udp');
  assert.equal(await textOf(page, 'label[for="tun-lport"]'), '本地端口（SVC 的语音端口）');
  assert.match(await textOf(page, '#tun-voice-help'), /^语音隧道怎么建 协议选 UDP，本地端口填 24460（「s1」的 SVC 端口）/);
  await page.select('#tun-purpose', 'game');
  assert.equal(await page.$eval('#tun-lport', (i) => i.value), '25565');
  assert.equal(await page.$eval('#tun-proto', (s) => s.value), 'tcp');
  assert.equal(await page.$eval('#tun-voice-help', (b) => b.hidden), true);
  await page.select('#tun-purpose', 'voice');
  await until(page, () => document.querySelector('#tun-lport').value === '24460');
  await page.$eval('#tun-addr', (i) => { i.value = 'frp.example.com'; });
  await click(page, '#tun-add');
  await until(page, () => document.querySelector('.tun-item .mus-voice-badge'));
  assert.deepEqual([store.added.purpose, store.added.proto, store.added.localPort], ['voice', 'udp', 24460]);
  assert.deepEqual(await page.$$eval('.tun-item .tun-title .badge', (bs) => bs.map((b) => b.textContent)), ['自定义', '语音', 'UDP', 's1']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
