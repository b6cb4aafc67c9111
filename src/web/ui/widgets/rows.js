// Settings-style rows and groups. Titles are text; subtitles are HTML from the caller.

function settingsHead(title, sub) {
  return `<div class="settings-head"><h2>${esc(title)}</h2>${sub ? `<p class="sub">${sub}</p>` : ''}</div>`;
}

// A grouped card of rows (a list or HTML); with `ico` the hairlines are indented to the text.
function group(rows, { ico, cls, attrs } = {}) {
  const body = Array.isArray(rows) ? rows.join('') : rows || '';
  return `<div class="group${ico ? ' has-ico' : ''}${cls ? ` ${cls}` : ''}"${attrs ? ` ${attrs}` : ''}>${body}</div>`;
}

// One row: icon tile, title, subtitle, key or path line, right-hand control, a full-width
// field line and an `after` slot (a field's error line).
function riRow({ ico, title, titleHTML, sub, key, right, cls, attrs, field, after } = {}) {
  return `<div class="row-item${cls ? ` ${cls}` : ''}"${attrs ? ` ${attrs}` : ''}>` +
    (ico ? `<span class="ri-ico">${icon(ico)}</span>` : '') +
    `<div class="ri-main"><div class="ri-title">${titleHTML !== undefined ? titleHTML : esc(title)}</div>` +
    (sub ? `<div class="ri-sub">${sub}</div>` : '') +
    (key ? `<div class="ri-key mono">${esc(key)}</div>` : '') + '</div>' +
    (right ? `<div class="ri-right">${right}</div>` : '') +
    (field ? `<div class="ri-field">${field}</div>` : '') + (after || '') + '</div>';
}

// A row with a switch whose input carries data-cfg = the configuration key.
function switchRow(ico, title, desc, key, on) {
  return riRow({
    ico, title, sub: desc,
    right: `<label class="switch"><input type="checkbox" data-cfg="${esc(key)}"${on ? ' checked' : ''}` +
      ` aria-label="${esc(title)}"><span></span></label>`,
  });
}

// Redraws `root`'s element #id with `html` when `sig` (the JSON of what it shows) differs
// from the one it was last drawn with, so unchanged parts keep focus and typed text.
// `sigs` holds the signatures of one page; true when it redrew.
function redrawBySig(root, sigs, id, sig, html) {
  const el = root.querySelector(`#${id}`);
  if (!el || sigs[id] === sig) return false;
  sigs[id] = sig;
  el.innerHTML = html;
  return true;
}
