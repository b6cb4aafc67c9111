// The console tab's rules that need no page: command completion, the command history,
// the font size and how a line is styled and filtered. Pure functions over plain values.
const COMMON_CMDS = [
  'say ', 'tell ', 'op ', 'deop ', 'kick ', 'ban ', 'ban-ip ', 'pardon ', 'tp ', 'give ',
  'gamemode ', 'defaultgamemode ', 'difficulty ', 'time set day', 'time set night',
  'weather clear', 'weather rain', 'whitelist ', 'gamerule ', 'kill ', 'xp ', 'effect ',
  'title ', 'setworldspawn', 'list', 'save-all', 'save-off', 'save-on', 'seed', 'reload', 'stop',
];
// Commands whose next word is a player.
const PLAYER_CMDS = ['op', 'deop', 'kick', 'ban', 'ban-ip', 'pardon', 'tp', 'kill', 'give', 'gamemode', 'xp', 'effect', 'tell', 'title'];
const WL_SUB = ['add', 'remove', 'on', 'off', 'list', 'reload'];
const SUGGEST_MAX = 8;

const CON_MAX_ROWS = 3000;
// Rows one frame adds: a flood is shown a frame's worth at a time, as many as fit in
// CON_FRAME_MS of work, so that no frame takes long enough to hold up a click.
const CON_FRAME_ROWS = 400;
const CON_FRAME_ROWS_MIN = 20;
const CON_FRAME_MS = 8;
const CON_FS_DEFAULT = 12.5;
const CON_FS_MIN = 9;
const CON_FS_MAX = 22;
const HIST_MAX = 50;

// The suggestions for the command field's text: a list of {label, insert}.
function cmdSuggestions(text, online) {
  text = String(text ?? '');
  if (!text) return [];
  const words = text.split(/\s+/).filter((w) => w !== '');
  const trailing = /\s$/.test(text);
  const first = (words[0] || '').toLowerCase();
  // The head runs up to and including the last blank; the token is what follows it.
  const m = /^([\s\S]*\s)?(\S*)$/.exec(text);
  const head = m[1] || '';
  const token = m[2].toLowerCase();
  const players = () => (Array.isArray(online) ? online : [])
    .filter((n) => typeof n === 'string' && n.toLowerCase().startsWith(token))
    .slice(0, SUGGEST_MAX)
    .map((n) => ({ label: n, insert: head + n }));

  if (words.length <= 1 && !trailing) {
    const lower = text.toLowerCase();
    return COMMON_CMDS
      .filter((c) => c.toLowerCase().startsWith(lower) && c.trim().toLowerCase() !== lower)
      .slice(0, SUGGEST_MAX)
      .map((c) => ({ label: c.trim(), insert: c }));
  }
  if (first === 'whitelist') {
    if (words.length === 1 || (words.length === 2 && !trailing)) {
      return WL_SUB.filter((s) => s.startsWith(token)).map((s) => ({ label: s, insert: `${head + s} ` }));
    }
    const sub = (words[1] || '').toLowerCase();
    return sub === 'add' || sub === 'remove' ? players() : [];
  }
  return PLAYER_CMDS.includes(first) ? players() : [];
}

// The stored history (a JSON list of texts, newest first); anything unreadable is empty.
function histParse(raw) {
  if (typeof raw !== 'string' || !raw) return [];
  let list;
  try { list = JSON.parse(raw); } catch (e) { return []; }
  if (!Array.isArray(list)) return [];
  return list.filter((s) => typeof s === 'string').slice(0, HIST_MAX);
}

// The history after sending `cmd`: in front unless it is already the newest, at most 50.
function histPush(hist, cmd) {
  const out = hist[0] === cmd ? hist.slice() : [cmd, ...hist];
  return out.slice(0, HIST_MAX);
}

// One step back (older) in the history from state {pos, saved} with the field's `text`:
// the new state and the text to show, or null when already at the oldest entry.
function histBack(state, hist, text) {
  if (state.pos >= hist.length - 1) return null;
  const saved = state.pos === -1 ? text : state.saved;
  const pos = state.pos + 1;
  return { pos, saved, text: hist[pos] };
}

// One step forward (newer): back to the typed line on reaching −1; null at −1.
function histForward(state, hist) {
  if (state.pos <= -1) return null;
  const pos = state.pos - 1;
  return { pos, saved: state.saved, text: pos === -1 ? state.saved : hist[pos] };
}

// The stored font size, clamped to the range; the default when absent or not a number.
function conFontRead(raw) {
  if (raw === null || raw === undefined || String(raw).trim() === '') return CON_FS_DEFAULT;
  const v = Number(raw);
  if (!Number.isFinite(v)) return CON_FS_DEFAULT;
  return Math.min(CON_FS_MAX, Math.max(CON_FS_MIN, v));
}

// The size after "A-" (dir −1) or "A+" (dir +1): one pixel, never past the bounds.
function conFontStep(size, dir) {
  return dir < 0 ? Math.max(CON_FS_MIN, size - 1) : Math.min(CON_FS_MAX, size + 1);
}

// The style of a console line: 'cmd-echo', 'lv-err', 'lv-warn' or '' (the first rule wins).
function conLineClass(line) {
  if (line.startsWith('>') || line.startsWith('[Tarnhold]')) return 'cmd-echo';
  if (/ERROR|SEVERE|FATAL|Exception/.test(line) || line.startsWith('\tat ') || line.startsWith('Caused by')) return 'lv-err';
  if (line.includes('WARN')) return 'lv-warn';
  return '';
}

// Whether a line shows under the filter text (empty after trimming: every line).
function conLineShown(line, filter) {
  const f = String(filter ?? '').trim().toLowerCase();
  return !f || line.toLowerCase().includes(f);
}

// Whether a line tells that a player joined or left (the online names change).
function conPlayersChanged(line) {
  return line.includes(' joined the game') || line.includes(' left the game');
}

// The text that stands for lines the console skipped; the program words its own gaps so.
function conGapLine(n) { return `[Tarnhold] 控制台输出太快，这里跳过了 ${n} 行`; }

// The rows the next frame adds after one that added `rows` in `ms`: scaled toward
// CON_FRAME_MS of work, growing at most twofold a frame, within the bounds.
function conFrameRows(rows, ms) {
  const fit = Math.round(rows * CON_FRAME_MS / Math.max(ms, 0.5));
  return Math.max(CON_FRAME_ROWS_MIN, Math.min(CON_FRAME_ROWS, rows * 2, fit));
}

// The entries of the next frame: at most `max` taken from the front of `queue` (lines,
// or {gap: n} for n lines skipped), after the oldest beyond `keep` were dropped, since
// they would scroll out of the kept rows anyway; they become a gap at the front. The
// queue keeps the rest.
function conTakeFrame(queue, keep, max) {
  if (queue.length > keep) {
    let n = 0;
    for (const e of queue.splice(0, queue.length - keep)) n += typeof e === 'string' ? 1 : e.gap;
    if (queue.length && typeof queue[0] === 'object') queue[0].gap += n;
    else queue.unshift({ gap: n });
  }
  return queue.splice(0, max);
}
