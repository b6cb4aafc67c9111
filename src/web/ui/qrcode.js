// QR codes (Model 2) drawn in the page: the text as UTF-8 in byte mode, error correction
// level M, the smallest version that holds it, the mask with the lowest penalty score,
// and a quiet zone of four modules. QR.encode(text) gives the symbol, QR.svg(text) its
// drawing; a text longer than version 40 holds throws "内容过长，无法生成二维码".
const QR = (() => {
  // Level M per version (index 1..40): error-correction codewords per block, and blocks.
  const ECC_PER_BLOCK = [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26,
    26, 26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
  const BLOCKS = [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20,
    21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
  const FORMAT_M = 0;   // the level's two format bits
  const TOO_LONG = '内容过长，无法生成二维码';

  // GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
  const EXP = new Uint8Array(512);
  const LOG = new Uint8Array(256);
  for (let i = 0, x = 1; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x = (x << 1) ^ (x & 0x80 ? 0x11d : 0);
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

  // Modules of version `ver` that carry data and error correction.
  function rawModules(ver) {
    let n = (16 * ver + 128) * ver + 64;
    if (ver >= 2) {
      const align = Math.floor(ver / 7) + 2;
      n -= (25 * align - 10) * align - 55;
      if (ver >= 7) n -= 36;
    }
    return n;
  }
  const dataCodewords = (ver) => Math.floor(rawModules(ver) / 8) - ECC_PER_BLOCK[ver] * BLOCKS[ver];

  // Centres of the alignment patterns along one axis.
  function alignPositions(ver) {
    if (ver === 1) return [];
    const n = Math.floor(ver / 7) + 2;
    const step = Math.floor((ver * 8 + n * 3 + 5) / (n * 4 - 4)) * 2;
    const out = [6];
    for (let i = n - 2; i >= 0; i--) out.push(ver * 4 + 10 - i * step);
    return out;
  }

  // The remainder of `data` divided by the generator polynomial of `degree`.
  function reedSolomon(data, degree) {
    const gen = new Uint8Array(degree);
    gen[degree - 1] = 1;
    for (let i = 0, root = 1; i < degree; i++) {
      for (let j = 0; j < degree; j++) gen[j] = mul(gen[j], root) ^ (j + 1 < degree ? gen[j + 1] : 0);
      root = mul(root, 2);
    }
    const rem = new Uint8Array(degree);
    for (const b of data) {
      const f = b ^ rem[0];
      rem.copyWithin(0, 1);
      rem[degree - 1] = 0;
      for (let j = 0; j < degree; j++) rem[j] ^= mul(gen[j], f);
    }
    return rem;
  }

  // Data codewords of `bytes` in version `ver`: mode, count, data, terminator, padding.
  function dataStream(bytes, ver) {
    const bits = [];
    const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push((v >>> i) & 1); };
    const cap = dataCodewords(ver) * 8;
    put(4, 4);
    put(bytes.length, ver < 10 ? 8 : 16);
    for (const b of bytes) put(b, 8);
    put(0, Math.min(4, cap - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    for (let pad = 0xec; bits.length < cap; pad ^= 0xec ^ 0x11) put(pad, 8);
    const out = new Uint8Array(cap / 8);
    for (let i = 0; i < bits.length; i++) out[i >>> 3] |= bits[i] << (7 - (i & 7));
    return out;
  }

  // The data split into blocks, each followed by its error correction, interleaved.
  function codewords(data, ver) {
    const nBlocks = BLOCKS[ver];
    const ecc = ECC_PER_BLOCK[ver];
    const raw = Math.floor(rawModules(ver) / 8);
    const nShort = nBlocks - (raw % nBlocks);
    const shortLen = Math.floor(raw / nBlocks);
    const blocks = [];
    for (let i = 0, k = 0; i < nBlocks; i++) {
      const dat = data.subarray(k, k + shortLen - ecc + (i < nShort ? 0 : 1));
      k += dat.length;
      blocks.push({ dat, ecc: reedSolomon(dat, ecc) });
    }
    const out = [];
    for (let i = 0; i <= shortLen - ecc; i++) {
      for (const b of blocks) if (i < b.dat.length) out.push(b.dat[i]);
    }
    for (let i = 0; i < ecc; i++) for (const b of blocks) out.push(b.ecc[i]);
    return out;
  }

  const MASKS = [
    (x, y) => (x + y) % 2 === 0,
    (x, y) => y % 2 === 0,
    (x) => x % 3 === 0,
    (x, y) => (x + y) % 3 === 0,
    (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
    (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
    (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
    (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
  ];

  // The symbol's grid: modules[y][x] dark or not, fixed[y][x] for function patterns.
  function makeGrid(ver) {
    const size = ver * 4 + 17;
    const modules = Array.from({ length: size }, () => new Array(size).fill(false));
    const fixed = Array.from({ length: size }, () => new Array(size).fill(false));
    const set = (x, y, dark) => { modules[y][x] = dark; fixed[y][x] = true; };
    for (let i = 0; i < size; i++) { set(6, i, i % 2 === 0); set(i, 6, i % 2 === 0); }
    for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]]) {
      for (let dy = -4; dy <= 4; dy++) {
        for (let dx = -4; dx <= 4; dx++) {
          const x = cx + dx, y = cy + dy;
          const d = Math.max(Math.abs(dx), Math.abs(dy));
          if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, d !== 2 && d !== 4);
        }
      }
    }
    const pos = alignPositions(ver);
    const last = pos.length - 1;
    pos.forEach((py, i) => pos.forEach((px, j) => {
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) return;
      for (let dy = -2; dy <= 2; dy++) {
        for (let dx = -2; dx <= 2; dx++) set(px + dx, py + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      }
    }));
    if (ver >= 7) {
      let rem = ver;
      for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      const bits = (ver << 12) | rem;
      for (let i = 0; i < 18; i++) {
        const dark = ((bits >>> i) & 1) === 1;
        const a = size - 11 + (i % 3), b = Math.floor(i / 3);
        set(a, b, dark);
        set(b, a, dark);
      }
    }
    const grid = { size, modules, fixed, set };
    drawFormat(grid, 0);
    return grid;
  }

  // The 15 format bits for level M and `mask`, in both copies, and the dark module.
  function drawFormat({ size, set }, mask) {
    const data = (FORMAT_M << 3) | mask;
    let rem = data;
    for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    const bits = ((data << 10) | rem) ^ 0x5412;
    const bit = (i) => ((bits >>> i) & 1) === 1;
    for (let i = 0; i <= 5; i++) set(8, i, bit(i));
    set(8, 7, bit(6));
    set(8, 8, bit(7));
    set(7, 8, bit(8));
    for (let i = 9; i < 15; i++) set(14 - i, 8, bit(i));
    for (let i = 0; i < 8; i++) set(size - 1 - i, 8, bit(i));
    for (let i = 8; i < 15; i++) set(8, size - 15 + i, bit(i));
    set(8, size - 8, true);
  }

  // Codewords into the free modules, two columns at a time, upwards and downwards.
  function placeData({ size, modules, fixed }, words) {
    let i = 0;
    const total = words.length * 8;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      const upward = ((right + 1) & 2) === 0;
      for (let v = 0; v < size; v++) {
        const y = upward ? size - 1 - v : v;
        for (let j = 0; j < 2; j++) {
          const x = right - j;
          if (fixed[y][x] || i >= total) continue;
          modules[y][x] = ((words[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
          i++;
        }
      }
    }
  }

  function applyMask({ size, modules, fixed }, mask) {
    const fn = MASKS[mask];
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) if (!fixed[y][x] && fn(x, y)) modules[y][x] = !modules[y][x];
    }
  }

  // The penalty score: runs of five or more, 2 × 2 blocks, finder-like patterns with
  // four light modules on one side (outside the symbol counts as light), dark balance.
  function penalty({ size, modules }) {
    let score = 0;
    const addRun = (len, hist) => {
      if (hist[0] === 0) len += size;
      hist.pop();
      hist.unshift(len);
    };
    const countFinder = (h) => {
      const n = h[1];
      const core = n > 0 && h[2] === n && h[3] === n * 3 && h[4] === n && h[5] === n;
      return (core && h[0] >= n * 4 && h[6] >= n ? 1 : 0) + (core && h[6] >= n * 4 && h[0] >= n ? 1 : 0);
    };
    const line = (get) => {
      let color = false, run = 0;
      const hist = [0, 0, 0, 0, 0, 0, 0];
      for (let i = 0; i < size; i++) {
        if (get(i) === color) {
          run++;
          if (run === 5) score += 3;
          else if (run > 5) score++;
        } else {
          addRun(run, hist);
          if (!color) score += countFinder(hist) * 40;
          color = get(i);
          run = 1;
        }
      }
      if (color) { addRun(run, hist); run = 0; }
      addRun(run + size, hist);
      score += countFinder(hist) * 40;
    };
    for (let y = 0; y < size; y++) line((x) => modules[y][x]);
    for (let x = 0; x < size; x++) line((y) => modules[y][x]);
    let dark = 0;
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        if (modules[y][x]) dark++;
        if (y < size - 1 && x < size - 1) {
          const c = modules[y][x];
          if (c === modules[y][x + 1] && c === modules[y + 1][x] && c === modules[y + 1][x + 1]) score += 3;
        }
      }
    }
    const total = size * size;
    score += (Math.ceil(Math.abs(dark * 20 - total * 10) / total) - 1) * 10;
    return score;
  }

  // {version, mask, size, modules} of `text`; modules[y][x] is true for a dark module.
  function encode(text) {
    const bytes = new TextEncoder().encode(String(text ?? ''));
    let ver = 1;
    while (ver <= 40 && 4 + (ver < 10 ? 8 : 16) + bytes.length * 8 > dataCodewords(ver) * 8) ver++;
    if (ver > 40) throw new Error(TOO_LONG);
    const grid = makeGrid(ver);
    placeData(grid, codewords(dataStream(bytes, ver), ver));
    let best = 0, bestScore = Infinity;
    for (let m = 0; m < 8; m++) {
      applyMask(grid, m);
      drawFormat(grid, m);
      const s = penalty(grid);
      if (s < bestScore) { best = m; bestScore = s; }
      applyMask(grid, m);
    }
    applyMask(grid, best);
    drawFormat(grid, best);
    return { version: ver, mask: best, size: grid.size, modules: grid.modules };
  }

  // The symbol as SVG: dark modules on a light square with the quiet zone, fixed colours.
  function svg(text) {
    const { size, modules } = encode(text);
    const full = size + 8;
    let d = '';
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        if (!modules[y][x]) continue;
        let w = 1;
        while (x + w < size && modules[y][x + w]) w++;
        d += `M${x + 4} ${y + 4}h${w}v1h-${w}z`;
        x += w - 1;
      }
    }
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${full} ${full}" width="100%" height="100%"` +
      ` shape-rendering="crispEdges" aria-hidden="true"><rect width="${full}" height="${full}" fill="#ffffff"/>` +
      `<path fill="#000000" d="${d}"/></svg>`;
  }

  return { encode, svg };
})();
