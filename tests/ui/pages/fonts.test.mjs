// The "ui" slices of the Chinese face hold every Chinese character and full-width sign
// the page's own files use: one missing makes a page load a whole other slice (about
// 300 kB a weight) for it. The glyph tables are read with Debian's fontTools; when this
// fails, scripts/ui/make-fonts remakes the slices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = fileURLToPath(new URL('../../../src/web/ui/', import.meta.url));
const FONTS = join(UI, 'fonts');

// Han ideographs, CJK symbols and punctuation, full-width forms: what falls to the
// Chinese face (the Latin faces cover none of them).
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/gu;

// Each such character of the page's scripts, sheets and page, with one file using it.
function usedCharacters() {
  const used = new Map();
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, e.name);
      if (e.isDirectory()) {
        if (path !== FONTS) walk(path);
      } else if (/\.(js|css|html)$/.test(e.name)) {
        for (const [c] of readFileSync(path, 'utf8').matchAll(CJK)) {
          if (!used.has(c)) used.set(c, path.slice(UI.length));
        }
      }
    }
  };
  walk(UI);
  return used;
}

// The code points each font file maps to a glyph.
function covered(files) {
  const script = [
    'import sys, json',
    'from fontTools.ttLib import TTFont',
    'json.dump({f: sorted(TTFont(f).getBestCmap().keys()) for f in json.load(sys.stdin)}, sys.stdout)',
  ].join('\n');
  const out = execFileSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify(files), maxBuffer: 16 << 20 });
  return Object.fromEntries(Object.entries(JSON.parse(out.toString())).map(([f, cps]) => [f, new Set(cps)]));
}

test('the ui slices of both weights hold every Chinese character of the page', () => {
  const used = usedCharacters();
  assert.ok(used.size > 500, `only ${used.size} characters found under ${UI}`);
  const files = ['NotoSansSC-ui.woff2', 'NotoSansSC-ui-bold.woff2'].map((f) => join(FONTS, f));
  const cmaps = covered(files);
  for (const file of files) {
    const missing = [...used].filter(([c]) => !cmaps[file].has(c.codePointAt(0)));
    assert.deepEqual(missing.map(([c, where]) => `${c} (${where})`), [],
      `${file} lacks ${missing.length} characters: run scripts/ui/make-fonts`);
  }
});

// The browser picks a slice by its declared range: the ui slices' ranges name them all too.
test('fonts.css sends every Chinese character of the page to the ui slices', () => {
  const css = readFileSync(join(FONTS, 'fonts.css'), 'utf8');
  for (const name of ['NotoSansSC-ui.woff2', 'NotoSansSC-ui-bold.woff2']) {
    const face = css.split('@font-face').find((f) => f.includes(`url("${name}")`));
    assert.ok(face, name);
    const range = /unicode-range:\s*([^;]+);/.exec(face)[1];
    const inRange = new Set();
    for (const part of range.split(',')) {
      const [a, b] = part.trim().slice(2).split('-').map((h) => parseInt(h, 16));
      for (let c = a; c <= (b ?? a); c++) inRange.add(c);
    }
    const missing = [...usedCharacters().keys()].filter((c) => !inRange.has(c.codePointAt(0)));
    assert.deepEqual(missing, [], `the range of ${name} in fonts.css`);
  }
});
