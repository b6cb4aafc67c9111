// The detail page's console beside a flood: a server prints 200,000 lines as fast as it
// can, FLOODS times in a row, while the page shows its console and a click lands on the
// console's filter field every CLICK_EVERY_MS. Prints the page's longest task (goal: under
// 100 ms), the clicks' time from input to the next frame (goal: the 95th percentile under
// 100 ms; with the median and the slowest, over some 50 clicks, so that one slow click does
// not decide the figure), the frames drawn per second, and whether the console kept the end
// in view. With --cpu it also records a trace and prints figures in CPU time of the threads,
// which a busy machine does not stretch the way it stretches the time on the clock: the
// longest task, the main thread's CPU time within each click, and what each frame cost the
// display compositor (without a GPU it draws in software).
//   node bench/page/console-flood.mjs [build/tarnhold] [lines] [--floods=N] [--cpu] [--trace=FILE]
// Needs `npm ci` in tests/ui (scripts/test does it). The "server" is a shell script that
// prints its lines when it is sent the console command "flood <n>".
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { clicksCpu, compositorFramesCpu, longestTaskCpu, readTrace } from './trace.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const option = (name) => process.argv.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const argv = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const KEEP_TRACE = option('trace');
const CPU = process.argv.includes('--cpu') || KEEP_TRACE !== undefined;
const FLOODS = Number(option('floods') ?? 3);
const CLICK_EVERY_MS = 100;
// The program's own words for lines a slow viewer did not get, and how many checks in a
// row (one per click) such a last row must stay unchanged before it counts as the end.
const GAP_LINE = /^\[Tarnhold\] 控制台输出太快，这里跳过了 \d+ 行$/;
const GAP_STABLE_CHECKS = 10;
process.env.TH_PROGRAM = argv[0] ?? join(root, 'build', 'tarnhold');
const LINES = Number(argv[1] ?? 200000);
const { startProgram, launchBrowser, apiCall, freePort, sleep } = await import(join(root, 'tests', 'ui', 'harness.mjs'));

const SERVER = `#!/bin/sh
echo '[12:00:00] [Server thread/INFO]: Done (1.000s)! For help, type "help"'
while read -r cmd; do
  case "$cmd" in
    flood*) awk -v n=${LINES} -v f="\${cmd#flood }" 'BEGIN { for (i = 0; i < n; i++) printf "[12:00:01] [Server thread/INFO]: Preparing spawn area, flood %s, a typical console line %d\\n", f, i }' ;;
    stop) echo '[12:00:02] [Server thread/INFO]: Stopping the server'; exit 0 ;;
  esac
done
`;

// "p50 …, p95 …, max …" of the numbers in `list`.
function spread(list) {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : 0);
  return { p95: at(0.95), text: `p50 ${at(0.5).toFixed(0)} ms, p95 ${at(0.95).toFixed(0)} ms, max ${(s[s.length - 1] ?? 0).toFixed(0)} ms` };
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
  if (trace) await page.tracing.start({ path: trace, categories: process.env.CATS ? process.env.CATS.split(',') : ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'viz'] });
  const began = Date.now();
  let clicks = 0;
  let endedInGap = 0;
  for (let flood = 1; flood <= FLOODS; flood++) {
    await apiCall(prog, '/api/instances/flood/command', { method: 'POST', body: { cmd: `flood ${flood}` } });
    const last = `flood ${flood}, a typical console line ${LINES - 1}`;
    const floodBegan = Date.now();
    let lastRow = '';
    let gapChecks = 0;
    for (;;) {
      if (Date.now() - floodBegan > 120000) {
        const end = await page.evaluate(() => document.querySelector('#con-out').lastElementChild?.lastElementChild?.textContent);
        throw new Error(`flood ${flood} was not shown whole within 120 s; the last row: ${end}`);
      }
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      clicks++;
      await sleep(CLICK_EVERY_MS);
      const row = await page.evaluate(() => document.querySelector('#con-out').lastElementChild?.lastElementChild?.textContent ?? '');
      if (row.endsWith(last)) break;
      // A slow viewer's queue that is full when the flood ends gets the flood's last lines
      // as one gap line: that gap, unchanged for a while, ends the flood too.
      gapChecks = GAP_LINE.test(row) && row === lastRow ? gapChecks + 1 : 0;
      lastRow = row;
      if (gapChecks >= GAP_STABLE_CHECKS) { endedInGap++; break; }
    }
  }
  const seconds = (Date.now() - began) / 1000;
  if (trace) await page.tracing.stop();
  await sleep(500);
  const r = await page.evaluate(() => {
    const out = document.querySelector('#con-out');
    return {
      long: window.__long.slice(), clicks: window.__clicks.slice(), frames: window.__frames,
      rows: out.querySelectorAll('.con-line').length, atEnd: out.scrollHeight - out.scrollTop - out.clientHeight < 2,
    };
  });
  // Clicks answered within 16 ms leave no entry: they count as 0.
  const clickTimes = spread([...Array(Math.max(0, clicks - r.clicks.length)).fill(0), ...r.clicks]);
  const longest = r.long.length ? Math.max(...r.long) : 0;
  console.log(`${FLOODS} × ${LINES} lines shown in ${seconds.toFixed(1)} s; ${r.rows} rows kept; end in view: ${r.atEnd}` +
    (endedInGap ? `; ${endedInGap} flood(s) ended in a gap line` : ''));
  console.log(`longest task: ${longest.toFixed(0)} ms (goal < 100) over ${r.long.length} long tasks`);
  console.log(`clicks: ${clicks}, ${clickTimes.text} (goal p95 < 100)`);
  console.log(`frames: ${(r.frames / seconds).toFixed(1)} per second`);
  if (trace) {
    const t = readTrace(trace);
    const timed = clicksCpu(t);
    const viz = compositorFramesCpu(t);
    console.log(`in CPU time: longest task ${longestTaskCpu(t).toFixed(0)} ms; ` +
      `main thread within the ${timed.length} clicks over 16 ms: ${spread(timed.map((c) => c.cpu)).text}`);
    console.log(`display compositor: ${viz.frames.length} frames, ${spread(viz.frames).text} of CPU a frame, ` +
      `busy ${(viz.busy / seconds / 10).toFixed(0)}% of the time`);
    if (KEEP_TRACE) copyFileSync(trace, KEEP_TRACE);
  }
  if (!(longest < 100 && clickTimes.p95 < 100 && r.atEnd)) code = 1;
  await apiCall(prog, '/api/instances/flood/kill', { method: 'POST' });
} finally {
  await browser.close();
  await prog.stop();
}
process.exit(code);
