// Interface icons: line drawings on a 16 × 16 grid in the current text colour. Each
// entry is the inner SVG markup; feature scripts add their own names to ICON.
const ICON = {
  server: '<rect x="2.5" y="2.5" width="11" height="4.5" rx="1.3"/><rect x="2.5" y="9" width="11" height="4.5" rx="1.3"/><path d="M5 4.75h.01M5 11.25h.01"/>',
  plusBox: '<rect x="2.5" y="2.5" width="11" height="11" rx="2.5"/><path d="M8 5.5v5M5.5 8h5"/>',
  palette: '<path d="M8 2.5a5.5 5.5 0 1 0 0 11c1 0 1.3-.7 1-1.4-.4-.8 0-1.6 1-1.6h1.2a2.3 2.3 0 0 0 2.3-2.3C13.5 5 11 2.5 8 2.5z"/><path d="M5.2 7.2h.01M7 5h.01M10 5.2h.01"/>',
  chevronRight: '<path d="M6 3.5 10.5 8 6 12.5"/>',
  gear: '<circle cx="8" cy="8" r="2"/><path d="M8 1.8v1.6M8 12.6v1.6M1.8 8h1.6M12.6 8h1.6M3.6 3.6l1.1 1.1M11.3 11.3l1.1 1.1M3.6 12.4l1.1-1.1M11.3 4.7l1.1-1.1"/><circle cx="8" cy="8" r="4.6"/>',
  sun: '<circle cx="8" cy="8" r="2.8"/><path d="M8 1.5v1.6M8 12.9v1.6M1.5 8h1.6M12.9 8h1.6M3.4 3.4l1.1 1.1M11.5 11.5l1.1 1.1M3.4 12.6l1.1-1.1M11.5 4.5l1.1-1.1"/>',
  moon: '<path d="M13 9.6A5.5 5.5 0 0 1 6.4 3a5.5 5.5 0 1 0 6.6 6.6z"/>',
  monitor: '<rect x="2" y="2.5" width="12" height="8.5" rx="1.3"/><path d="M5.5 13.5h5M8 11v2.5"/>',
  search: '<circle cx="7" cy="7" r="4.3"/><path d="m10.2 10.2 3.3 3.3"/>',
  clock: '<circle cx="8" cy="8" r="5.8"/><path d="M8 4.8V8l2.2 1.4"/>',
  player: '<circle cx="8" cy="5.3" r="2.8"/><path d="M2.8 14c.6-2.7 2.7-4.2 5.2-4.2s4.6 1.5 5.2 4.2"/>',
  play: '<path d="M5 3.2v9.6L12.6 8z"/>',
  stop: '<rect x="3.8" y="3.8" width="8.4" height="8.4" rx="1.2"/>',
  folder: '<path d="M2 4.2c0-.7.5-1.2 1.2-1.2h3l1.5 1.6h5.1c.7 0 1.2.5 1.2 1.2v6c0 .7-.5 1.2-1.2 1.2H3.2c-.7 0-1.2-.5-1.2-1.2z"/>',
  bolt: '<path d="M9 1.8 3.8 9h4l-1 5.2L12.2 7h-4z"/>',
  package: '<path d="M8 1.8 13.5 4.7v6.6L8 14.2 2.5 11.3V4.7z"/><path d="M2.5 4.7 8 7.6l5.5-2.9M8 7.6v6.6M5.2 3.2l5.6 3"/>',
  plug: '<path d="M5.5 2v3M10.5 2v3M3.8 5h8.4v2.5a4.2 4.2 0 0 1-8.4 0zM8 11.7V14"/>',
  globe: '<circle cx="8" cy="8" r="5.75"/><ellipse cx="8" cy="8" rx="2.5" ry="5.75"/><path d="M2.5 6h11M2.5 10h11"/>',
  doc: '<path d="M4 1.8h5l3 3v9.4H4z"/><path d="M9 1.8v3h3M6 8h4M6 10.5h4"/>',
  warn: '<path d="M8 2.2 14.2 13H1.8z"/><path d="M8 6.5v3M8 11.2h.01"/>',
  arrowLeft: '<path d="M13 8H3M7 4 3 8l4 4"/>',
  arrowRight: '<path d="M3 8h10M9 4l4 4-4 4"/>',
  check: '<path d="m3.2 8.4 3 3 6.6-6.8"/>',
  x: '<path d="m4 4 8 8M12 4l-8 8"/>',
  plus: '<path d="M8 3v10M3 8h10"/>',
  copy: '<rect x="5.5" y="5.5" width="8" height="8" rx="1.3"/><path d="M10.5 5.5V3.8c0-.7-.6-1.3-1.3-1.3H3.8c-.7 0-1.3.6-1.3 1.3v5.4c0 .7.6 1.3 1.3 1.3h1.7"/>',
  download: '<path d="M8 2.5v8M4.8 7.5 8 10.7l3.2-3.2M3 13.5h10"/>',
  refresh: '<path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.8v2.6h-2.6"/>',
  camera: '<path d="M2.2 5.2c0-.7.5-1.2 1.2-1.2h1.8L6.3 2.5h3.4L10.8 4h1.8c.7 0 1.2.5 1.2 1.2v6.6c0 .7-.5 1.2-1.2 1.2H3.4c-.7 0-1.2-.5-1.2-1.2z"/><circle cx="8" cy="8.3" r="2.4"/>',
  restore: '<path d="M3 8a5 5 0 1 0 1.5-3.6M3 2.8v2.6h2.6"/><path d="M8 5.3V8l1.8 1.2"/>',
  save: '<path d="M2.8 2.8h8.2l2.2 2.2v8.2H2.8z"/><path d="M5 2.8v3.4h5V2.8M5 13.2V9.5h6v3.7"/>',
  coffee: '<path d="M3 6h8v4a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3zM11 7h1a1.8 1.8 0 0 1 0 3.6h-1.2M5.5 2.2v1.8M8 2.2v1.8"/>',
  phone: '<rect x="4.5" y="1.8" width="7" height="12.4" rx="1.5"/><path d="M7.3 12h1.4"/>',
  bell: '<path d="M4 11.2V7.5a4 4 0 0 1 8 0v3.7l1.2 1.3H2.8zM6.5 14h3"/>',
  info: '<circle cx="8" cy="8" r="5.8"/><path d="M8 7.3v3.6M8 5h.01"/>',
  power: '<path d="M8 2v5.5M4.6 4.2a5 5 0 1 0 6.8 0"/>',
  arrowUp: '<path d="M8 13V3M4 7l4-4 4 4"/>',
  lock: '<rect x="3" y="7" width="10" height="7" rx="1.3"/><path d="M5.2 7V5a2.8 2.8 0 0 1 5.6 0v2"/>',
  chevronDown: '<path d="M3.5 6 8 10.5 12.5 6"/>',
  chevronUp: '<path d="M3.5 10 8 5.5l4.5 4.5"/>',
  link: '<path d="M6.8 9.2a2.8 2.8 0 0 0 4 0l2-2a2.8 2.8 0 0 0-4-4l-.9.9M9.2 6.8a2.8 2.8 0 0 0-4 0l-2 2a2.8 2.8 0 0 0 4 4l.9-.9"/>',
  more: '<circle cx="3.5" cy="8" r="1.2" fill="currentColor" stroke="none"/><circle cx="8" cy="8" r="1.2" fill="currentColor" stroke="none"/><circle cx="12.5" cy="8" r="1.2" fill="currentColor" stroke="none"/>',
  share: '<circle cx="4" cy="8" r="1.8"/><circle cx="12" cy="3.8" r="1.8"/><circle cx="12" cy="12.2" r="1.8"/><path d="m5.6 7.2 4.8-2.5M5.6 8.8l4.8 2.5"/>',
  trash: '<path d="M2.8 4.2h10.4M6.2 4.2V2.6h3.6v1.6M4 4.2l.7 9.6h6.6l.7-9.6M6.6 6.8v4.6M9.4 6.8v4.6"/>',
  sparkle: '<path d="M8 2 9.4 6.6 14 8 9.4 9.4 8 14 6.6 9.4 2 8l4.6-1.4z"/>',
  key: '<circle cx="5.3" cy="10.7" r="2.8"/><path d="m7.3 8.7 6-6M11.3 4.7l1.6 1.6M9.8 6.2l1.2 1.2"/>',
  coin: '<ellipse cx="8" cy="5" rx="5" ry="2.3"/><path d="M3 5v6c0 1.3 2.2 2.3 5 2.3s5-1 5-2.3V5M3 8c0 1.3 2.2 2.3 5 2.3s5-1 5-2.3"/>',
  spinner: '<path d="M8 2.2a5.8 5.8 0 1 1-5.8 5.8"/>',
  pending: '<rect x="5" y="5" width="6" height="6" rx=".8"/>',
};

// Adds a feature page's own icons to the table; names already there are kept.
function addIcons(table) {
  for (const [k, v] of Object.entries(table)) if (!Object.prototype.hasOwnProperty.call(ICON, k)) ICON[k] = v;
}

// The inline icon `name` (empty when unknown), one em in size and hidden from screen
// readers.
function icon(name, cls) {
  const body = Object.prototype.hasOwnProperty.call(ICON, name) ? ICON[name] : '';
  return `<svg class="ico${cls ? ` ${esc(cls)}` : ''}" viewBox="0 0 16 16" width="16" height="16" fill="none"` +
    ' stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"' +
    ` aria-hidden="true" focusable="false">${body}</svg>`;
}
