// The appearance section: mode, colour scheme and accent of this device. No server
// request besides the title-bar colour report that Appearance.set makes.

function lookModeHTML(cur) {
  const items = ['auto', 'light', 'dark'].map((m) => {
    const on = m === cur.mode;
    return `<button type="button" role="radio" aria-checked="${on}" ${radioTab(on)} class="${on ? 'on' : ''}" data-mode="${m}">` +
      `${icon(MODE_ICON[m])}<span>${esc(MODE_LABEL[m])}</span></button>`;
  }).join('');
  return `<div class="seg" role="radiogroup" aria-label="主题模式">${items}</div>`;
}

// One card per scheme: a miniature of the interface in that scheme's own tokens, drawn in
// the current light or dark theme and accent.
function lookSchemesHTML(cur) {
  const theme = document.documentElement.dataset.theme === 'light' ? 'light' : 'dark';
  const cards = SCHEMES.map((s) => {
    const on = s.id === cur.scheme;
    return `<button type="button" class="scheme-card${on ? ' on' : ''}" role="radio" aria-checked="${on}" ${radioTab(on)} data-scheme-id="${s.id}">` +
      `<span class="preview" data-scheme="${s.id}" data-theme="${theme}" data-accent="${esc(cur.accent)}" aria-hidden="true">` +
      '<span class="pv-side"></span><span class="pv-paper"><span class="pv-card"></span><span class="pv-bar"></span></span></span>' +
      `<span class="sc-text"><span class="sc-name">${esc(s.name)}${on ? icon('check', 'check') : ''}</span>` +
      `<span class="sc-desc">${esc(s.desc)}</span></span></button>`;
  }).join('');
  return `<div class="scheme-grid" role="radiogroup" aria-label="配色方案">${cards}</div>`;
}

function lookAccentsHTML(cur) {
  const auto = cur.accent === 'auto';
  const swatches = ACCENTS.map((a) => {
    const on = a.id === cur.accent;
    return `<button type="button" class="acc-swatch${on ? ' on' : ''}" role="radio" aria-checked="${on}" ${radioTab(on)} data-acc="${a.id}"` +
      ` title="${esc(a.name)}" aria-label="${esc(a.name)}" style="--sw:${a.color}">${on ? icon('check') : ''}</button>`;
  }).join('');
  return '<div class="acc-row" role="radiogroup" aria-label="强调色">' +
    `<button type="button" class="btn sm acc-auto${auto ? ' on' : ''}" role="radio" aria-checked="${auto}" ${radioTab(auto)} data-acc="auto">` +
    `${auto ? icon('check') : ''}跟随方案</button>${swatches}</div>`;
}

function setAppearance(body) {
  const draw = () => {
    const cur = Appearance.get();
    body.innerHTML =
      settingsHead('主题模式', '「跟随系统」会随系统的浅色 / 深色设置自动切换。') + lookModeHTML(cur) +
      settingsHead('配色方案', '点一下，整个界面都会换。') + lookSchemesHTML(cur) +
      settingsHead('强调色', '按钮、选中项与链接使用的颜色；默认跟随配色方案。') + lookAccentsHTML(cur) +
      '<p class="hint look-bg-hint">想换背景图？在程序所在的文件夹里新建 <code>bg</code> 文件夹并放入图片，下次打开时随机选一张作为壁纸。</p>';
  };
  // A choice redraws the section (through appearanceView) and gives the focus back.
  const choose = (patch, sel) => {
    const before = keyRects();
    Appearance.set(patch);
    if (!body.isConnected) return;
    slideKeys(before, 'seg');
    const el = body.querySelector(sel);
    if (el) el.focus();
  };
  body.addEventListener('click', (e) => {
    const t = e.target.closest && e.target.closest('[data-mode],[data-scheme-id],[data-acc]');
    if (!t || !body.contains(t)) return;
    if (t.dataset.mode) choose({ mode: t.dataset.mode }, `[data-mode="${t.dataset.mode}"]`);
    else if (t.dataset.schemeId) choose({ scheme: t.dataset.schemeId }, `[data-scheme-id="${t.dataset.schemeId}"]`);
    else choose({ accent: t.dataset.acc }, `[data-acc="${t.dataset.acc}"]`);
  });
  radioArrows(body);
  appearanceView = () => { if (body.isConnected) draw(); };
  draw();
}
