// Checks every scheme × mode × accent of themes.css against the contrast rule: text at
// least 4.5:1 on every surface it stands on, graphics at least 3:1. Translucent colours
// are laid over the surface beneath them first. Exits non-zero on any failure.
//   node tests/ui/contrast.mjs [path/to/themes.css]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const file = process.argv[2] ?? fileURLToPath(new URL('../../src/web/ui/themes.css', import.meta.url));
const css = readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

const SCHEMES = ['craft', 'fluent', 'github', 'graphite', 'nord', 'catppuccin', 'solarized'];
const MODES = ['light', 'dark'];
const ACCENTS = ['auto', 'blue', 'indigo', 'violet', 'teal', 'green', 'orange', 'rose', 'graphite'];
const TOKENS = ['chrome', 'bg', 'surface', 'surface-2', 'overlay', 'sunken', 'control', 'control-hov',
  'control-act', 'field', 'hover', 'border', 'border-strong', 'shadow-rgb', 'text', 'muted', 'faint',
  'accent', 'accent-text', 'accent-solid', 'accent-solid-hov', 'on-accent', 'accent-subtle', 'success',
  'success-text', 'success-subtle', 'warning', 'warning-text', 'warning-subtle', 'danger', 'danger-text',
  'danger-subtle', 'danger-solid', 'danger-solid-hov', 'on-danger', 'term-bg', 'term-fg', 'term-cmd',
  'term-warn', 'term-err'];

// selector → {token: value}
const rules = new Map();
for (const m of css.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
  const decls = {};
  for (const d of m[2].matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) decls[d[1]] = d[2].trim();
  rules.set(m[1].trim(), decls);
}

function parse(c) {
  let m = /^#([0-9a-f]{6})$/i.exec(c);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16)).concat(1);
  m = /^rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\)$/.exec(c);
  if (m) return [+m[1], +m[2], +m[3], +m[4]];
  throw new Error(`not a colour: ${c}`);
}
const over = (fg, bg) => fg.slice(0, 3).map((v, i) => v * fg[3] + bg[i] * (1 - fg[3])).concat(1);
const lum = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => {
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

// The surfaces each foreground stands on ("a/b" is a translucent a laid over b).
const PLAIN = ['chrome', 'bg', 'surface', 'surface-2', 'overlay', 'sunken', 'control', 'control-hov',
  'control-act', 'field', 'hover/surface'];
const CHECKS = [
  ...['text', 'muted', 'faint'].map((fg) => ({ fg, on: PLAIN, min: 4.5 })),
  { fg: 'accent-text', on: ['chrome', 'bg', 'surface', 'surface-2', 'overlay', 'hover/surface',
    'accent-subtle/surface', 'accent-subtle/bg'], min: 4.5 },
  { fg: 'on-accent', on: ['accent-solid', 'accent-solid-hov'], min: 4.5 },
  ...['success', 'warning', 'danger'].map((s) => ({ fg: `${s}-text`,
    on: ['bg', 'surface', 'overlay', `${s}-subtle/surface`, `${s}-subtle/bg`], min: 4.5 })),
  { fg: 'on-danger', on: ['danger-solid', 'danger-solid-hov'], min: 4.5 },
  ...['term-fg', 'term-cmd', 'term-warn', 'term-err'].map((fg) => ({ fg, on: ['term-bg'], min: 4.5 })),
  { fg: 'accent', on: ['bg', 'surface'], min: 3 },
  // Status lights and state marks stand on cards.
  ...['success', 'warning', 'danger'].map((fg) => ({ fg, on: ['surface'], min: 3 })),
];

function tokens(scheme, mode, accent) {
  const base = rules.get(`[data-scheme="${scheme}"][data-theme="${mode}"]`);
  if (!base) throw new Error(`no rule for ${scheme} ${mode}`);
  const t = { ...base };
  if (accent !== 'auto') {
    const a = rules.get(`[data-accent="${accent}"][data-theme="${mode}"]`);
    if (!a) throw new Error(`no rule for accent ${accent} ${mode}`);
    Object.assign(t, a);
  }
  return t;
}

function colour(t, name) {
  const [top, under] = name.split('/');
  const c = parse(t[top]);
  return under ? over(c, colour(t, under)) : c;
}

const failures = [];
let pairs = 0;
for (const scheme of SCHEMES) {
  for (const mode of MODES) {
    const own = rules.get(`[data-scheme="${scheme}"][data-theme="${mode}"]`) ?? {};
    const missing = TOKENS.filter((k) => !(k in own));
    if (missing.length) failures.push(`${scheme} ${mode}: missing ${missing.join(', ')}`);
    const extra = Object.keys(own).filter((k) => !TOKENS.includes(k));
    if (extra.length) failures.push(`${scheme} ${mode}: unknown ${extra.join(', ')}`);
    if (missing.length) continue;
    // Layering: chrome below bg below surface, at most as light as overlay.
    const L = (k) => lum(parse(own[k]));
    if (!(L('chrome') < L('bg') && L('bg') < L('surface') && L('surface') <= L('overlay'))) {
      failures.push(`${scheme} ${mode}: layers not ordered chrome < bg < surface <= overlay`);
    }
    for (const accent of ACCENTS) {
      const t = tokens(scheme, mode, accent);
      for (const { fg, on, min } of CHECKS) {
        for (const bg of on) {
          pairs++;
          const r = ratio(colour(t, fg), colour(t, bg));
          if (r < min) {
            failures.push(`${scheme} ${mode} accent ${accent}: --${fg} on --${bg} is ${r.toFixed(2)}:1 (needs ${min}:1)`);
          }
        }
      }
    }
  }
}
// The root fallback is craft dark.
const root = rules.get(':root');
const craftDark = rules.get('[data-scheme="craft"][data-theme="dark"]');
if (!root || JSON.stringify(root) !== JSON.stringify(craftDark)) failures.push(':root is not craft dark');

for (const f of new Set(failures)) console.error(`FAIL ${f}`);
const failed = new Set(failures).size;
console.log(`${pairs - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
