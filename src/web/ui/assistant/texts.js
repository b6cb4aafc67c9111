// Small texts of the assistant panel: times, card countdowns, tool states, arguments and
// the usage line. Pure functions over the session's records.

// "14:05" for today, else "03-09 14:05" (local time); '' for an invalid time.
function asstWhen(t, now = new Date()) {
  const d = new Date(t);
  if (t === undefined || t === null || t === '' || Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}

// The countdown hint of a card expiring at `expires` (only a hint: the server decides).
function asstCountdown(expires, now = Date.now()) {
  const s = Math.round((Date.parse(expires) - now) / 1000);
  if (Number.isNaN(s) || s < -30 || s > 400) return '5 分钟内有效';
  if (s <= 0) return '可能已过期';
  if (s >= 60) return `${Math.ceil(s / 60)} 分钟内有效`;
  return `还剩 ${s} 秒`;
}

// Tool and card states: icon and label.
const ASST_STATUS = {
  running: ['spinner', '执行中'],
  done: ['check', '完成'],
  error: ['warn', '出错'],
  skipped: ['info', '没有执行'],
  pending: ['pending', '等你确认'],
  confirmed: ['check', '已确认，已执行'],
  failed: ['warn', '已确认，但执行失败'],
  rejected: ['x', '已拒绝'],
  expired: ['clock', '已过期'],
  invalid: ['warn', '已作废'],
  canceled: ['x', '没处理就发了新消息，已作废'],
};

function asstStatus(status) {
  const key = String(status ?? '');
  return Object.prototype.hasOwnProperty.call(ASST_STATUS, key) ? ASST_STATUS[key] : ['info', key];
}

const ASST_ARG_MAX = 600;

// HTML of the arguments: one line per key, the key in bold; long values cut.
function asstArgs(args) {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return '';
  return Object.keys(args).map((k) => {
    const v = args[k];
    let text = typeof v === 'string' ? v : JSON.stringify(v, null, 1);
    if (text === undefined) text = String(v);
    const chars = [...text];
    if (chars.length > ASST_ARG_MAX) text = `${chars.slice(0, ASST_ARG_MAX).join('')}…（共 ${chars.length} 字）`;
    return `<div class="as-arg"><b>${esc(k)}</b>: ${esc(text)}</div>`;
  }).join('');
}

// The usage line of an assistant reply, or ''.
function asstUsage(usage, cost) {
  if (!usage) return '';
  const n = (k) => Number(usage[k]) || 0;
  let s = `输入 ${fmtTokens(n('input') + n('cacheRead') + n('cacheWrite'))}`;
  if (n('cacheRead') > 0) s += `（缓存命中 ${fmtTokens(n('cacheRead'))}）`;
  s += ` · 输出 ${fmtTokens(n('output'))} token`;
  if (cost && cost.source === 'local') s += ' · 本机模型不计费';
  else if (cost && Number(cost.amount) > 0) s += ` · 约 ${fmtMoney(cost.amount, cost.currency)}`;
  if (usage.estimated) s += '（按字数估算）';
  return s;
}

// The quota line of the footer: [text, near the limit].
function asstQuota(q) {
  const used = Number(q && q.used) || 0;
  const limit = Number(q && q.limit) || 0;
  if (limit > 0) return [`今天已用 ${fmtTokens(used)} / ${fmtTokens(limit)} token`, used >= limit * 0.8];
  return [`今天已用 ${fmtTokens(used)} token（不限额度）`, false];
}

function asstQuotaOut(q) {
  const limit = Number(q && q.limit) || 0;
  return limit > 0 && (Number(q.used) || 0) >= limit;
}
