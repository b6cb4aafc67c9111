// The assistant's own small Markdown renderer. The whole text is HTML-escaped first, so
// nothing a model writes can become markup; the renderer then adds only its own tags,
// and links only for http and https addresses.

const MD_FENCE = /^\s*```/;
const MD_HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const MD_RULE = /^\s{0,3}([-*_])(?:\s*\1){2,}\s*$/;
const MD_QUOTE = /^\s{0,3}&gt;\s?(.*)$/;
const MD_TABLE_SEP = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;
const MD_ITEM = /^(\s*)(?:([-*+•])\s+|(\d{1,3})(?:[.)]\s+|、\s*))(.*)$/;

// Indentation width: a tab counts four spaces.
function mdIndent(ws) {
  let n = 0;
  for (const c of ws) n += c === '\t' ? 4 : 1;
  return n;
}

function mdBlank(line) { return /^\s*$/.test(line); }

// Inline marks over escaped text: code spans as they are, bold, struck and links.
function mdInline(text) {
  const held = [];
  const hold = (html) => { held.push(html); return `\u0000${held.length - 1}\u0000`; };
  let s = text.replace(/`([^`]+)`/g, (_, code) => hold(`<code>${code}</code>`));
  const marks = (t) => t
    .replace(/\*\*(?=\S)([\s\S]*?\S)\*\*/g, '<strong>$1</strong>')
    .replace(/__(?=\S)([\s\S]*?\S)__/g, '<strong>$1</strong>')
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, '<del>$1</del>');
  s = s.replace(/\[([^\]\u0000]+)\]\(([^)\s]+)\)/g, (whole, label, url) => {
    if (!/^https?:\/\/[^\s]/i.test(url)) return whole;
    return hold(`<a href="${url}" target="_blank" rel="noopener noreferrer">${marks(label)}</a>`);
  });
  s = marks(s);
  return s.replace(/\u0000(\d+)\u0000/g, (_, i) => held[Number(i)]);
}

function mdCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function mdTable(head, rows) {
  const n = head.length;
  const cells = (r, tag) => Array.from({ length: n }, (_, i) => `<${tag}>${mdInline(r[i] || '')}</${tag}>`).join('');
  return `<div class="md-table"><table><thead><tr>${cells(head, 'th')}</tr></thead><tbody>` +
    rows.map((r) => `<tr>${cells(r, 'td')}</tr>`).join('') + '</tbody></table></div>';
}

// Whether `line` starts a block other than a paragraph line.
function mdStartsBlock(lines, i) {
  const line = lines[i];
  return MD_FENCE.test(line) || MD_HEADING.test(line) || MD_RULE.test(line) || MD_QUOTE.test(line) ||
    MD_ITEM.test(line) || (line.includes('|') && i + 1 < lines.length && MD_TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes('-'));
}

// A list starting at line i; returns [html, next line].
function mdList(lines, i) {
  const items = [];
  while (i < lines.length) {
    const line = lines[i];
    const m = MD_ITEM.exec(line);
    if (m) {
      items.push({ indent: mdIndent(m[1]), ordered: m[3] !== undefined, num: Number(m[3] || 1), lines: [m[4]] });
      i++;
      continue;
    }
    if (mdBlank(line)) {
      let j = i;
      while (j < lines.length && mdBlank(lines[j])) j++;
      if (j < lines.length && (MD_ITEM.test(lines[j]) || mdIndent(/^\s*/.exec(lines[j])[0]) >= 2)) { i = j; continue; }
      break;
    }
    if (mdIndent(/^\s*/.exec(line)[0]) >= 2 && items.length) {
      items[items.length - 1].lines.push(line.trim());
      i++;
      continue;
    }
    break;
  }
  return [mdNest(items, 0, items.length), i];
}

// Items [from, to) as nested lists: an item indented deeper than the first of its run
// belongs to the list inside the item before it.
function mdNest(items, from, to) {
  let html = '';
  let k = from;
  while (k < to) {
    const base = items[k].indent;
    const ordered = items[k].ordered;
    const start = items[k].num;
    let inner = '';
    while (k < to && items[k].indent <= base && items[k].ordered === ordered) {
      const it = items[k];
      let end = k + 1;
      while (end < to && items[end].indent > base) end++;
      inner += `<li>${it.lines.map(mdInline).join('<br>')}${end > k + 1 ? mdNest(items, k + 1, end) : ''}</li>`;
      k = end;
    }
    html += ordered ? `<ol${start !== 1 ? ` start="${start}"` : ''}>${inner}</ol>` : `<ul>${inner}</ul>`;
  }
  return html;
}

// Blocks of escaped, normalised text.
function mdBlocks(text) {
  const lines = text.split('\n');
  let out = '';
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (mdBlank(line)) { i++; continue; }
    if (MD_FENCE.test(line)) {
      const body = [];
      i++;
      while (i < lines.length && !MD_FENCE.test(lines[i])) body.push(lines[i++]);
      i++;
      out += `<pre class="md-code"><code>${body.join('\n')}</code></pre>`;
      continue;
    }
    let m = MD_HEADING.exec(line);
    if (m) { out += `<div class="md-h" role="heading" aria-level="4">${mdInline(m[2])}</div>`; i++; continue; }
    if (MD_RULE.test(line)) { out += '<hr>'; i++; continue; }
    if (MD_QUOTE.test(line)) {
      const body = [];
      while (i < lines.length && (m = MD_QUOTE.exec(lines[i]))) { body.push(m[1]); i++; }
      out += `<blockquote>${mdBlocks(body.join('\n'))}</blockquote>`;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && MD_TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = mdCells(line);
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && !mdBlank(lines[i])) rows.push(mdCells(lines[i++]));
      out += mdTable(head, rows);
      continue;
    }
    if (MD_ITEM.test(line)) {
      const [html, next] = mdList(lines, i);
      out += html;
      i = next;
      continue;
    }
    const para = [line.trim()];
    i++;
    while (i < lines.length && !mdBlank(lines[i]) && !mdStartsBlock(lines, i)) para.push(lines[i++].trim());
    out += `<p>${para.map(mdInline).join('<br>')}</p>`;
  }
  return out;
}

// The Markdown text `text` as HTML.
function asstMarkdown(text) {
  const src = String(text ?? '').replace(/\u0000/g, '').replace(/\r\n?/g, '\n');
  return mdBlocks(esc(src));
}
