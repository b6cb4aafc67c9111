// Reads a chromium trace (page.tracing with the devtools.timeline categories) for the page
// benches: what the page's main thread and the display compositor spent in CPU time of their
// threads, which a busy machine does not stretch the way it stretches the time on the clock.
import { readFileSync } from 'node:fs';

const key = (e) => `${e.pid}:${e.tid}`;

// The trace's events, and the page's renderer main thread: the one that timed the page's
// events (the browser's own pages run on other renderer threads).
export function readTrace(path) {
  const raw = JSON.parse(readFileSync(path, 'utf8'));
  const events = raw.traceEvents ?? raw;
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(key(e), e.args.name);
  const timed = events.find((e) => e.name === 'EventTiming' && names.get(key(e)) === 'CrRendererMain');
  const tasks = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'RunTask' || names.get(key(e)) !== 'CrRendererMain') continue;
    if (!tasks.has(key(e))) tasks.set(key(e), []);
    tasks.get(key(e)).push(e);
  }
  const busiest = [...tasks.keys()].sort((a, b) => tasks.get(b).length - tasks.get(a).length)[0];
  const main = timed ? key(timed) : busiest;
  return { events, names, main, mainTasks: (tasks.get(main) ?? []).sort((a, b) => a.ts - b.ts) };
}

// The longest task of the page's main thread, in ms of thread time.
export function longestTaskCpu(trace) {
  return trace.mainTasks.reduce((m, t) => Math.max(m, t.tdur ?? 0), 0) / 1000;
}

// For each click the page timed: its time from input to the next frame on the clock, and
// the main thread's CPU time within that span (a task cut by the span counts in part).
export function clicksCpu(trace) {
  const out = [];
  for (const e of trace.events) {
    const d = e.args?.data;
    if (e.name !== 'EventTiming' || e.ph !== 'b' || key(e) !== trace.main || d?.type !== 'click') continue;
    const start = e.ts;
    const end = start + d.duration * 1000;
    let cpu = 0;
    for (const t of trace.mainTasks) {
      if (t.ts >= end) break;
      const overlap = Math.min(t.ts + t.dur, end) - Math.max(t.ts, start);
      if (overlap > 0) cpu += (t.tdur ?? 0) * overlap / Math.max(1, t.dur);
    }
    out.push({ clock: d.duration, cpu: cpu / 1000 });
  }
  return out;
}

// The display compositor's CPU time per frame it drew, in ms (without a GPU it draws in
// software: what the page asks it to redraw each frame shows here).
export function compositorFramesCpu(trace) {
  const viz = [...trace.names].filter(([, n]) => n === 'VizCompositorThread').map(([k]) => k);
  const frames = [];
  let busy = 0;
  for (const e of trace.events) {
    if (e.ph !== 'X' || !viz.includes(key(e))) continue;
    if (e.name === 'RunTask') busy += e.tdur ?? 0;
    if (e.name === 'Display::DrawAndSwap') frames.push((e.tdur ?? 0) / 1000);
  }
  return { frames, busy: busy / 1000 };
}
