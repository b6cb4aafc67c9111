// Pure helpers of the players, backups, schedules and resources tabs of the detail page.

// The player actions and their notices, by action: [success, failure] for a player name.
const PLAYER_ACT_TEXT = {
  'whitelist-add': [(p) => `已把 ${p} 加入白名单`, (p) => `无法把 ${p} 加入白名单`],
  'whitelist-remove': [(p) => `已把 ${p} 移出白名单`, (p) => `无法把 ${p} 移出白名单`],
  op: [(p) => `已把 ${p} 设为管理员`, (p) => `无法把 ${p} 设为管理员`],
  deop: [(p) => `已取消 ${p} 的管理员`, (p) => `无法取消 ${p} 的管理员`],
  kick: [(p) => `已踢出 ${p}`, (p) => `无法踢出 ${p}`],
  ban: [(p) => `已封禁 ${p}`, (p) => `无法封禁 ${p}`],
  pardon: [(p) => `已解除 ${p} 的封禁`, (p) => `无法解除 ${p} 的封禁`],
};

// The notice of a player action. A running server rewrites its list files itself a
// moment later, so success on a server that is not stopped says so.
function playerActText(action, player, ok, status) {
  const row = Object.prototype.hasOwnProperty.call(PLAYER_ACT_TEXT, action) ? PLAYER_ACT_TEXT[action] : null;
  let text;
  if (row) text = row[ok ? 0 : 1](player);
  else text = `${ok ? '已执行' : '无法执行'} ${action} ${player}`;
  if (ok && status !== 'stopped') text += '（名单文件稍后由服务器刷新）';
  return text;
}

const BACKUP_KEEP_DEFAULT = 10;
// The characters of a backup's label the program keeps in the file name.
const BACKUP_LABEL_MAX = 20;
const BACKUP_KEEP_MAX = 1000;

// The number of backups to keep as typed: rounded into 1..1000; an empty, zero or
// non-numeric value is the default.
function backupKeepOf(text) {
  const s = String(text ?? '').trim();
  const n = s === '' ? NaN : Number(s);
  if (!Number.isFinite(n)) return BACKUP_KEEP_DEFAULT;
  const r = Math.round(n);
  if (r === 0) return BACKUP_KEEP_DEFAULT;
  return Math.min(BACKUP_KEEP_MAX, Math.max(1, r));
}

// A time of day as typed ("4:00", "0400", "400", "21：30", "9.5") in the form the server
// compares against the clock ("04:00"), or null when it is not a time of day.
function parseHM(text) {
  const s = String(text ?? '').trim();
  let m = /^(\d{1,2})[:：.](\d{1,2})$/.exec(s);
  let h;
  let min;
  if (m) {
    h = Number(m[1]);
    min = Number(m[2]);
  } else if ((m = /^(\d{3,4})$/.exec(s))) {
    h = Number(s.slice(0, -2));
    min = Number(s.slice(-2));
  } else {
    return null;
  }
  if (h > 23 || min > 59) return null;
  return `${String(h).padStart(2, '0')}:${String(min).padStart(2, '0')}`;
}

// The local time `minutes` after `now` as {hm: "HH:MM", day: "今天" | "明天"}.
function quickTime(now, minutes) {
  const at = new Date(now.getTime() + minutes * 60000);
  const hm = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() &&
    at.getDate() === now.getDate();
  return { hm, day: sameDay ? '今天' : '明天' };
}

const TYPE_NAMES = { restart: '定时重启', command: '定时命令', backup: '定时备份' };

function schedTypeName(type) {
  return Object.prototype.hasOwnProperty.call(TYPE_NAMES, type) ? TYPE_NAMES[type] : String(type ?? '');
}

// The cores whose add-ons are plugins; the others take mods.
const PLUGIN_CORES = ['paper', 'purpur', 'leaves', 'folia', 'velocity', 'waterfall'];

function resNoun(core) {
  return PLUGIN_CORES.includes(core) ? '插件' : '模组';
}

// A download count: a million or more as millions with one decimal, else thousands.
function fmtDownloads(n) {
  const v = Number(n) || 0;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  return `${Math.round(v / 1000)}k`;
}
