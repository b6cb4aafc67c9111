// Search over rows of a settings list. A row's search text is kept in its
// `data-search` attribute; texts and queries are compared by their search keys.

// Lower case without blanks, hyphens, underscores and dots, so that "view distance",
// "viewdistance" and "view-distance" are one key.
function searchKey(text) {
  return String(text ?? '').toLowerCase().replace(/[\s\-_.]+/g, '');
}

// Shows the rows whose search text holds the query's key and hides the others; an
// empty query shows all. Returns the number of rows shown.
function filterBySearch(rows, query) {
  const q = searchKey(query);
  let shown = 0;
  for (const row of rows) {
    const hit = !q || searchKey(row.dataset.search).includes(q);
    row.hidden = !hit;
    if (hit) shown++;
  }
  return shown;
}

// Calls `apply(query)` on every input; Escape in a non-empty field clears it, applies
// the empty query and goes no further (the page's own Escape handlers never see it).
function wireSearch(input, apply) {
  input.addEventListener('input', () => apply(input.value));
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || input.value === '') return;
    e.preventDefault();
    e.stopPropagation();
    input.value = '';
    apply('');
  });
}

// HTML of a search field with its icon; `label` is the placeholder and accessible name.
function searchField(label, cls) {
  return `<div class="search-field${cls ? ` ${cls}` : ''}">${icon('search')}` +
    `<input type="search" placeholder="${esc(label)}" aria-label="${esc(label)}" autocomplete="off" spellcheck="false"></div>`;
}
