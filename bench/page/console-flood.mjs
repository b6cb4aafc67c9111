// The detail page's console beside a flood: a server prints 200,000 lines as fast as it
// can while the page shows its console, and a click lands on the page every 250 ms.
// Prints the page's longest task (goal: under 100 ms), the clicks' time from input to
// the next frame (goal: the 95th percentile under 100 ms), the frames drawn per second,
// and whether the console kept the end in view. With --cpu it also records a trace and
// prints the page's longest task in CPU time of its thread, which a busy machine does
// not stretch the way it stretches the time on the clock.
//   node bench/page/console-flood.mjs [build/tarnhold] [lines] [--cpu]
// Needs `npm ci` in tests/ui (scripts/test does it). The "server" is a shell script that
// prints its lines when it is sent the console command "flood".
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const argv = process.argv.slice(2).filter((a) => a !== '--cpu');
const CPU = process.argv.includes('--cpu');
process.env.TH_PROGRAM = argv[0] ?? join(root, 'build', 'tarnhold');
const LINES = Number(argv[1] ?? 200000);
const { startProgram, launchBrowser, apiCall, freePort, sleep } = await import(join(root, 'tests', 'ui', 'harness.mjs'));

const SERVER = `#!/bin/sh
echo '[12:00:00] [Server thread/INFO]: Done (1.000s)! For help, type "help"'
while read -r cmd; do
  case "$cmd" in
    flood) awk -v n=${LINES} 'BEGIN { for (i = 0; i < n; i++) printf "[12:00:01] [Server thread/INFO]: Preparing spawn area, a typical console line %d\\n", i }' ;;
    stop) echo '[12:00:02] [Server thread/INFO]: Stopping the server'; exit 0 ;;
  esac
done
`;

// The longest task of the busiest renderer main thread in a trace, in thread time.
function longestCpuTask(trace) {
  const events = trace.traceEvents ?? trace;
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const tasks = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'RunTask' || !mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!tasks.has(key)) tasks.set(key, []);
    tasks.get(key).push(e.tdur ?? 0);
  }
  const busiest = [...tasks.values()].sort((a, b) => b.length - a.length)[0] ?? [0];
  return Math.max(...busiest) / 1000;
}

const prog = await startProgram(async (dir) => {
  const folder = join(dir, 'servers', 'flood');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'flood.sh'), SERVER);
  chmodSync(join(folder, 'flood.sh'), 0o755);
  writeFileSync(join(folder, 'server.jar'), 'not a jar');
  writeFileSync(join(folder, 'eula.txt'), 'eula=true\n');
  writeFileSync(join(folder, 'server.properties'), `server-port=${await freePort()}\n`);
  writeFileSync(join(folder, 'instance.json'), JSON.stringify({
    name: 'flood', core: 'vanilla', mc: '1.20.1', javaMajor: 17, javaPath: join(folder, 'flood.sh'),
    xmxMb: 1024, xmsMb: 64, launchTarget: 'jar:server.jar', createdAt: new Date().toISOString(),
  }));
});
const browser = await launchBrowser();
let code = 0;
try {
  const start = await apiCall(prog, '/api/instances/flood/start', { method: 'POST' });
  if (!start.ok) throw new Error(`start: ${JSON.stringify(start)}`);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.evaluateOnNewDocument(() => {
    window.__long = [];
    window.__clicks = [];
    window.__frames = 0;
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask' });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.name === 'click') window.__clicks.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16, buffered: true });
    const tick = () => { window.__frames++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await page.goto(`${prog.url}#/inst/flood`, { waitUntil: 'load' });
  await page.waitForFunction(() => /Done \(/.test(document.querySelector('#con-out')?.textContent || ''), { timeout: 30000 });
  const box = await (await page.$('#con-filter')).boundingBox();
  await page.evaluate(() => { window.__long = []; window.__clicks = []; window.__frames = 0; });
  const trace = CPU ? join(prog.dir, 'trace.json') : null;
  if (trace) await page.tracing.start({ path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const began = Date.now();
  await apiCall(prog, '/api/instances/flood/command', { method: 'POST', body: { cmd: 'flood' } });
  let clicks = 0;
  const last = `console line ${LINES - 1}`;
  while (Date.now() - began < 120000) {
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    clicks++;
    await sleep(250);
    const done = await page.evaluate((l) => (document.querySelector('#con-out').lastElementChild?.lastElementChild?.textContent ?? '').endsWith(l), last);
    if (done) break;
  }
  const seconds = (Date.now() - began) / 1000;
  if (trace) {
    await page.tracing.stop();
    console.log(`longest task in CPU time: ${longestCpuTask(JSON.parse(readFileSync(trace, 'utf8'))).toFixed(0)} ms`);
  }
  await sleep(500);
  const r = await page.evaluate(() => {
    const out = document.querySelector('#con-out');
    return {
      long: window.__long.slice(), clicks: window.__clicks.slice(), frames: window.__frames,
      rows: out.querySelectorAll('.con-line').length, atEnd: out.scrollHeight - out.scrollTop - out.clientHeight < 2,
    };
  });
  const sorted = [...r.clicks].sort((a, b) => a - b);
  // Clicks answered within 16 ms leave no entry: they count as fast.
  const all = [...Array(Math.max(0, clicks - sorted.length)).fill(0), ...sorted];
  const p95 = all.length ? all[Math.min(all.length - 1, Math.floor(all.length * 0.95))] : 0;
  const longest = r.long.length ? Math.max(...r.long) : 0;
  console.log(`${LINES} lines shown in ${seconds.toFixed(1)} s; ${r.rows} rows kept; end in view: ${r.atEnd}`);
  console.log(`longest task: ${longest.toFixed(0)} ms (goal < 100) over ${r.long.length} long tasks`);
  console.log(`clicks: ${clicks}, p95 ${p95.toFixed(0)} ms, slowest ${(sorted[sorted.length - 1] || 0).toFixed(0)} ms (goal p95 < 100)`);
  console.log(`frames: ${(r.frames / seconds).toFixed(1)} per second`);
  if (!(longest < 100 && p95 < 100 && r.atEnd)) code = 1;
  await apiCall(prog, '/api/instances/flood/kill', { method: 'POST' });
} finally {
  await browser.close();
  await prog.stop();
}
process.exit(code);
