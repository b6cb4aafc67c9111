// Server cores and the parts every page header uses.
let CORES = {};   // core id → {id, name, tag, desc, kind}, filled at start from /api/cores
const SEP = ' · ';

function coreName(id) { return CORES[id] ? CORES[id].name : String(id ?? ''); }
function coreKind(id) { return CORES[id] ? CORES[id].kind : 'game'; }
function coreColor(id) { return THPixel.CORE_COLORS[id] || THPixel.CORE_COLORS._unknown; }

function avatarOf(id, cls) { return THPixel.avatar(id, cls); }

function coreBadge(id) {
  return `<span class="badge core" style="--c:${coreColor(id)}">${esc(coreName(id))}</span>`;
}

// The 48-pixel logo with its sharper variants, drawn pixelated.
function logoImg(cls) {
  return `<img class="logo-lg${cls && cls !== 'logo-lg' ? ` ${esc(cls)}` : ''}" src="img/logo-48.png" ` +
    'srcset="img/logo-48.png 1x, img/logo-72.png 1.5x, img/logo-96.png 2x, img/logo-144.png 3x" width="48" height="48" alt="">';
}

// The page header. `title` is text; `sub`, `actions` and `eyebrow` are HTML; `crumbs`
// is a list of {label, href} (the last one the current page) or HTML.
function pageHead(title, sub, actions, crumbs, eyebrow, eyebrowId) {
  let nav = '';
  if (Array.isArray(crumbs) && crumbs.length) {
    nav = `<nav class="crumbs" aria-label="位置">${crumbs.map((c, i) => (c.href && i < crumbs.length - 1
      ? `<a href="${esc(c.href)}">${esc(c.label)}</a>` : `<span aria-current="${i === crumbs.length - 1 ? 'page' : 'false'}">${esc(c.label)}</span>`))
      .join(`<span class="crumb-sep" aria-hidden="true">${icon('chevronRight')}</span>`)}</nav>`;
  } else if (crumbs) {
    nav = `<nav class="crumbs" aria-label="位置">${crumbs}</nav>`;
  }
  const eb = eyebrow !== undefined && eyebrow !== null && (eyebrow !== '' || eyebrowId)
    ? `<div class="eyebrow"${eyebrowId ? ` id="${esc(eyebrowId)}"` : ''}>${eyebrow}</div>` : '';
  return `${nav}<header class="page-head"><div class="ph-text">${eb}<h1>${esc(title)}</h1>` +
    `${sub ? `<p class="sub">${sub}</p>` : ''}</div>${actions ? `<div class="ph-actions">${actions}</div>` : ''}</header>`;
}

// The open-folder items of a server's menu: the folders its core has.
function folderItems(info) {
  const core = info.core;
  const proxy = (info.kind || coreKind(core)) === 'proxy';
  const list = [['服务器文件夹', '']];
  if (['fabric', 'forge', 'neoforge', 'mohist', 'banner'].includes(core)) list.push(['模组', 'mods']);
  if (['paper', 'purpur', 'leaves', 'folia', 'mohist', 'banner', 'velocity', 'waterfall'].includes(core)) list.push(['插件', 'plugins']);
  if (proxy) list.push(['日志', 'logs']);
  else list.push(['世界存档', 'world'], ['日志', 'logs'], ['崩溃报告', 'crash-reports']);
  return list.map(([label, sub]) => ({
    label,
    icon: 'folder',
    onClick: () => openHostFolder(`/api/instances/${encodeURIComponent(info.name)}/opendir${sub ? `?sub=${encodeURIComponent(sub)}` : ''}`),
  }));
}
