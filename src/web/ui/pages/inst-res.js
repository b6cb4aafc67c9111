// The resources tab of the detail page: a Modrinth search filtered by the server's core and
// version, and a one-click install of one project.

function resHitHTML(h, i) {
  const title = String(h.title ?? '');
  const src = safeURL(h.icon_url);
  const pic = src
    ? `<img class="rs-icon" src="${esc(src)}" width="34" height="34" alt="" loading="lazy" referrerpolicy="no-referrer">`
    : `<span class="rs-icon rs-noicon">${icon('package')}</span>`;
  return `<div class="rs-hit" data-i="${i}">${pic}<div class="rs-main"><div class="rs-title">${esc(title)}</div>` +
    `<div class="rs-desc">${esc(h.description ?? '')}</div></div>` +
    `<span class="rs-dl" title="下载量">${icon('download')}${esc(fmtDownloads(h.downloads))}</span>` +
    `<button class="btn sm primary rs-install" type="button" aria-label="${esc(`安装 ${title}`)}">安装</button></div>`;
}

// Sets the install button's text; its accessible name follows the text.
function resButton(btn, text, title, done) {
  btn.innerHTML = (done ? icon('check') : '') + esc(text);
  btn.setAttribute('aria-label', `${text} ${title}`);
}

function renderResTab(body, inst, gen) {
  const name = inst.name;
  body.innerHTML = '<div class="rs-tab"><div class="rs-bar">' +
    `<div class="search-field">${icon('search')}<input type="search" class="rs-q" autocomplete="off" spellcheck="false" ` +
    `placeholder="${esc(`搜索 Modrinth ${resNoun(inst.core)}（英文名效果更好）`)}" aria-label="搜索 Modrinth"></div>` +
    `<button class="btn rs-go" type="button">${icon('search')}搜索</button>` +
    '<span class="hint">按当前核心与版本过滤；数据来自 Modrinth</span></div>' +
    '<div class="rs-list"><div class="rs-none">输入关键词搜索，或直接点搜索看热门资源</div></div></div>';
  const q = $('.rs-q', body);
  const listEl = $('.rs-list', body);
  let seq = 0;
  let hits = [];

  async function search() {
    if (stale(gen)) return;
    const mine = ++seq;
    listEl.innerHTML = '<div class="rs-none">搜索中…</div>';
    let got;
    try {
      got = await api(`/api/instances/${encodeURIComponent(name)}/resources/search?q=${encodeURIComponent(q.value.trim())}`);
    } catch (e) {
      if (!stale(gen) && mine === seq) listEl.innerHTML = errBox('无法获取资源列表', e);
      return;
    }
    if (stale(gen) || mine !== seq) return;
    hits = got && Array.isArray(got.hits) ? got.hits.filter((h) => h && typeof h === 'object') : [];
    if (!hits.length) {
      listEl.innerHTML = `<div class="rs-none">${esc(`没有兼容 ${inst.mc ?? ''} 的结果。换个关键词，或者清空搜索看热门资源`)}</div>`;
      return;
    }
    listEl.innerHTML = hits.map(resHitHTML).join('');
    for (const img of listEl.querySelectorAll('img.rs-icon')) {
      img.addEventListener('error', () => img.remove(), { once: true });
    }
  }

  async function install(btn, hit) {
    const title = String(hit.title ?? '');
    btn.disabled = true;
    resButton(btn, '安装中…', title);
    try {
      const r = await api(`/api/instances/${encodeURIComponent(name)}/resources/install`,
        { method: 'POST', body: { projectId: String(hit.project_id ?? '') } });
      if (stale(gen)) return;
      toast(`已安装 ${title}（${r && r.file ? r.file : ''}）。重启服务器后生效`);
      resButton(btn, '已安装', title, true);
    } catch (e) {
      if (stale(gen)) return;
      toastErr(`无法安装 ${title}`, e);
      resButton(btn, '安装', title);
      btn.disabled = false;
    }
  }

  q.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    search();
  });
  $('.rs-go', body).addEventListener('click', search);
  listEl.addEventListener('click', (e) => {
    const btn = e.target.closest('.rs-install');
    if (!btn || btn.disabled || stale(gen)) return;
    const hit = hits[Number(btn.closest('.rs-hit').dataset.i)];
    if (hit) install(btn, hit);
  });
}
