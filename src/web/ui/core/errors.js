// The one place that turns a failure into what the user reads. `what` is the caller's
// conclusion ("无法启动服务器"); the error's own text joins it only when it is a short
// Chinese sentence a user can act on. The raw text is always one click away.
const ERR_INLINE_MAX = 60;
const ERR_FALLBACKS = ['未知错误', '导入失败', '上传失败', '添加失败', '登录失败'];
const CJK = '\\u3400-\\u9FFF';
const ERR_TRACES = [
  /(?:^|[^A-Za-z0-9])[A-Za-z]:[\\/]/,                                   // drive path
  /[^\s\\「『"'“‘(（]\\[^\s\\」』"'”’)）]/,                              // backslash inside a word
  new RegExp(`(?:^|[^\\w.${CJK}\\-/\\\\])/[\\w.${CJK}-]+/`),            // rooted path
  new RegExp(`[\\w.${CJK}-]+/[^\\s/]+\\.[A-Za-z][A-Za-z0-9]{0,7}\\b`),  // relative path with extension
  /fork\/exec|exit status|\bi\/o\b/i,
  /[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s」』"'”’)）>]/i,                     // an address
  /: /,
  /(?<![A-Za-z])[a-z]{2,} [a-z]{2,}(?![A-Za-z])/,                       // English words
  /\b(?:bad gateway|bad request|not found|forbidden|unauthori[sz]ed|internal server error|service unavailable|gateway time-?out|too many requests|access denied|permission denied|connection refused|connection reset|connection closed|timed out|no such host|broken pipe)\b(?!\.[A-Za-z0-9])/i,
  /\bEOF\b/,
  /\bHTTP\s*\d{3}\b/i,
  /\b0x[0-9a-f]{4,}\b/i,
  /[\r\n]/,
];
const NET_ERROR = /^(?:failed to fetch|networkerror when attempting to fetch resource|load failed)/i;

function errText(e) {
  if (e === null || e === undefined) return '';
  if (typeof e === 'object' && 'message' in e) return String(e.message ?? '');
  return String(e);
}

// Whether a reason may be shown to the user inside the sentence.
function errReasonFits(reason, what) {
  return reason !== '' && reason !== what && new RegExp(`[${CJK}]`).test(reason) &&
    [...reason].length <= ERR_INLINE_MAX && !ERR_FALLBACKS.includes(reason) &&
    !ERR_TRACES.some((re) => re.test(reason));
}

// {text, raw}: the sentence to show and the whole raw text for the detail and copy.
function errSummary(what, e) {
  const message = errText(e);
  const raw = message || what;
  const isTypeError = e instanceof TypeError || (e && e.name === 'TypeError');
  if (isTypeError && NET_ERROR.test(message.trim())) return { text: `${what}：连不上 Tarnhold`, raw };
  const hint = e && typeof e.hint === 'string' ? e.hint.trim() : '';
  const reason = hint || message.trim();
  if (!errReasonFits(reason, what)) return { text: what, raw };
  return { text: what + (reason.includes('：') ? '。' : '：') + reason, raw };
}

// The attribute that carries a raw error text to the copy handler; carriage returns are
// written as references, which HTML parsing would otherwise fold into line feeds.
function errRawAttr(raw) {
  return `data-err-raw="${esc(raw).replace(/\r/g, '&#13;')}"`;
}

function copyLabel(label) {
  return label ? `复制报错信息 ${label}` : '复制报错信息';
}

// HTML of an in-page error block: sentence, optional plain hint, the caller's buttons
// (HTML the caller escaped) and a copy button.
function errBox(what, e, { hint, actions, id, label } = {}) {
  const { text, raw } = errSummary(what, e);
  return `<div class="err-box"${id ? ` id="${esc(id)}"` : ''}>` +
    `<div class="eb-msg">${icon('warn')}<span>${esc(text)}</span></div>` +
    (hint ? `<div class="eb-hint">${esc(hint)}</div>` : '') +
    `<div class="row actions">${actions || ''}<button class="btn sm" type="button" ${errRawAttr(raw)}` +
    ` aria-label="${esc(copyLabel(label))}">${icon('copy')}复制报错信息</button></div></div>`;
}

// HTML of a one-line error with an icon-only copy button.
function errInline(what, e, { label } = {}) {
  const { text, raw } = errSummary(what, e);
  return `<div class="err-inline">${icon('warn')}<span>${esc(text)}</span>` +
    `<button class="copy" type="button" ${errRawAttr(raw)} title="复制报错信息"` +
    ` aria-label="${esc(copyLabel(label))}">${icon('copy')}</button></div>`;
}
