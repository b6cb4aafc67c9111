// What is wrong with the layout of the page as drawn now, run inside the page: sideways
// overflow, text squeezed into a column a few characters wide, text cut off by its box (an
// ellipsis too: a name cut short cannot be read whole on a phone), a character alone on the
// last line of a text, a search field whose hint does not fit, an icon away from its text, a bare
// browser field, a word of a title broken inside (a Chinese word of a dialog title too), a
// field's default cut short. Reads the main page (#app) and any open dialog (#modal-root).
export function layoutFaults() {
  const vw = document.documentElement.clientWidth;
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`;
  const path = (el) => { const out = []; for (let e = el; e && e !== document.body && out.length < 3; e = e.parentElement) out.unshift(name(e)); return out.join(' > '); };
  const faults = [];
  if (document.scrollingElement.scrollWidth > vw + 1) faults.push(`the page scrolls sideways: ${document.scrollingElement.scrollWidth} > ${vw}`);
  // Boxes meant to scroll sideways: tab bars, terminal panes, command lines.
  const sideways = '.tabs, .console, .task-log, pre, .cmd-line';
  const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  const all = [...document.querySelectorAll('#app *, #modal-root *')];
  const range = document.createRange();
  const measure = document.createElement('canvas');
  // A field's hint longer than the field shows.
  const hintFault = (el) => {
    const ctx = measure.getContext('2d');
    const cs = getComputedStyle(el);
    const ps = getComputedStyle(el, '::placeholder');
    ctx.font = `${ps.fontStyle} ${ps.fontWeight} ${ps.fontSize} ${ps.fontFamily}`;
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const need = ctx.measureText(el.placeholder).width;
    if (need > room + 1) faults.push(`${path(el)}: its hint "${el.placeholder.slice(0, 12)}" needs ${Math.round(need)} px of ${Math.round(room)}`);
  };
  for (const el of all) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || el.closest(sideways)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') continue;
    if (r.right > vw + 1) faults.push(`${path(el)} reaches x=${Math.round(r.right)} of ${vw}`);
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
    // Cut: its text reaches past a box that clips (a scrolling box is reported below).
    if (own.length) {
      if (cs.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${path(el)}: "${own[0].textContent.trim().slice(0, 12)}" is cut short with an ellipsis`);
      }
      range.setStart(own[0], 0);
      range.setEnd(own[own.length - 1], own[own.length - 1].length);
      const t = range.getBoundingClientRect();
      for (let a = el; a && a !== document.body; a = a.parentElement) {
        const as = a === el ? cs : getComputedStyle(a);
        if (as.overflowX === 'visible' || as.overflowX === 'auto' || as.overflowX === 'scroll' || as.textOverflow === 'ellipsis') continue;
        const b = a.getBoundingClientRect();
        if (t.right > b.right + 1 || t.left < b.left - 1) {
          faults.push(`${path(el)}: "${own[0].textContent.trim().slice(0, 12)}" is cut by ${name(a)}`);
          break;
        }
      }
    }
    const ox = cs.overflowX;
    // A box that scrolls sideways, with the box or text that reaches past its edge. A wider
    // scroll area that no box or text makes (seen for a moment after a resize) is not counted.
    if ((ox === 'auto' || ox === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
      const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth - parseFloat(cs.paddingRight) + 1;
      for (const d of el.querySelectorAll('*')) {
        if (d.closest(sideways) && d.closest(sideways) !== el) continue;
        range.selectNodeContents(d);
        const right = Math.max(d.getBoundingClientRect().right, range.getBoundingClientRect().right);
        if (right > edge) { faults.push(`${path(el)} scrolls sideways: ${path(d)} reaches x=${Math.round(right)} of ${Math.round(edge)}`); break; }
      }
    }
    // Squeezed: text broken onto several lines in a box narrower than six characters.
    if (own.length && r.width < 6 * parseFloat(cs.fontSize)) {
      const lines = new Set();
      for (const t of own) {
        range.selectNodeContents(t);
        for (const box of range.getClientRects()) lines.add(Math.round(box.top));
      }
      if (lines.size > 1) faults.push(`${path(el)} is ${Math.round(r.width)} px wide for "${own[0].textContent.trim().slice(0, 12)}"`);
    }
    // A search field whose hint is longer than the field shows: it says what to type. (The
    // hints of other fields are examples, which may go on past the field's end.)
    if (el.tagName === 'INPUT' && el.type === 'search' && el.placeholder && !el.value) hintFault(el);
  }
  // A character alone on the last line of a text, inline parts included: the lines of each
  // block are read from all the text laid out in it.
  // The box whose lines a text is laid out in: the nearest ancestor that is not a plain
  // inline box (an inline-block or inline-flex one lays out lines of its own).
  const transparent = new Map();
  const blockOf = (n) => {
    for (let e = n.parentElement; e; e = e.parentElement) {
      if (!transparent.has(e)) { const d = getComputedStyle(e).display; transparent.set(e, d === 'inline' || d === 'contents'); }
      if (!transparent.get(e)) return e;
    }
    return null;
  };
  const blocks = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const host = n.parentElement;
    if (!host || !host.closest('#app, #modal-root') || host.closest(sideways) || host.closest('script, style, option, select, textarea')) continue;
    const b = blockOf(n);
    if (!b) continue;
    if (!blocks.has(b)) blocks.set(b, []);
    blocks.get(b).push(n);
  }
  for (const [b, nodes] of blocks) {
    if (!shown(b) || getComputedStyle(b).visibility === 'hidden') continue;
    const rects = [];
    for (const n of nodes) {
      range.selectNodeContents(n);
      for (const box of range.getClientRects()) if (box.width > 0) rects.push(box);
    }
    if (rects.length < 2) continue;
    // Lines: boxes that overlap in height belong to one line.
    rects.sort((x, y) => x.top - y.top);
    const lines = [];
    for (const box of rects) {
      const line = lines[lines.length - 1];
      if (line && box.top < line.bottom - Math.min(line.bottom - line.top, box.height) / 2) {
        line.left = Math.min(line.left, box.left); line.right = Math.max(line.right, box.right); line.bottom = Math.max(line.bottom, box.bottom);
      } else {
        lines.push({ top: box.top, bottom: box.bottom, left: box.left, right: box.right });
      }
    }
    if (lines.length < 2) continue;
    const last = lines[lines.length - 1];
    const em = parseFloat(getComputedStyle(b).fontSize);
    if (last.right - last.left < 1.3 * em) {
      const text = nodes.map((n) => n.textContent).join('').trim();
      faults.push(`${path(b)}: "${text.slice(-8)}" leaves a character alone on its last line`);
    }
  }
  // An icon before a text of several lines stays at its first line.
  for (const ico of document.querySelectorAll('#app svg.ico, #modal-root svg.ico')) {
    const next = ico.nextElementSibling;
    if (!next || next.tagName !== 'SPAN' || !next.textContent.trim()) continue;
    range.selectNodeContents(next);
    const lines = [...range.getClientRects()].filter((b) => b.width > 0);
    if (lines.length < 2 || Math.round(lines[0].top) === Math.round(lines[lines.length - 1].top)) continue;
    const a = ico.getBoundingClientRect();
    if (a.height && a.top + a.height / 2 > lines[0].bottom) faults.push(`${path(next)}: its icon sits below the first line`);
  }
  // A title breaks a word only where the word alone is longer than a line may hold: a
  // name such as "stopped-vanilla" goes to the next line at its hyphen or whole, never
  // as "stop" and "ped-vanilla". A run without spaces of 16 characters or more may break
  // anywhere (16 is where a line of a dialog on the narrowest phone starts to run short).
  const wordChar = /[A-Za-z0-9]/;
  const runChar = /[^\s\u2E80-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFFEF]/;
  for (const title of document.querySelectorAll('#app .m-title, #app .ic-name, #app h1, #app h2, #app h3, #modal-root .m-title, #modal-root h3')) {
    if (!shown(title)) continue;
    const texts = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);
    for (let n = texts.nextNode(); n; n = texts.nextNode()) {
      const s = n.textContent;
      let prevTop = null;
      for (let i = 0; i < s.length; i++) {
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const box = [...range.getClientRects()].find((b) => b.width > 0);
        if (!box) { prevTop = null; continue; }
        if (prevTop !== null && box.top >= prevTop + box.height / 2 && wordChar.test(s[i]) && wordChar.test(s[i - 1])) {
          let a = i;
          let b = i;
          while (a > 0 && runChar.test(s[a - 1])) a--;
          while (b < s.length && runChar.test(s[b])) b++;
          if (b - a < 16) faults.push(`${path(title)}: the word "${s.slice(a, b)}" is broken inside, after "${s.slice(a, i)}"`);
        }
        prevTop = box.top;
      }
    }
  }
  // A dialog title keeps its Chinese words whole: "删除服务器「adopted」？" goes to the next
  // line at "「", never as "删除服务" and "器「adopted」？". A line may break between two
  // Chinese characters only inside a run of 10 or more of them without a space or a
  // punctuation mark (longer than a line of a dialog on the narrowest phone).
  const han = /[\u3400-\u9FFF\uF900-\uFAFF]/;
  for (const title of document.querySelectorAll('#modal-root .m-title')) {
    if (!shown(title)) continue;
    const s = title.textContent;
    const texts = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);
    let prev = null;
    let at = 0;
    for (let n = texts.nextNode(); n; at += n.length, n = texts.nextNode()) {
      for (let i = 0; i < n.length; i++) {
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const box = [...range.getClientRects()].find((b) => b.width > 0);
        const k = at + i;
        if (box && prev && box.top >= prev.top + box.height / 2 && han.test(s[k]) && han.test(s[k - 1])) {
          let a = k;
          let b = k;
          while (a > 0 && han.test(s[a - 1])) a--;
          while (b < s.length && han.test(s[b])) b++;
          if (b - a < 10) faults.push(`${path(title)}: "${s}" breaks the words "${s.slice(a, b)}" after "${s.slice(a, k)}"`);
        }
        prev = box || prev;
      }
    }
  }
  // A field whose hint says what leaving it empty means ("默认…") shows that hint whole:
  // cut short it says nothing.
  const plain = 'input[type="text"], input:not([type])';
  for (const f of document.querySelectorAll(`#app ${plain}, #modal-root ${plain}`)) {
    if (f.placeholder.startsWith('默认') && !f.value && f.getBoundingClientRect().width) hintFault(f);
  }
  // Every text field wears the fields' style, not the browser's.
  const fields = 'input[type="text"], input[type="number"], input[type="password"], input[type="search"], input[type="url"], input[type="email"], input[type="time"], input:not([type])';
  for (const f of document.querySelectorAll(`#app ${fields}, #modal-root ${fields}`)) {
    if (f.getBoundingClientRect().width && getComputedStyle(f).borderTopLeftRadius === '0px') faults.push(`${path(f)} is a bare browser field`);
  }
  // A settings row keeps its icon on the line of its text.
  for (const row of document.querySelectorAll('.row-item')) {
    const ico = row.querySelector(':scope > .ri-ico');
    const main = row.querySelector(':scope > .ri-main');
    if (!ico || !main) continue;
    const a = ico.getBoundingClientRect();
    const b = main.getBoundingClientRect();
    if (!a.height || !b.height) continue;
    if (a.bottom <= b.top || a.top >= b.bottom) faults.push(`${path(row)}: the icon is alone on its line`);
  }
  return faults;
}
