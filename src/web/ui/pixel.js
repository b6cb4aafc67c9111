// Pixel art drawn as SVG in the page: the core avatars (12 × 12 motifs) and the
// empty-state illustration. Runs of equal pixels become one rectangle.
const THPixel = (() => {
  const CORE_COLORS = {
    vanilla: '#5b8c3a', paper: '#6e7189', purpur: '#9b6bc7', leaves: '#3f9e57', folia: '#2f9e94',
    fabric: '#a08a5a', neoforge: '#d0743a', forge: '#4f6a8f', mohist: '#b05f36', banner: '#c4942f',
    velocity: '#2f9fb8', waterfall: '#3f7fc7', _unknown: '#7a8aa0',
  };
  // Fixed colours beside the core colour's shades (C itself, L lighter, D and K darker).
  const FIXED = {
    g: '#6cbf3a', G: '#4c9a2c', d: '#8a5a34', e: '#6b4426', m: '#a3abb5', M: '#5c636d',
    p: '#f4efe2', i: '#2b2f36', w: '#3f8fd6', W: '#9fd4f5', s: '#ffd34d', c: '#eef3f8', o: '#f28c28',
    b: '#363c47', B: '#4a5260', k: '#8dff6a', A: 'var(--accent)',
  };
  const ANVIL = ['LLLLLLLLLLL.', '.CCCCCCCCCCD', '..DDCCCCDD..', '....CCCC....', '....CCCD....',
    '...LCCCCD...', '..LCCCCCCD..', '..KKKKKKKK..', '............', '............'];
  const WEAVE_A = 'LLCDLLCDLLCD';
  const WEAVE_B = 'CDLLCDLLCDLL';
  const MOTIFS = {
    vanilla: ['gggggggggggg', 'gGggggGggggG', 'ggggGgggggGg', 'dgdGgdggdgGd', 'ddddgddddgdd', 'dddddddddddd',
      'ddeddddedddd', 'dddddddddded', 'ddddeddddddd', 'deddddddeddd', 'ddddddeddddd', 'eeeeeeeeeeee'],
    paper: ['..ppppppm...', '..ppppppmm..', '..pppppppp..', '..pCCCCCpp..', '..pppppppp..', '..pCCCCppp..',
      '..pppppppp..', '..pCCCCCpp..', '..pppppppp..', '..pCCCpppp..', '..pppppppp..', '..mmmmmmmm..'],
    purpur: ['LLLLLLLLLLLD', 'LCCCCDLCCCCD', 'LCCCCDLCCCCD', 'LCCCCDLCCCCD', 'LDDDDDLDDDDD', 'LLLLLLLLLLLD',
      'LCCCCDLCCCCD', 'LCCCCDLCCCCD', 'LCCCCDLCCCCD', 'LDDDDDLDDDDD', 'LCCCCCCCCCCD', 'DDDDDDDDDDDD'],
    leaves: ['.......LLLL.', '.....LLCCCL.', '....LCCCCCL.', '...LCCCCDCL.', '..LCCCCDCCL.', '..LCCCDCCC..',
      '.LCCCDCCCL..', '.LCCDCCCL...', '.LCDCCCL....', '.LDCCL......', '.D.LL.......', 'D...........'],
    folia: ['....LCCL....', '...LCCCCL...', '..LCCDDCCL..', '.LCCCDDCCCL.', '.CCDCDDCDCC.', '..DCCDDCCD..',
      '.....ee.....', '.....ee.....', '.....ee.....', '...gggggg...', '..dddddddd..', '..eeeeeeee..'],
    fabric: [WEAVE_A, WEAVE_A, WEAVE_B, WEAVE_B, WEAVE_A, WEAVE_A, WEAVE_B, WEAVE_B, WEAVE_A, WEAVE_A, WEAVE_B, WEAVE_B],
    forge: ['............', '............', ...ANVIL],
    neoforge: ['..s....s....', '....s.....s.', ...ANVIL],
    mohist: ['....CCCC....', '.CC.CCCC.CC.', '.CCCCCCCCCC.', '..CCCDDCCC..', 'CCCCD..DCCCC', 'CCCD....DCCC',
      'CCCD....DCCC', 'CCCCD..DCCCC', '..CCCDDCCC..', '.CCCCCCCCCC.', '.CC.CCCC.CC.', '....CCCC....'],
    banner: ['.MMMMMMMMMM.', '.M.LCCCCCL..', '.M.LCCCCCL..', '.M.LCDDDCL..', '.M.LCDCDCL..', '.M.LCDDDCL..',
      '.M.LCCCCCL..', '.M.LCCCCCL..', '.M..CCCCC...', '.M...C.C....', '.M..........', 'MMM.........'],
    velocity: ['............', '............', '.CC....CC...', '..CC....CC..', '...CC....CC.', '....CC....CC',
      '....DD....DD', '...DD....DD.', '..DD....DD..', '.DD....DD...', '............', '............'],
    waterfall: ['ggggWWWWgggg', 'ddddwWwwdddd', 'ddddwwWwdddd', 'edddwWwwddde', '....wwWw....', '....wWww....',
      '....wwwW....', '....Wwww....', '...WwwwwW...', '..WWWWWWWW..', '.wwwwwwwwww.', 'wwwwwwwwwwww'],
    _unknown: ['LLCDCLLLCDLL', 'LCCDKLCCCDLC', 'CCDKCCDDDKCC', 'DDKLLLCDKLLC', 'LLCLCCCDKCCD', 'CCCDDCDKLCDK',
      'DKKLLCDKCCDK', 'LLCCCDKLLCCD', 'CCCDDKLCCCDK', 'DDKLLCCDDKLL', 'LCCCCDKLCCCD', 'CDDDKKLCDDKK'],
  };

  // `hex` mixed `share` of the way toward `to` (0 black, 255 white), as #rrggbb.
  function mix(hex, to, share) {
    const n = parseInt(hex.slice(1), 16);
    const ch = [n >> 16, (n >> 8) & 255, n & 255].map((c) => Math.round(c + (to - c) * share));
    return `#${ch.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
  }

  function shades(hex) {
    return { C: hex, L: mix(hex, 255, 0.45), D: mix(hex, 0, 0.30), K: mix(hex, 0, 0.55) };
  }

  // SVG of a grid of palette letters ('.' is empty), each row's runs merged.
  function svg(rows, palette, w, h, attrs) {
    let rects = '';
    rows.forEach((row, y) => {
      for (let x = 0; x < row.length;) {
        const ch = row[x];
        let end = x + 1;
        while (end < row.length && row[end] === ch) end++;
        const fill = palette[ch];
        if (ch !== '.' && fill) {
          const paint = fill.startsWith('var(') ? `style="fill:${fill}"` : `fill="${fill}"`;
          rects += `<rect x="${x}" y="${y}" width="${end - x}" height="1" ${paint}/>`;
        }
        x = end;
      }
    });
    return `<svg viewBox="0 0 ${w} ${h}" ${attrs} shape-rendering="crispEdges" aria-hidden="true" focusable="false">${rects}</svg>`;
  }

  function motifOf(core) {
    return Object.prototype.hasOwnProperty.call(MOTIFS, core) && core !== '_unknown' ? core : '_unknown';
  }

  function avatar(core, cls) {
    const key = motifOf(core);
    const color = CORE_COLORS[key];
    return `<span class="px-avatar${cls ? ` ${String(cls).replace(/[^\w -]/g, '')}` : ''}" style="--c:${color}" ` +
      `data-core="${key}">${svg(MOTIFS[key], { ...FIXED, ...shades(color) }, 12, 12, 'width="24" height="24"')}</span>`;
  }

  // The floating grass island with two clouds, a server and a sign with a plus.
  function emptyGrid() {
    const g = Array.from({ length: 30 }, () => Array(48).fill('.'));
    const fill = (x0, y0, w, h, ch) => {
      for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) g[y][x] = ch;
    };
    fill(5, 3, 4, 1, 'c'); fill(3, 4, 9, 2, 'c');
    fill(37, 6, 5, 1, 'c'); fill(35, 7, 9, 2, 'c');
    fill(8, 18, 33, 1, 'g'); fill(8, 19, 33, 1, 'G');
    [[9, 31], [11, 27], [14, 21], [17, 15], [21, 7], [23, 3]].forEach(([x, w], i) => fill(x, 20 + i, w, 1, i % 2 ? 'e' : 'd'));
    fill(13, 7, 11, 11, 'b'); fill(14, 9, 9, 2, 'B'); fill(14, 13, 9, 2, 'B');
    fill(21, 9, 1, 1, 'k'); fill(21, 13, 1, 1, 'o');
    fill(32, 12, 2, 6, 'd');
    fill(29, 6, 8, 6, 'A');
    fill(31, 8, 4, 2, 'p'); fill(32, 7, 2, 4, 'p');
    return g.map((r) => r.join(''));
  }

  function emptySVG(size = 240) {
    const h = Math.round((size * 30) / 48);
    return svg(emptyGrid(), FIXED, 48, 30, `class="px-empty" width="${size}" height="${h}"`);
  }

  return { CORE_COLORS, avatar, emptySVG, MOTIFS };
})();
