// The first page script: takes the access token out of the start address, and the two
// helpers every other script leans on. The start URL the program opens carries
// ?token=…; it is stored per device and the query string leaves the address bar.
(function takeToken() {
  let token = null;
  try { token = new URLSearchParams(location.search).get('token'); } catch (e) { token = null; }
  if (token === null) return;
  try { localStorage.setItem('vst_token', token); } catch (e) { /* storage off: this load only */ }
  history.replaceState(history.state, '', location.pathname + (location.hash || '#/instances'));
})();

// The stored access token, or an empty text.
function TOKEN() {
  try { return localStorage.getItem('vst_token') || ''; } catch (e) { return ''; }
}

// The first element matching `sel` in the document, or under `root`.
function $(sel, root) { return (root || document).querySelector(sel); }

// Text made safe for HTML text and attribute values; null and undefined give ''.
function esc(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// Whether `text` holds a run of 16 or more characters that a line may not break between:
// letters, digits and the punctuation inside a word, up to a space or a Chinese character
// or punctuation mark (a line may break beside any of those). A title or name with such a
// run breaks anywhere (class "unbroken"), so that no stub of a long word is left alone on
// a line; any other breaks between its words only.
function longWordIn(text) {
  return /[^\s\u2E80-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFFEF]{16,}/.test(String(text ?? ''));
}

// A link target for an address that came from outside: only http and https, else ''.
function safeURL(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}
