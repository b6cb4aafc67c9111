// A broadcast started from the music tab of the real program: a Forge 1.20.1 server runs
// the fake game server in voice mode with Simple Voice Chat and the bridge jar in mods,
// the voice-bridge mod's own classes serve the link over a fake voice server with two
// players (the bridge harness), and `paplay` plays a tone into a sound server of this
// test's own. Picking paplay among the sources and pressing 开始广播 turns the block to
// 正在播 with its listeners; stopping it from the page leaves the last-end line, and the
// two players received the sound.
//   TH_BRIDGE_CLASSPATH  the bridge harness and the mod's classes (tests/bridge)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProgram, launchBrowser, writeFakeServer, until, click, freePort, apiData, untilStatus } from '../harness.mjs';
import { storedZip } from '../fake-modrinth.mjs';
import { openFeatureTab, textOf } from './feature-support.mjs';

const soundScript = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'music', 'sound_server.sh');

let work;      // this suite's folder: the sound server's socket and home
let sound;     // the sound server's folder
let prog;
let browser;
let bridge;    // the bridge harness: {child, out()}
let player;    // paplay, fed a tone by sox
let tone;

const data = (path, opts) => apiData(prog, path, opts);

// Starts or stops the sound server in `sound`; throws with its output on failure.
function soundServer(cmd) {
  const r = spawnSync('bash', [soundScript, cmd, sound], { encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) throw new Error(`sound_server.sh ${cmd}: ${r.status}\n${r.stdout}${r.stderr}`);
}
const soundEnv = () => ({ PULSE_SERVER: `unix:${join(sound, 'native')}`, PULSE_COOKIE: join(sound, 'client-cookie') });

// A child whose output is kept; `waitFor(re)` resolves with the first match.
function keep(child) {
  let out = '';
  const seen = [];
  const take = (d) => {
    out += d;
    for (const w of seen.splice(0)) if (!w.check()) seen.push(w);
  };
  child.stdout?.on('data', take);
  child.stderr?.on('data', take);
  return {
    child,
    out: () => out,
    waitFor: (re, ms = 60000) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${re} within ${ms} ms:\n${out}`)), ms);
      const w = { check: () => { const m = re.exec(out); if (m) { clearTimeout(timer); resolve(m); } return !!m; } };
      if (!w.check()) seen.push(w);
      child.once('exit', (code) => { if (!re.exec(out)) { clearTimeout(timer); reject(new Error(`ended (${code}) before ${re}:\n${out}`)); } });
    }),
  };
}

// Ends `child` by its own id with `signal` and waits for it.
async function end(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  await gone;
}

before(async () => {
  if (!process.env.TH_BRIDGE_CLASSPATH) throw new Error('TH_BRIDGE_CLASSPATH is not set');
  work = mkdtempSync(join(tmpdir(), 'th-music-live-'));
  sound = join(work, 'sound');
  soundServer('start');
  prog = await startProgram(async (dir) => {
    const s1 = await writeFakeServer(dir, 's1', { core: 'forge', mc: '1.20.1', modes: 'voice=true\n' });
    mkdirSync(join(s1, 'mods'), { recursive: true });
    writeFileSync(join(s1, 'mods', 'voicechat-forge-1.20.1-2.5.1.jar'), storedZip({
      'META-INF/mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="2.5.1"\n',
      'de/maxhenkel/voicechat/Voicechat.class': 'x'.repeat(8192),
    }));
    // The bridge configuration an earlier run left, on a port of this test's own: the
    // program's first choice is a fixed range that other suites' links may hold meanwhile.
    mkdirSync(join(s1, 'config', 'tarnhold'), { recursive: true });
    writeFileSync(join(s1, 'config', 'tarnhold', 'duravuravad.properties'),
      `enabled=true\r\nport=${await freePort()}\r\ntoken=${randomBytes(16).toString('hex')}\r\nexclude=\r\nselftest=false\r\nbypass_group_isolation=true\r\n`);
  }, { env: soundEnv() });
  browser = await launchBrowser();
});

after(async () => {
  if (bridge) {
    bridge.child.stdin.end();
    await end(bridge.child);
  }
  // sox finishes its write before it heeds SIGTERM, and nothing reads once paplay is gone.
  if (tone) await end(tone, 'SIGKILL');
  if (player) await end(player);
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (sound) soundServer('stop');
  if (work) rmSync(work, { recursive: true, force: true });
});

// The process group of the game server running in folder `server`: that of the process
// whose working folder it is.
function serverGroup(server) {
  const dir = realpathSync(server);
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) !== dir) continue;
      // stat: pid (comm) state ppid pgrp ...; comm may hold blanks, so read after its ")".
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
    } catch {
      // gone, or not ours to read
    }
  }
  throw new Error(`no process runs in ${dir}`);
}

// The bridge harness on the server's bridge configuration, serving until its input ends.
// The real mod listens inside the game server's process, and the program gives its token
// to no other listener: the harness joins the server's process group (perl's setpgid).
async function startBridge(server) {
  const java = readFileSync(join(process.env.TH_FAKESERVER, 'java.txt'), 'utf8').trim() || 'java';
  const config = join(server, 'config', 'tarnhold', 'duravuravad.properties');
  const join_group = 'use POSIX; POSIX::setpgid(0, shift) or die "setpgid: $!"; exec @ARGV or die "exec: $!"';
  const child = spawn('perl', ['-e', join_group, String(serverGroup(server)),
    java, '-cp', process.env.TH_BRIDGE_CLASSPATH, 'dev.tarnhold.duravuravad.Harness', 'serve', config],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const h = keep(child);
  await h.waitFor(/^READY \d+/m);
  return h;
}

// paplay playing an endless 440 Hz tone that sox writes into its input. With a short
// latency, as music players ask for: the null sink otherwise renders in blocks of up to
// 2 s, and a level measured in 150 ms would see nothing.
async function startPlayer() {
  const env = { PATH: '/usr/bin:/bin', HOME: sound, ...soundEnv() };
  tone = spawn('sox', ['-n', '-t', 'raw', '-r', '48000', '-c', '2', '-b', '16', '-e', 'signed-integer', '-',
    'synth', '3600', 'sine', '440', 'vol', '0.25'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  player = spawn('paplay', ['--raw', '--format=s16le', '--rate=48000', '--channels=2', '--latency-msec=20'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  tone.stdout.pipe(player.stdin);
  player.stdin.on('error', () => {});
  return player.pid;
}

test('开始广播 for paplay turns the block to 正在播 with listeners, and stopping leaves the last end', async () => {
  const server = join(prog.dir, 'servers', 's1');
  const page = await openFeatureTab({ prog, browser }, 's1', 'music', null, '#det-body[data-tab="music"] .mus-checks .ri-title');

  // The bridge mod from the checklist while the server is stopped, then the server.
  await click(page, '.mus-bridge-install[data-variant="main"]');
  await until(page, () => window.__toastsSeen.some((t) => t.startsWith('已装好桥接模组')), undefined, 60000);
  await data('/api/instances/s1/start', { method: 'POST' });
  await untilStatus(prog, 's1', 'running');
  bridge = await startBridge(server);
  // Two players come online and connect to voice chat.
  for (const name of ['Alex', 'Steve']) {
    for (const cmd of [`join ${name}`, `voice-join ${name}`]) await data('/api/instances/s1/command', { method: 'POST', body: { cmd } });
  }
  await until(page, () => /会听到音乐：2 人/.test(document.querySelector('.mus-listen')?.innerText ?? ''), undefined, 60000);

  // paplay shows among the sources, by the name the sound server knows and its executable
  // (on Debian paplay is a link to pacat); pick it and start.
  const pid = await startPlayer();
  const exe = basename(realpathSync(spawnSync('sh', ['-c', 'command -v paplay'], { encoding: 'utf8' }).stdout.trim()));
  const row = `.mus-src[data-pid="${pid}"]`;
  await until(page, (sel) => document.querySelector(sel), row, 60000);
  assert.equal(await textOf(page, `${row} .mus-src-title`), exe === 'paplay' ? 'paplay' : `paplay（${exe}）`);
  // Its meter shows the tone's level.
  await until(page, (sel) => document.querySelectorAll(`${sel} .mus-meter .lit`).length > 0, row, 60000);
  await click(page, row);
  await until(page, (sel) => document.querySelector(sel)?.getAttribute('aria-checked') === 'true', row);
  await until(page, () => { const b = document.querySelector('.mus-start'); return b && !b.disabled; }, undefined, 30000);
  await click(page, '.mus-start');
  const asked = await until(page, () => (document.querySelector('.modal [data-act="ok"]') ? 'asked' : '') ||
    (document.querySelector('.mus-bc-live') ? 'live' : ''), undefined, 30000);
  if (asked === 'asked') await click(page, '.modal [data-act="ok"]');
  await until(page, (t) => window.__toastsSeen.includes(t), `开始广播 ${exe} 的声音`);

  // The block turns to 正在播 with the bridge's two listeners.
  await until(page, () => document.querySelector('.mus-bc-live .mus-pill')?.innerText.trim() === '正在播' &&
    /[1-9]\d* 人在听/.test(document.querySelector('.mus-live')?.innerText ?? ''), undefined, 60000);
  const live = await textOf(page, '.mus-live');
  assert.match(live, new RegExp(`本机 · ${exe}（PID ${pid}） · 已播 `));
  assert.match(live, /2 人在听/);
  // The tone flows: the frames sent pass 20 (the status repaints every other second).
  await until(page, () => Number(/已发 (\d+) 帧/.exec(document.querySelector('.mus-live')?.innerText ?? '')?.[1]) > 20, undefined, 60000);
  const view = (await data('/api/instances/s1/music')).broadcast;
  assert.deepEqual([view.phase, view.mode, view.listeners], ['live', 'process', 2]);

  // Stopping from the page: the idle block again, with the last end under it.
  await click(page, '.mus-stop');
  await until(page, () => window.__toastsSeen.includes('已停止广播'));
  await until(page, () => !document.querySelector('.mus-bc-live') && document.querySelector('.mus-last'), undefined, 30000);
  assert.match(await textOf(page, '.mus-last'), /^上次广播在 \d{2}:\d{2} 停了：用户停止$/);
  assert.equal(await page.$eval('.mus-last', (p) => p.classList.contains('err')), false);
  assert.deepEqual(page.errors, []);
  await page.close();

  // What reached the two players through the mod.
  bridge.child.stdin.end();
  const [, alex] = await bridge.waitFor(/^received Alex (\d+)/m);
  const [, steve] = await bridge.waitFor(/^received Steve (\d+)/m);
  assert.ok(Number(alex) > 0 && Number(steve) > 0, bridge.out());
});
