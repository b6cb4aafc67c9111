// The console's rows, kept in blocks of CON_BLOCK_ROWS: the box holds a few blocks
// instead of thousands of rows, so a frame that adds rows at the end and drops the
// oldest lays out the blocks it touched, not every row the box holds. Each block lays
// out on its own (css: .con-block), and a block that only moved keeps its layout.
// The rows that scroll out are used again for the new lines: a flood then makes no
// garbage elements for the page to collect.
const CON_BLOCK_ROWS = 200;

function conRows(out) {
  let count = 0;
  const rows = () => out.querySelectorAll('.con-line');

  // Takes the `n` oldest rows out of the box, whole blocks first.
  function takeOldest(n) {
    const taken = [];
    while (n > 0 && out.firstElementChild) {
      const block = out.firstElementChild;
      const has = block.childElementCount;
      if (has <= n) {
        taken.push(...block.children);
        block.remove();
      } else {
        const old = document.createRange();
        old.setStartBefore(block.firstElementChild);
        old.setEndAfter(block.children[n - 1]);
        taken.push(...old.extractContents().children);
      }
      const took = Math.min(has, n);
      count -= took;
      n -= took;
    }
    return taken;
  }

  // Shows `lines` at the end, at most `keep` rows in all; `paint(row, line)` fills a row.
  function add(lines, keep, paint) {
    if (lines.length > keep) lines = lines.slice(lines.length - keep);
    const spare = takeOldest(count + lines.length - keep);
    const made = lines.map((line, i) => {
      const row = spare[i] || document.createElement('div');
      paint(row, line);
      return row;
    });
    let at = 0;
    while (at < made.length) {
      let block = out.lastElementChild;
      if (!block || block.childElementCount >= CON_BLOCK_ROWS) {
        block = document.createElement('div');
        block.className = 'con-block';
        out.appendChild(block);
      }
      const take = made.slice(at, at + CON_BLOCK_ROWS - block.childElementCount);
      block.append(...take);
      at += take.length;
    }
    count += made.length;
  }

  function clear() {
    out.replaceChildren();
    count = 0;
  }

  return { add, clear, rows, text: () => [...rows()].map((r) => r.textContent).join('\n') };
}

// Fills console row `row` with `line`, shown or not under `filter`; a row used again keeps
// its text node.
function conPaintRow(row, line, filter) {
  const cls = conLineClass(line);
  row.className = cls ? `con-line ${cls}` : 'con-line';
  const text = row.firstChild;
  if (text && text.nodeType === Node.TEXT_NODE) text.data = line;
  else row.textContent = line;
  row.hidden = !conLineShown(line, filter);
}
