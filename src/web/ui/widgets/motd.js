// Message-of-the-day text with the game's § formatting codes, built from text nodes only.
const MC_COLORS = {
  0: ['#000000', '#000000'], 1: ['#0000AA', '#00005e'], 2: ['#00AA00', '#005e00'], 3: ['#00AAAA', '#005e5e'],
  4: ['#AA0000', '#5e0000'], 5: ['#AA00AA', '#5e005e'], 6: ['#FFAA00', '#8c5e00'], 7: ['#AAAAAA', '#5e5e5e'],
  8: ['#555555', '#2f2f2f'], 9: ['#5555FF', '#2f2f8c'], a: ['#55FF55', '#2f8c2f'], b: ['#55FFFF', '#2f8c8c'],
  c: ['#FF5555', '#8c2f2f'], d: ['#FF55FF', '#8c2f8c'], e: ['#FFFF55', '#8c8c2f'], f: ['#FFFFFF', '#8c8c8c'],
};

function renderMotd(el, text) {
  el.replaceChildren();
  const light = document.documentElement.dataset.theme === 'light' && !el.classList.contains('motd-preview');
  const base = light ? '#595959' : '#AAAAAA';
  const chars = [...String(text ?? '')];
  let style = { color: base, b: false, i: false, u: false, s: false };
  let run = '';
  const flush = () => {
    if (!run) return;
    const span = document.createElement('span');
    span.textContent = run;
    span.style.color = style.color;
    if (style.b) span.style.fontWeight = '600';
    if (style.i) span.style.fontStyle = 'italic';
    const lines = [style.u && 'underline', style.s && 'line-through'].filter(Boolean);
    if (lines.length) span.style.textDecoration = lines.join(' ');
    el.appendChild(span);
    run = '';
  };
  for (let i = 0; i < chars.length; i++) {
    if (chars[i] !== '§' || i === chars.length - 1) { run += chars[i]; continue; }
    const code = chars[++i].toLowerCase();
    flush();
    if (Object.prototype.hasOwnProperty.call(MC_COLORS, code)) {
      style = { color: MC_COLORS[code][light ? 1 : 0], b: false, i: false, u: false, s: false };
    } else if (code === 'r') {
      style = { color: base, b: false, i: false, u: false, s: false };
    } else if ('lonm'.includes(code)) {
      style = { ...style, [{ l: 'b', o: 'i', n: 'u', m: 's' }[code]]: true };
    }
  }
  flush();
  if (!el.childNodes.length) {
    const span = document.createElement('span');
    span.textContent = '(预览)';
    span.style.color = '#666';
    el.appendChild(span);
  }
}
