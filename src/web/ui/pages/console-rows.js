// The console's rows, kept in blocks of CON_BLOCK_ROWS: the box holds a few blocks
// instead of thousands of rows, so a frame that adds rows at the end and drops the
// oldest lays out the blocks it touched, not every row the box holds. Each block lays
// out on its own (css: .con-block), and a block that only moved keeps its layout.
const CON_BLOCK_ROWS = 200;

function conRows(out) {
  let count = 0;
  const rows = () => out.querySelectorAll('.con-line');

  // Drops the `n` oldest rows: whole blocks first, then the front of the next.
  function drop(n) {
    while (n > 0 && out.firstElementChild) {
      const block = out.firstElementChild;
      const has = block.childElementCount;
      if (has <= n) {
        block.remove();
        n -= has;
        count -= has;
        continue;
      }
      const old = document.createRange();
      old.setStartBefore(block.firstElementChild);
      old.setEndAfter(block.children[n - 1]);
      old.deleteContents();
      count -= n;
      n = 0;
    }
  }

  // Adds the elements `made` (rows), keeping at most `keep` rows in all.
  function add(made, keep) {
    if (made.length >= keep) {
      clear();
      made = made.slice(made.length - keep);
    } else if (count + made.length > keep) {
      drop(count + made.length - keep);
    }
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

  return { add, clear, rows, count: () => count, text: () => [...rows()].map((r) => r.textContent).join('\n') };
}
