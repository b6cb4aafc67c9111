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

// A link target for an address that came from outside: only http and https, else ''.
function safeURL(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}
