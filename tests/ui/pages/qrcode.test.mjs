// The page's QR encoder (src/web/ui/qrcode.js): version choice and the too-long error as
// tables, the symbol module for module against Debian's qrcodegen library (the same
// level, byte mode and mask penalty rules), and the drawing read back by a real decoder:
// QR.svg drawn by chromium, photographed to PNG and read by zbarimg (zbar-tools).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { launchBrowser } from '../harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../../src/web/ui/qrcode.js'), 'utf8');
const ctx = vm.createContext({ TextEncoder });
vm.runInContext(`${source};globalThis.QR = QR;`, ctx);
const QR = ctx.QR;

// Longest text (in UTF-8 bytes) each version holds at level M in byte mode.
const CAPACITY = [[1, 14], [2, 26], [3, 42], [4, 62], [5, 84], [6, 106], [7, 122], [9, 180], [10, 213],
  [20, 666], [26, 1059], [40, 2331]];

test('the smallest version that holds the text, and the size that goes with it', () => {
  for (const [version, bytes] of CAPACITY) {
    const fits = QR.encode('a'.repeat(bytes));
    assert.equal(fits.version, version, `${bytes} bytes`);
    assert.equal(fits.size, version * 4 + 17);
    assert.equal(fits.modules.length, fits.size);
    assert.ok(fits.modules.every((row) => row.length === fits.size));
    if (version < 40) assert.equal(QR.encode('a'.repeat(bytes + 1)).version, version + 1, `${bytes + 1} bytes`);
  }
  // Counted in UTF-8 bytes: five Chinese characters are 15 bytes, one more than version 1.
  assert.equal(QR.encode('你好你好你').version, 2);
  assert.equal(QR.encode('').version, 1);
});

test('a text longer than version 40 holds fails with the page\'s message', () => {
  assert.throws(() => QR.encode('a'.repeat(2332)), { message: '内容过长，无法生成二维码' });
  assert.throws(() => QR.svg('中'.repeat(778)), { message: '内容过长，无法生成二维码' });
  assert.doesNotThrow(() => QR.svg('中'.repeat(777)));
});

test('fixed patterns: finder corners, timing line, dark module, mask in the format bits', () => {
  const q = QR.encode('http://192.168.1.8:27333');
  const m = q.modules;
  const n = q.size;
  for (const [x0, y0] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
    for (let d = 0; d < 7; d++) {
      assert.ok(m[y0][x0 + d] && m[y0 + 6][x0 + d] && m[y0 + d][x0] && m[y0 + d][x0 + 6]);
    }
    assert.ok(!m[y0 + 1][x0 + 1] && m[y0 + 3][x0 + 3]);
  }
  for (let i = 8; i < n - 8; i++) assert.equal(m[6][i], i % 2 === 0);
  assert.ok(m[n - 8][8]);
  // Format bits 14..10 beside the top-left finder: level M (00) and the mask, unmasked.
  const bits = [m[8][0], m[8][1], m[8][2], m[8][3], m[8][4]].map((b) => (b ? 1 : 0));
  const read = bits.reduce((v, b) => v * 2 + b, 0) ^ (0x5412 >> 10);
  assert.equal(read, q.mask);
});

// qrcodegen's QrCode with level M fixed, byte segments and automatic mask, as rows of 0/1.
function reference(texts) {
  const script = [
    'import sys, json',
    'from qrcodegen import QrCode, QrSegment',
    'out = []',
    'for t in json.load(sys.stdin):',
    '    q = QrCode.encode_segments([QrSegment.make_bytes(t.encode("utf-8"))], QrCode.Ecc.MEDIUM, boostecl=False)',
    '    n = q.get_size()',
    '    out.append({"version": q.get_version(), "mask": q.get_mask(),',
    '                "rows": ["".join("1" if q.get_module(x, y) else "0" for x in range(n)) for y in range(n)]})',
    'json.dump(out, sys.stdout)',
  ].join('\n');
  const out = execFileSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify(texts), maxBuffer: 64 << 20 });
  return JSON.parse(out.toString());
}

test('every module, the version and the mask equal those of Debian\'s qrcodegen', () => {
  const texts = ['', 'a', 'http://192.168.1.8:27333', 'http://10.0.0.5:41234/?token=0123456789abcdef0123456789abcdef',
    '局域网访问：手机扫码即可管理服务器', 'é'.repeat(300), '🙂'.repeat(50), 'x'.repeat(1500), 'y'.repeat(2331)];
  for (let n = 1; n < 260; n += 9) texts.push('A1'.repeat(n).slice(0, n));
  const want = reference(texts);
  texts.forEach((t, i) => {
    const got = QR.encode(t);
    const label = `${t.length} characters`;
    assert.equal(got.version, want[i].version, label);
    assert.equal(got.mask, want[i].mask, label);
    assert.deepEqual(Array.from(got.modules, (r) => r.map((b) => (b ? '1' : '0')).join('')), want[i].rows, label);
  });
});

test('the drawing: quiet zone of four modules, fixed colours, one path of dark modules', () => {
  const q = QR.encode('hello');
  const svg = QR.svg('hello');
  const full = q.size + 8;
  assert.match(svg, new RegExp(`viewBox="0 0 ${full} ${full}"`));
  assert.match(svg, /<rect width="\d+" height="\d+" fill="#ffffff"\/>/);
  assert.match(svg, /<path fill="#000000" d="M4 4h7v1h-7z/);   // the top-left finder's first row
  const dark = [...svg.matchAll(/h(\d+)v1/g)].reduce((s, m) => s + Number(m[1]), 0);
  assert.equal(dark, q.modules.flat().filter(Boolean).length);
});

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), 'th-qr-'));
});
after(async () => {
  if (browser) await browser.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('zbarimg reads back what QR.svg drew, for short, long, Chinese and token-bearing texts', async () => {
  const texts = [
    'http://192.168.1.8:27333',
    'http://172.20.0.1:27333/?token=4f2a9c01d3b7e8f60a1b2c3d4e5f6a7b',
    '远程访问 Tarnhold：用手机相机扫码，输入访问密码即可管理',
    'https://example.com/hook?key=a%2Fb&sig=' + 'Zx9'.repeat(30),
    'M'.repeat(14),
    '长'.repeat(200),
    'Q'.repeat(1000),
  ];
  const page = await browser.newPage();
  try {
    for (const [i, text] of texts.entries()) {
      const { size } = QR.encode(text);
      const px = Math.max(4, Math.ceil(600 / (size + 8)));
      const side = (size + 8) * px;
      await page.setViewport({ width: side, height: side });
      await page.setContent(`<body style="margin:0"><div style="width:${side}px;height:${side}px">${QR.svg(text)}</div></body>`);
      const file = join(dir, `qr${i}.png`);
      writeFileSync(file, await page.screenshot({ type: 'png' }));
      const out = execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', '-Sqrcode.binary', file]).toString('utf8');
      assert.equal(out.replace(/\n$/, ''), text, `text ${i}`);
    }
  } finally {
    await page.close();
  }
});
