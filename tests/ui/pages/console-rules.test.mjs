// The console tab's pure rules (completion, history, font size, line styles and the
// filter) as tables, with the script loaded into a bare context as the page loads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const file = fileURLToPath(new URL('../../../src/web/ui/pages/console-rules.js', import.meta.url));
const ctx = vm.createContext({});
vm.runInContext(readFileSync(file, 'utf8'), ctx, { filename: file });
const get = (name) => vm.runInContext(name, ctx);
const plain = (v) => JSON.parse(JSON.stringify(v));

const suggest = (text, online = []) => plain(get('cmdSuggestions')(text, online));
const labels = (text, online) => suggest(text, online).map((s) => s.label);
const inserts = (text, online) => suggest(text, online).map((s) => s.insert);

test('the common commands are 31, in order, with their trailing blanks', () => {
  const cmds = plain(get('COMMON_CMDS'));
  assert.equal(cmds.length, 31);
  assert.deepEqual(cmds.slice(0, 3), ['say ', 'tell ', 'op ']);
  assert.deepEqual(cmds.slice(-3), ['seed', 'reload', 'stop']);
  assert.equal(plain(get('PLAYER_CMDS')).length, 14);
  assert.deepEqual(plain(get('WL_SUB')), ['add', 'remove', 'on', 'off', 'list', 'reload']);
});

test('completion', () => {
  const online = ['Steve', 'steph', 'Alex', 'Sam', 'Sue', 'Sid', 'Sol', 'Sky', 'Syd', 'Sal'];
  const cases = [
    // [text, online, labels, inserts (when checked)]
    ['', online, []],
    ['   ', online, []],
    ['time', [], ['time set day', 'time set night'], ['time set day', 'time set night']],
    ['time s', [], []],
    ['TIME', [], ['time set day', 'time set night']],
    ['save', [], ['save-all', 'save-off', 'save-on']],
    ['list', [], []],
    ['stop', [], []],
    ['s', [], ['say', 'setworldspawn', 'save-all', 'save-off', 'save-on', 'seed', 'stop']],
    ['', [], []],
    ['t', [], ['tell', 'tp', 'time set day', 'time set night', 'title'], ['tell ', 'tp ', 'time set day', 'time set night', 'title ']],
    ['whitelist', [], []],
    ['whitelist ', online, ['add', 'remove', 'on', 'off', 'list', 'reload'],
      ['whitelist add ', 'whitelist remove ', 'whitelist on ', 'whitelist off ', 'whitelist list ', 'whitelist reload ']],
    ['whitelist r', [], ['remove', 'reload'], ['whitelist remove ', 'whitelist reload ']],
    ['WhiteList O', [], ['on', 'off'], ['WhiteList on ', 'WhiteList off ']],
    ['whitelist add ', ['Steve', 'Alex'], ['Steve', 'Alex'], ['whitelist add Steve', 'whitelist add Alex']],
    ['whitelist remove al', ['Steve', 'Alex'], ['Alex'], ['whitelist remove Alex']],
    ['whitelist on ', ['Steve'], []],
    ['op ', online, online.slice(0, 8)],
    ['op st', online, ['Steve', 'steph'], ['op Steve', 'op steph']],
    ['kick  S', ['Steve', 'Alex'], ['Steve'], ['kick  Steve']],
    ['give Steve dia', ['Steve'], []],
    ['gamemode ', ['Steve'], ['Steve'], ['gamemode Steve']],
    ['say hi', ['Steve'], []],
    ['op ', [], []],
  ];
  for (const [text, on, want, wantInserts] of cases) {
    assert.deepEqual(labels(text, on), want, `labels of ${JSON.stringify(text)}`);
    if (wantInserts) assert.deepEqual(inserts(text, on), wantInserts, `inserts of ${JSON.stringify(text)}`);
  }
  // At most eight common commands.
  assert.ok(labels('', []).length === 0 && suggest('d', []).length <= 8);
  const many = Array.from({ length: 20 }, (_, i) => `P${i}`);
  assert.equal(suggest('tp ', many).length, 8);
  // Non-text names from a reply are skipped.
  assert.deepEqual(labels('op ', ['Steve', null, 5]), ['Steve']);
});

test('history: newest first, no repeat of the newest, at most 50', () => {
  const push = get('histPush');
  let h = [];
  h = push(h, 'say a');
  h = push(h, 'say a');
  assert.deepEqual(plain(h), ['say a']);
  h = push(h, 'list');
  h = push(h, 'say a');
  assert.deepEqual(plain(h), ['say a', 'list', 'say a']);
  let many = [];
  for (let i = 1; i <= 51; i++) many = push(many, `c${i}`);
  assert.equal(many.length, 50);
  assert.equal(many[0], 'c51');
  assert.equal(many[49], 'c2');

  const parse = get('histParse');
  const parsed = [
    [null, []], ['', []], ['{bad', []], ['{"a":1}', []], ['"text"', []],
    ['["a","b"]', ['a', 'b']], ['["a",3,null,"b"]', ['a', 'b']],
    [JSON.stringify(Array.from({ length: 60 }, (_, i) => `x${i}`)), Array.from({ length: 50 }, (_, i) => `x${i}`)],
  ];
  for (const [raw, want] of parsed) assert.deepEqual(plain(parse(raw)), want, `parse ${raw}`);
});

test('history browsing keeps the typed line', () => {
  const back = get('histBack');
  const fwd = get('histForward');
  const hist = ['newest', 'middle', 'oldest'];
  let s = { pos: -1, saved: '' };
  const steps = [];
  const go = (dir, text = '') => {
    const r = dir < 0 ? back(s, hist, text) : fwd(s, hist);
    if (r) s = { pos: r.pos, saved: r.saved };
    steps.push(r ? r.text : null);
  };
  go(-1, 'typed');
  go(-1, 'newest');
  go(-1, 'middle');
  go(-1, 'oldest'); // already the oldest
  go(1);
  go(1);
  go(1);
  go(1); // at −1: nothing
  assert.deepEqual(steps, ['newest', 'middle', 'oldest', null, 'middle', 'newest', 'typed', null]);
  assert.equal(back({ pos: -1, saved: '' }, [], 'x'), null);
});

test('font size: stored values clamped on read, steps stop at 9 and 22', () => {
  const read = get('conFontRead');
  const reads = [[null, 12.5], ['', 12.5], ['abc', 12.5], ['12.5', 12.5], ['15', 15], ['3', 9], ['40', 22], ['-1', 9], ['Infinity', 12.5], ['9', 9], ['22', 22]];
  for (const [raw, want] of reads) assert.equal(read(raw), want, `read ${raw}`);
  const step = get('conFontStep');
  let fs = 12.5;
  const down = [];
  for (let i = 0; i < 6; i++) { fs = step(fs, -1); down.push(fs); }
  assert.deepEqual(down, [11.5, 10.5, 9.5, 9, 9, 9]);
  fs = 12.5;
  const up = [];
  for (let i = 0; i < 11; i++) { fs = step(fs, 1); up.push(fs); }
  assert.deepEqual(up, [13.5, 14.5, 15.5, 16.5, 17.5, 18.5, 19.5, 20.5, 21.5, 22, 22]);
});

test('line styles and the filter', () => {
  const cls = get('conLineClass');
  const cases = [
    ['> say hi', 'cmd-echo'],
    ['[Tarnhold] 启动: java -jar server.jar', 'cmd-echo'],
    ['> ERROR in my command', 'cmd-echo'],
    ['[12:00:00] [Server thread/ERROR]: boom', 'lv-err'],
    ['[12:00:00] [Server thread/SEVERE]: boom', 'lv-err'],
    ['FATAL crash', 'lv-err'],
    ['java.lang.NullPointerException', 'lv-err'],
    ['\tat net.minecraft.server.Main.main(Main.java:1)', 'lv-err'],
    ['Caused by: something', 'lv-err'],
    ['  at not a frame', ''],
    ['[12:00:00] [Server thread/WARN]: careful', 'lv-warn'],
    ['[12:00:00] [Server thread/WARN]: Exception soon', 'lv-err'],
    ['[12:00:00] [Server thread/INFO]: Done (1.0s)!', ''],
    ['error in lower case', ''],
  ];
  for (const [line, want] of cases) assert.equal(cls(line), want, line);
  const shown = get('conLineShown');
  const filters = [
    ['Steve joined the game', '', true], ['Steve joined the game', '   ', true],
    ['Steve joined the game', ' steve ', true], ['Steve joined the game', 'ALEX', false],
    ['[Server thread/ERROR]: x', 'error', true],
  ];
  for (const [line, f, want] of filters) assert.equal(shown(line, f), want, `${line} / ${f}`);
  const changed = get('conPlayersChanged');
  assert.equal(changed('Steve joined the game'), true);
  assert.equal(changed('Steve left the game'), true);
  assert.equal(changed('Steve lost connection'), false);
});

test('a frame takes at most its share of the queue; lines that would scroll out unseen become one gap', () => {
  const take = (queue, keep, max) => {
    const q = queue.map((e) => (typeof e === 'string' ? e : { ...e }));
    const got = plain(get('conTakeFrame')(q, keep, max));
    return { got, left: plain(q) };
  };
  const lines = (from, to) => Array.from({ length: to - from }, (_, i) => `l${from + i}`);
  const cases = [
    { name: 'a few lines go at once', queue: lines(0, 3), keep: 10, max: 4, got: lines(0, 3), left: [] },
    { name: 'more than a frame: the rest waits', queue: lines(0, 6), keep: 10, max: 4, got: lines(0, 4), left: lines(4, 6) },
    { name: 'past the kept rows: the oldest are skipped', queue: lines(0, 13), keep: 10, max: 4, got: [{ gap: 3 }, ...lines(3, 6)], left: lines(6, 13) },
    { name: 'a gap among the dropped counts its lines', queue: [{ gap: 5 }, ...lines(0, 12)], keep: 10, max: 2, got: [{ gap: 7 }, 'l2'], left: lines(3, 12) },
    { name: 'a gap left at the front takes the dropped in', queue: ['a', 'b', { gap: 4 }, ...lines(0, 9)], keep: 10, max: 1, got: [{ gap: 6 }], left: lines(0, 9) },
    { name: 'nothing queued', queue: [], keep: 10, max: 4, got: [], left: [] },
    { name: 'a frame of none only cuts the queue', queue: lines(0, 13), keep: 10, max: 0, got: [], left: [{ gap: 3 }, ...lines(3, 13)] },
  ];
  for (const c of cases) assert.deepEqual(take(c.queue, c.keep, c.max), { got: c.got, left: c.left }, c.name);
  assert.equal(get('conGapLine')(1234), '[Tarnhold] 控制台输出太快，这里跳过了 1234 行');
  assert.equal(get('conLineClass')(get('conGapLine')(2)), 'cmd-echo');
});

test('the rows of the next frame follow what the last one cost', () => {
  const rows = get('conFrameRows');
  const cases = [
    { name: 'a cheap frame doubles at most', rows: 100, ms: 1, want: 200 },
    { name: 'never past the top', rows: 300, ms: 1, want: 400 },
    { name: 'on budget stays', rows: 200, ms: 8, want: 200 },
    { name: 'a slow frame shrinks in proportion', rows: 400, ms: 32, want: 100 },
    { name: 'never below the floor', rows: 40, ms: 500, want: 20 },
    { name: 'no time measured counts as fast', rows: 50, ms: 0, want: 100 },
  ];
  for (const c of cases) assert.equal(rows(c.rows, c.ms), c.want, c.name);
});
