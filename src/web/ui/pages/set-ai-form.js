// The AI settings section's pure rules: reading the provider form, whether the stored key
// survives a save, quotas in units of ten thousand tokens, prices and the test line.

const AI_FEATS = [['assistant', '应用内助手'], ['gamechat', '游戏内 AI'], ['companion', 'AI 伙伴']];
const AI_EFFORTS = [['', '默认（模型自己定）'], ['low', '低：最快、最省'], ['medium', '中'], ['high', '高'],
  ['xhigh', '很高'], ['max', '最高：最慢、最贵']];
const AI_QUOTA_MAX = 100000000;

function aiPreset(view, id) {
  return (view && Array.isArray(view.presets) ? view.presets : []).find((p) => p && p.id === id) || null;
}

// The origin of an http(s) address (scheme, host and port, case and default ports
// normalised), or '' when it is not one.
function aiSite(url) {
  try {
    const u = new URL(String(url ?? '').trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : '';
  } catch (e) {
    return '';
  }
}

// The effective protocol of form values `f` ({preset, proto, url, model, effort, key}).
function aiProto(view, f) {
  if (!f.preset) return '';
  if (f.preset === 'custom') return f.proto || 'openai';
  const p = aiPreset(view, f.preset);
  return p ? p.protocol || '' : '';
}

// What the save bar compares: key → text. The key itself is never kept.
function aiReadForm(view, f) {
  const proto = aiProto(view, f);
  return {
    preset: f.preset || '',
    proto,
    url: String(f.url ?? '').trim(),
    key: String(f.key ?? '').trim() ? '已填' : '',
    model: String(f.model ?? '').trim(),
    effort: proto === 'anthropic' ? f.effort || '' : '',
  };
}

// Why the stored key would be dropped by saving `f`: 'preset', 'site', or '' (kept, or
// no key stored).
function aiKeyDrop(view, f) {
  if (!view || !(view.keySet || view.keyBroken)) return '';
  const saved = view.provider || {};
  if ((f.preset || '') !== (saved.preset || '')) return 'preset';
  const site = aiSite(f.url);
  if (!site || site !== aiSite(saved.baseUrl)) return 'site';
  return '';
}

// Tokens for a quota field in units of ten thousand ('' means 0, unlimited); null when
// the text is not a number from 0 to 100000000.
function aiQuotaValue(text) {
  const t = String(text ?? '').trim();
  if (t === '') return 0;
  if (!/^[+]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
  const v = Number(t);
  if (!Number.isFinite(v) || v < 0 || v > AI_QUOTA_MAX) return null;
  return Math.round(v * 10000);
}

// A quota limit as the field shows it ('' for none).
function aiQuotaField(tokens) {
  const n = Number(tokens) || 0;
  return n > 0 ? String(Number((n / 10000).toFixed(4))) : '';
}

// A price per million tokens: "¥" for CNY, "$" otherwise, at most four decimals.
function aiPrice(n, currency) {
  return (currency === 'CNY' ? '¥' : '$') + String(Number((Number(n) || 0).toFixed(4)));
}

// Checks an own price; returns [field, message] of the first problem, or null.
function aiPriceCheck({ model, input, output, cache }) {
  const num = (t) => String(t ?? '').trim() !== '' && Number.isFinite(Number(t)) && Number(t) >= 0;
  if (!String(model ?? '').trim()) return ['model', '请填写模型名'];
  if (!num(input)) return ['input', '输入和输出单价都要填（不小于 0 的数）'];
  if (!num(output)) return ['output', '输入和输出单价都要填（不小于 0 的数）'];
  if (String(cache ?? '').trim() !== '' && !num(cache)) return ['cache', '缓存命中单价要是不小于 0 的数'];
  return null;
}

// The list after adding `entry`: an entry of the same model name is replaced, the new one
// goes to the end.
function aiPricesWith(list, entry) {
  return [...(Array.isArray(list) ? list : []).filter((p) => p && p.model !== entry.model), entry];
}

// "输入 $3 · 输出 $15 · 缓存命中 $0.3"
function aiPricePair(p, currency) {
  let s = `输入 ${aiPrice(p.input, currency)} · 输出 ${aiPrice(p.output, currency)}`;
  if (p.cacheRead !== undefined && p.cacheRead !== null) s += ` · 缓存命中 ${aiPrice(p.cacheRead, currency)}`;
  return s;
}

// The current model's price line(s): [text, note] or null when the view has none.
function aiModelPriceText(mp, model) {
  if (!mp) return null;
  if (mp.local) return ['本机模型，不计费', ''];
  if (!mp.found) return [`查不到 ${model || ''} 的公开价格，只显示 token 用量；可以在下面自填单价`, ''];
  let s = (mp.source === 'custom' ? '自填：' : '公开价格：') + aiPricePair(mp, mp.currency);
  if (mp.cacheWrite !== undefined && mp.cacheWrite !== null) s += ` · 缓存写入 ${aiPrice(mp.cacheWrite, mp.currency)}`;
  s += '（每百万 token）';
  if (mp.tiered) s += '；按输入长度分档，这里是最低一档';
  return [s, mp.note || ''];
}

// The successful test line: [text, warning part or ''].
function aiTestText(r) {
  const u = r.usage || {};
  const tokens = ['input', 'output', 'cacheRead', 'cacheWrite'].reduce((a, k) => a + (Number(u[k]) || 0), 0);
  const tools = r.tools === 'yes' ? '能调用工具' : r.tools === 'no' ? '这个模型不支持工具调用，助手用不了' : '模型这次没有调用工具，可能不支持';
  let cost = '';
  if (r.cost && r.cost.source === 'local') cost = '（本机模型不计费）';
  else if (r.cost && r.cost.amount !== undefined && r.cost.amount !== null) cost = `（约 ${fmtMoney(r.cost.amount, r.cost.currency)}）`;
  return { text: `连接正常 · 首个回应 ${Number(r.latencyMs) || 0} ms · ${tools} · 用了 ${fmtTokens(tokens)} token${cost}`, warn: r.tools !== 'yes' };
}

// "今天已用 1.2 万 token（约 $0.01） · 本月 …"
function aiUsageText(today, month) {
  const part = (t) => `${fmtTokens(t && t.tokens)} token${fmtCost(t && t.cost) ? `（${fmtCost(t.cost)}）` : ''}`;
  let s = `今天已用 ${part(today)} · 本月 ${part(month)}`;
  if (month && Number(month.estimated) > 0) s += ` · 其中 ${month.estimated} 次按字数估算`;
  if (month && Number(month.unpriced) > 0) s += ` · ${month.unpriced} 次查不到价格（只记 token）`;
  return s;
}
