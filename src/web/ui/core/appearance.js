// Appearance: the three per-device preferences (mode, colour scheme, accent), their
// storage, the sidebar's theme button, and the report of the title-bar colour that the
// native window paints itself with at its next start.
const SCHEMES = [
  { id: 'craft', name: '方块', desc: '暖沙纸底 + 草绿（默认）' },
  // Named after the design language it follows, not the system the program runs on.
  { id: 'fluent', name: 'Fluent', desc: 'Windows 11 风格' },
  { id: 'github', name: 'GitHub', desc: 'Primer 设计系统' },
  { id: 'graphite', name: '石墨', desc: '中性灰阶' },
  { id: 'nord', name: 'Nord', desc: '北极冷色调' },
  { id: 'catppuccin', name: 'Catppuccin', desc: '柔和粉彩' },
  { id: 'solarized', name: 'Solarized', desc: '经典护眼配色' },
];
const ACCENTS = [
  { id: 'blue', name: '蓝', color: '#2563eb' },
  { id: 'indigo', name: '靛蓝', color: '#4f46e5' },
  { id: 'violet', name: '紫', color: '#7c3aed' },
  { id: 'teal', name: '青', color: '#0f766e' },
  { id: 'green', name: '绿', color: '#15803d' },
  { id: 'orange', name: '橙', color: '#c2410c' },
  { id: 'rose', name: '玫红', color: '#e11d48' },
  { id: 'graphite', name: '石墨', color: '#3f3f46' },
];
const MODE_LABEL = { auto: '跟随系统', light: '浅色', dark: '深色' };
const MODE_ICON = { auto: 'monitor', light: 'sun', dark: 'moon' };
const MODE_CYCLE = { auto: 'light', light: 'dark', dark: 'auto' };
const systemLight = matchMedia('(prefers-color-scheme: light)');

const Appearance = {
  get() {
    const d = document.documentElement.dataset;
    return {
      mode: d.themePref in MODE_LABEL ? d.themePref : 'auto',
      scheme: SCHEMES.some((s) => s.id === d.scheme) ? d.scheme : 'craft',
      accent: d.accent === 'auto' || ACCENTS.some((a) => a.id === d.accent) ? d.accent : 'auto',
    };
  },
  set(patch) {
    const next = { ...this.get(), ...patch };
    const root = document.documentElement;
    root.dataset.themePref = next.mode;
    root.dataset.theme = next.mode === 'auto' ? (systemLight.matches ? 'light' : 'dark') : next.mode;
    root.dataset.scheme = next.scheme;
    root.dataset.accent = next.accent;
    // The whole page changes colour in one frame.
    root.classList.add('no-transition');
    requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove('no-transition')));
    try {
      localStorage.setItem('vst_theme', next.mode);
      localStorage.setItem('vst_scheme', next.scheme);
      localStorage.setItem('vst_accent', next.accent);
    } catch (e) { /* storage off: this visit keeps the choice */ }
    paintThemeBtn();
    if (typeof rerenderMotds === 'function') rerenderMotds();
    if (typeof appearanceView === 'function') {
      try { appearanceView(); } catch (e) { console.error(e); }
    }
    reportChrome();
  },
};

// The sidebar's theme button: the mode's icon and label; a click cycles the mode.
function paintThemeBtn() {
  const btn = document.getElementById('theme-btn');
  if (!btn) return;
  const { mode } = Appearance.get();
  btn.innerHTML = `${icon(MODE_ICON[mode])}<span class="lbl">${esc(MODE_LABEL[mode])}</span>`;
  btn.title = `外观：${MODE_LABEL[mode]}（点击切换；配色方案见「设置 → 外观」）`;
}

// The title-bar colour last stored on the server (null until the start sequence knows
// it) and the pending report.
const chromeReport = { stored: null, timer: 0 };

// Lower-case "#rrggbb" of a CSS colour written as #rgb, #rrggbb, rgb() or rgba(); ''
// for anything else.
function normColor(text) {
  const s = String(text ?? '').trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(s);
  if (m) return `#${[...m[1]].map((c) => c + c).join('')}`;
  if (/^#[0-9a-f]{6}$/.test(s)) return s;
  m = /^rgba?\(\s*([\d.]+)\s*[,\s]\s*([\d.]+)\s*[,\s]\s*([\d.]+)\s*(?:[,/]\s*[\d.]+%?\s*)?\)$/.exec(s);
  if (!m) return '';
  return `#${m.slice(1, 4).map((v) => Math.min(255, Math.round(Number(v))).toString(16).padStart(2, '0')).join('')}`;
}

// Sends the current title-bar colour when it differs from the stored one. A failed
// request is forgotten, so that the next change reports again.
async function sendChrome() {
  chromeReport.timer = 0;
  const colour = normColor(getComputedStyle(document.documentElement).getPropertyValue('--chrome'));
  if (!colour || colour === chromeReport.stored) return;
  const before = chromeReport.stored;
  chromeReport.stored = colour;
  try {
    await api('/api/config', { method: 'PUT', body: { chromeColor: colour } });
  } catch (e) {
    if (chromeReport.stored === colour) chromeReport.stored = before;
  }
}

// Reports the title-bar colour 400 ms after the last call (native window only, once the
// start sequence knows the stored colour). A LAN browser never reports.
function reportChrome() {
  if (typeof window.hostWinClose !== 'function' || chromeReport.stored === null) return;
  clearTimeout(chromeReport.timer);
  chromeReport.timer = setTimeout(sendChrome, 400);
}

// The start sequence: the stored colour becomes known and the current one is reported
// at once when it differs.
function initChromeReport(info) {
  if (typeof window.hostWinClose !== 'function') return;
  const stored = info && info.config && typeof info.config.chromeColor === 'string' ? info.config.chromeColor : '';
  chromeReport.stored = normColor(stored);
  clearTimeout(chromeReport.timer);
  sendChrome();
}

(function wireAppearance() {
  const btn = document.getElementById('theme-btn');
  if (btn) btn.addEventListener('click', () => Appearance.set({ mode: MODE_CYCLE[Appearance.get().mode] }));
  paintThemeBtn();
  systemLight.addEventListener('change', () => { if (Appearance.get().mode === 'auto') Appearance.set({}); });
})();
