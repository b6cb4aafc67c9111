// Number, size, duration, token and money formats.

// 512 B, 1.5 MB; empty for nothing.
function fmtBytes(n) {
  n = Number(n);
  if (!(n > 0)) return '';
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  // As shown, not as held: 1,048,575 bytes would read "1024.0 KB", which is 1.0 MB.
  const shown = () => (i === 0 ? Math.round(n) : Number(n.toFixed(1)));
  while (shown() >= 1024 && i < 3) { n /= 1024; i++; }
  return i === 0 ? `${Math.round(n)} B` : `${n.toFixed(1)} ${units[i]}`;
}

// 2h13m, 5m, 45s.
function fmtDur(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h) return `${h}h${m}m`;
  if (m) return `${m}m`;
  return `${s}s`;
}

// "14:03" for a time today, else "3月9日 14:03"; '' when unreadable.
function fmtDayTime(t, now = new Date()) {
  const d = new Date(t);
  if (t === undefined || t === null || t === '' || Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${d.getMonth() + 1}月${d.getDate()}日 ${hm}`;
}

// 1.2 万 from ten thousand on, else 9,999.
function fmtTokens(n) {
  n = Number(n) || 0;
  if (n >= 10000) return `${(n / 10000).toFixed(1).replace(/\.0$/, '')} 万`;
  return n.toLocaleString('en-US');
}

// ¥ for CNY, $ otherwise; four decimals below one cent.
function fmtMoney(amount, currency) {
  const v = Number(amount) || 0;
  const sign = currency === 'CNY' ? '¥' : '$';
  return sign + v.toFixed(v > 0 && v < 0.01 ? 4 : 2);
}

// "约 $0.12 + ¥0.30" from {USD, CNY}; never converted, empty when neither is positive.
function fmtCost(cost) {
  const parts = [];
  for (const cur of ['USD', 'CNY']) {
    const v = cost ? Number(cost[cur]) : 0;
    if (v > 0) parts.push(fmtMoney(v, cur));
  }
  return parts.length ? `约 ${parts.join(' + ')}` : '';
}
