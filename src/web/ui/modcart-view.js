// Markup of the mod cart panel (modcart.js): result rows, cart rows, the dependency box.
// Pure functions of the panel state; every text that came from outside goes through esc.

const CART_FILE_LIMIT = 256 * 1024 * 1024;
const CART_PAGE = 20;
const CART_LIST_CAP = 100;
const CART_PLUGIN_CORES = ['paper', 'purpur', 'leaves', 'folia', 'velocity', 'waterfall'];
const CART_KINDS = { mod: '模组', plugin: '插件' };
const CART_CHIPS = {
  模组: [['optimization', '优化'], ['utility', '实用'], ['management', '管理'], ['worldgen', '世界生成'],
    ['adventure', '冒险'], ['technology', '科技'], ['magic', '魔法'], ['mobs', '生物'], ['equipment', '装备'],
    ['storage', '存储'], ['library', '支持库']],
  插件: [['management', '管理'], ['utility', '实用'], ['optimization', '优化'], ['economy', '经济'],
    ['social', '聊天社交'], ['minigame', '小游戏'], ['game-mechanics', '游戏机制'], ['worldgen', '世界生成'],
    ['library', '支持库']],
};

function cartNoun(core) { return CART_PLUGIN_CORES.includes(core) ? '插件' : '模组'; }

function cartKind(kind) {
  return Object.prototype.hasOwnProperty.call(CART_KINDS, kind) ? CART_KINDS[kind] : String(kind ?? '');
}

function cartCatLabel(noun, cat) {
  const hit = (CART_CHIPS[noun] || []).find(([id]) => id === cat);
  return hit ? hit[1] : cat;
}

function cartDownloads(n) {
  const v = Number(n) || 0;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  return `${Math.round(v / 1000)}k`;
}

// A project's picture: only an https address is loaded, anything else gets the glyph.
function cartIcon(url) {
  let ok = false;
  try { ok = new URL(String(url)).protocol === 'https:'; } catch (e) { ok = false; }
  return ok
    ? `<img class="mc-icon" src="${esc(url)}" width="32" height="32" alt="" loading="lazy" referrerpolicy="no-referrer">`
    : `<span class="mc-icon mc-noicon">${icon('package')}</span>`;
}

function cartInCart(P, id) { return P.cart.some((it) => it.projectId === id); }

function cartAddButton(P, id, title, cls) {
  return cartInCart(P, id)
    ? `<button class="btn sm ${cls}" type="button" disabled data-id="${esc(id)}">${icon('check')}已在清单</button>`
    : `<button class="btn sm primary ${cls}" type="button" data-id="${esc(id)}" aria-label="${esc(`加入清单 ${title}`)}">${icon('plus')}加入清单</button>`;
}

function cartHitHTML(P, h) {
  const id = String(h.project_id ?? '');
  const title = String(h.title ?? '');
  const desc = String(h.description ?? '');
  const lic = String(h.license ?? '');
  return `<div class="mc-hit" data-id="${esc(id)}">${cartIcon(h.icon_url)}<div class="mc-hit-main">` +
    `<div class="mc-hit-title">${esc(title)}</div><div class="mc-hit-desc" title="${esc(desc)}">${esc(desc)}</div></div>` +
    (lic ? `<span class="mc-lic" title="${esc(lic)}">${esc(lic)}</span>` : '') +
    `<span class="mc-dl" title="下载量">${icon('download')}${esc(cartDownloads(h.downloads))}</span>` +
    `${cartAddButton(P, id, title, 'mc-add')}</div>`;
}

function cartListTitle(P) {
  const label = P.cat ? cartCatLabel(P.noun, P.cat) : '';
  if (P.query) return `“${P.query}” 的搜索结果${label ? ` · ${label}` : ''}`;
  return label ? `${label}类${P.noun} · 按下载量` : `热门${P.noun} · 按下载量`;
}

function cartEndLine(P) {
  const n = P.hits.length;
  if (!n) {
    return P.query || P.cat ? `没有找到合适的${P.noun}。换个关键词或类别试试。`
      : `这个核心和版本下，Modrinth 上暂时没有能装的${P.noun}。`;
  }
  return n >= CART_LIST_CAP ? `只列出最热门的 ${n} 个。想找别的，用上面的搜索或类别。` : `已显示全部 ${n} 个。`;
}

function cartListErrHint(P) {
  return `检查网络或代理设置后重试${P.draft ? '；这一步也可以先跳过' : ''}。用「从电脑添加…」放入自己下载的文件不受影响。`;
}

// Notes under a local file: the check's warning (else its own), then what the check says.
function cartLocalNotes(P, f) {
  const chk = P.dep && Array.isArray(P.dep.local) ? P.dep.local.find((c) => c && c.sha1 === f.sha1) : null;
  const notes = [];
  const warn = chk && chk.warn ? chk.warn : f.warn;
  if (warn) notes.push(warn);
  if (chk && chk.nameTaken) notes.push('服务器里已经有同名文件，内容不一样。安装时不会覆盖它。');
  if (chk && chk.skip) notes.push(`服务器里已经有一模一样的文件（${chk.skip}），安装时跳过。`);
  if (chk && chk.covers) notes.push(`和清单里的 ${chk.covers} 是同一个，只装这一份。`);
  return notes.map((n) => `<div class="mc-note">${icon('warn')}<span>${esc(n)}</span></div>`).join('');
}

function cartRowsHTML(P) {
  if (!P.cart.length && !P.local.length) {
    return '<div class="mc-empty">清单是空的。在列表里点「加入清单」，或用下面的「从电脑添加…」放入自己下载的文件，挑齐后一起安装。</div>';
  }
  const items = P.cart.map((it) => {
    const title = String(it.title || it.projectId || '');
    const meta = [cartKind(it.kind), it.license].filter((x) => x).join(' · ');
    return `<div class="mc-item" data-id="${esc(it.projectId)}">${cartIcon(it.icon)}<div class="mc-item-main">` +
      `<div class="mc-item-title">${esc(title)}</div><div class="mc-item-meta">${esc(meta)}</div></div>` +
      `<button class="btn sm ghost mc-rm" type="button" aria-label="${esc(`移除 ${title}`)}">移除</button></div>`;
  });
  const files = P.local.map((f) => {
    const name = String(f.fileName ?? '');
    const size = Number(f.size) > 0 ? ` · ${fmtBytes(Number(f.size))}` : '';
    return `<div class="mc-item mc-local" data-sha1="${esc(f.sha1)}"><span class="mc-icon mc-noicon">${icon('doc')}</span>` +
      `<div class="mc-item-main"><div class="mc-item-title">${esc(f.title || name)}</div>` +
      `<div class="mc-item-meta">${esc(`本地文件 · ${name}${size}`)}</div>${cartLocalNotes(P, f)}</div>` +
      `<button class="btn sm ghost mc-rm-local" type="button" aria-label="${esc(`移除 ${name}`)}">移除</button></div>`;
  });
  return items.join('') + files.join('');
}

const cartArr = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined) : []);
const cartProjOf = (d) => (d && d.project && typeof d.project === 'object' ? d.project : {});

// The missing dependencies of the last check that the cart does not hold yet.
function cartMissing(P) {
  return cartArr(P.dep && P.dep.missing).filter((d) => !cartInCart(P, cartProjOf(d).projectId));
}

function cartWarnList(title, lines, note) {
  return `<div class="warn-card mc-warn"><b>${esc(title)}</b><ul>${lines.map((l) => `<li>${esc(l)}</li>`).join('')}</ul>` +
    (note ? `<p>${esc(note)}</p>` : '') + '</div>';
}

function cartDepsHTML(P) {
  const d = P.dep;
  const out = [];
  const files = cartArr(d.files);
  if (files.length) {
    const m = files.filter((f) => f.fromDep).length;
    out.push(`<p class="mc-dep-line">${esc(`安装时会下载 ${files.length} 个文件${m ? `（其中 ${m} 个是自动补上的必装前置）` : ''}：` +
      files.map((f) => f.fileName).join('、'))}</p>`);
  }
  const local = cartArr(d.local);
  if (local.length) {
    const k = local.filter((c) => c.recognized).length;
    let t = `清单里有 ${local.length} 个本地文件${k ? `，其中 ${k} 个在 Modrinth 上认出来了，它们的前置已经一起算进来` : ''}。`;
    if (k < local.length) t += '认不出来的，按文件自己写明的前置检查。';
    if (d.localNote) t += d.localNote;
    out.push(`<p class="mc-dep-line">${esc(t)}</p>`);
  }
  const missing = cartMissing(P);
  const manual = cartArr(d.manual);
  if (missing.length) {
    const rows = missing.map((dep) => {
      const p = cartProjOf(dep);
      const size = Number(p.size) > 0 ? ` · ${fmtBytes(Number(p.size))}` : '';
      return `<label class="mc-dep-row"><input type="checkbox" checked data-id="${esc(p.projectId)}">` +
        `<span class="mc-dep-main"><span class="mc-item-title">${esc(p.title || p.projectId)}</span>` +
        `<span class="mc-item-meta">${esc(`${p.fileName ?? ''}${size} · ${dep.dependencyOf ?? ''} 的前置`)}</span></span>` +
        '<span class="tag warn">必装</span></label>';
    });
    out.push('<div class="mc-dep-sec"><h4>还缺的前置（必装）</h4><p class="hint">安装时会自动一起装上。也可以勾上加进清单，和别的放在一起管。</p>' +
      `${rows.join('')}<button class="btn sm mc-add-ticked" type="button">${icon('plus')}把勾选的加入清单</button></div>`);
  } else if (!manual.length) {
    out.push(`<p class="mc-dep-ok">${icon('check')}不缺前置，清单里的可以直接装。</p>`);
  }
  if (manual.length) {
    out.push(cartWarnList(`有 ${manual.length} 个前置要自己去找`, manual.map((m) => `${m.id}（${m.requiredBy} 需要）`),
      '这些只知道名字：到 Modrinth 或 CurseForge 找到对应的 jar，下载后用「从电脑添加…」放进清单。'));
  }
  const optional = cartArr(d.optional);
  if (optional.length) {
    const rows = optional.map((dep) => {
      const p = cartProjOf(dep);
      const title = String(p.title || p.projectId || '');
      return `<div class="mc-dep-row"><span class="mc-dep-main"><span class="mc-item-title">${esc(title)}</span>` +
        `<span class="mc-item-meta">${esc(`${dep.dependencyOf ?? ''} 的前置`)}</span></span>` +
        `${cartAddButton(P, String(p.projectId ?? ''), title, 'mc-add-opt')}</div>`;
    });
    out.push(`<div class="mc-dep-sec"><h4>可选前置（按需加入）</h4>${rows.join('')}</div>`);
  }
  const conflicts = cartArr(d.conflicts);
  if (conflicts.length) out.push(cartWarnList('有冲突，装之前先看一眼', conflicts.map(String)));
  const hits = cartArr(d.localHits);
  if (hits.length) out.push(`<p class="mc-dep-line hint">${esc(`服务器文件夹里已有的文件，安装时会跳过：${hits.join('、')}`)}</p>`);
  const unresolved = cartArr(d.unresolved);
  if (unresolved.length) out.push(cartWarnList('查不到的前置', unresolved.map((u) => `${u.title}：${u.reason}`)));
  return out.join('');
}

function cartPanelHTML(P) {
  const chips = [['', '全部'], ...(CART_CHIPS[P.noun] || [])].map(([id, label]) =>
    `<button class="mc-chip" type="button" data-cat="${esc(id)}" aria-pressed="${id === '' ? 'true' : 'false'}">${esc(label)}</button>`).join('');
  return `<div class="mc-panel${P.draft ? ' mc-wiz' : ''}"><div class="mc-browse">` +
    `<div class="mc-bar"><div class="search-field">${icon('search')}<input type="search" class="mc-q" maxlength="100" ` +
    `autocomplete="off" spellcheck="false" placeholder="${esc(`搜索${P.noun}（英文名效果更好）`)}" aria-label="${esc(`搜索${P.noun}`)}"></div>` +
    `<button class="btn mc-go" type="button">${icon('search')}搜索</button></div>` +
    `<div class="mc-chips" role="group" aria-label="类别">${chips}</div>` +
    '<div class="mc-head"><span class="mc-title"></span><span class="hint">按当前核心与版本过滤；数据来自 Modrinth</span></div>' +
    `<div class="mc-hits">${skeletonRows(5)}</div><div class="mc-more"></div></div>` +
    '<aside class="mc-side"><div class="mc-side-head"><h3>待装清单</h3><span class="mc-count hint"></span></div>' +
    `<div class="mc-cart">${skeletonRows(2)}</div>` +
    `<div class="mc-pickrow"><button class="btn sm mc-pick" type="button">${icon('folder')}从电脑添加…</button>` +
    '<input type="file" class="mc-file" multiple accept=".jar" hidden><span class="hint">自己下载的 jar 也可以拖到这里</span></div>' +
    '<div class="mc-upload"></div><div class="mc-actions" hidden>' +
    (P.draft ? '' : `<button class="btn primary mc-install" type="button">${icon('download')}<span></span></button>`) +
    `<button class="btn mc-clear" type="button">${icon('trash')}清空</button></div>` +
    `<div class="mc-deps-sec"><div class="mc-deps-head"><h3>检查前置</h3><button class="btn sm mc-check" type="button">${icon('refresh')}检查前置</button></div>` +
    '<div class="mc-deps"></div></div></aside></div>';
}
