// The panel of files a modpack import could not fetch by itself: per file the user picks
// skip, a local file, or trusting the site, and applies the choices in batches. Paths,
// notes, hosts and addresses come from the pack: text, and links only for http(s).
const PND_ACT = { skip: '跳过', local: '用本地文件代替', trust: '信任站点并下载' };

function pendingActs(item) {
  const opts = Array.isArray(item.options) && item.options.length ? item.options : ['skip', 'local'];
  return Object.keys(PND_ACT).filter((k) => opts.includes(k));
}

// A link opened outside the page, only for an address that starts with http(s)://.
function outsideLink(url, text) {
  const href = /^https?:\/\//i.test(String(url ?? '')) ? safeURL(url) : '';
  return href ? `<a href="${esc(href)}" target="_blank" rel="noopener noreferrer">${esc(text)}</a>` : '';
}

function pendingItemHTML(item, i) {
  const host = item.host ? String(item.host) : '';
  const links = (Array.isArray(item.urls) ? item.urls : []).map((u) => outsideLink(u, '下载地址')).filter(Boolean).join(' ');
  const size = Number(item.size) > 0 ? `（整合包标 ${fmtBytes(item.size)}）` : '';
  const radios = pendingActs(item).map((k) => `<label class="pnd-act"><input type="radio" name="pnd-${i}" value="${k}">` +
    `<span>${PND_ACT[k]}</span></label>`).join('');
  return `<div class="pnd-item" data-i="${i}"><div class="pnd-head"><b class="pnd-path">${esc(item.path)}</b>` +
    `${host ? `<span class="badge">${esc(host)}</span>` : ''}</div>` +
    `<div class="pnd-note">${esc(item.note)}${size}${links ? ` ${links}` : ''}</div>` +
    `<div class="pnd-acts" role="radiogroup" aria-label="${esc(`待决文件 ${item.path} 的处理方式`)}">${radios}</div>` +
    '<input type="text" class="pnd-local" hidden placeholder="本地文件或文件夹的完整路径；填文件夹时按文件名匹配" ' +
    `aria-label="${esc(`${item.path} 的本地路径`)}"><label class="pnd-ack" hidden><input type="checkbox"><span>` +
    `我已知晓风险并信任来自 ${esc(host ? `「${host}」` : '这个站点')}的文件：该文件缺少校验值，存在传输被篡改风险。` +
    '勾选后按域名记住（包含该域名的其他端口），以后同域名不再确认。</span></label></div>';
}

// The panel inside `root` for task `taskId`; update(items, force) redraws it when the
// items changed (or when forced after a decision), so that choices are not wiped.
function pendingPanel(root, taskId, gen) {
  const st = { items: [], sig: null, shownBefore: false };

  const draw = (items) => {
    st.items = items;
    if (!items.length) {
      root.innerHTML = st.shownBefore
        ? `<div class="card pnd-done">${icon('check')}<span>待决清单已全部处理完</span></div>` : '';
      st.shownBefore = false;
      return;
    }
    st.shownBefore = true;
    root.innerHTML = `<div class="warn-card pnd-card"><h3>待决文件（${items.length} 个）</h3>` +
      '<p class="pnd-intro">以下文件因校验失败、链接失效或平台限制无法自动获取。请为待处理项选择操作方式后点「应用所选的处理」；未选项将暂不处理。</p>' +
      `${items.map(pendingItemHTML).join('')}<div class="pnd-foot"><button class="btn primary pnd-apply" type="button">应用所选的处理</button>` +
      '<span class="hint">无法自动识别的自定义/魔改模组，可选「用本地文件代替」并指定本地文件路径。</span></div></div>';
  };

  const choices = () => st.items.map((item, i) => {
    const el = root.querySelector(`.pnd-item[data-i="${i}"]`);
    const picked = el && el.querySelector('input[type="radio"]:checked');
    return { id: item.id, act: picked ? picked.value : '', path: el ? el.querySelector('.pnd-local').value : '',
      ack: el ? el.querySelector('.pnd-ack input').checked : false };
  });

  const showExtra = (el, act) => {
    el.querySelector('.pnd-local').hidden = act !== 'local';
    el.querySelector('.pnd-ack').hidden = act !== 'trust';
  };

  const update = (items, force = false) => {
    const list = Array.isArray(items) ? items : [];
    const sig = JSON.stringify(list);
    if (!force && sig === st.sig) return;
    st.sig = sig;
    draw(list);
  };

  const apply = async (btn) => {
    const picked = choices().map((c, i) => ({ ...c, item: st.items[i] })).filter((c) => c.act);
    const noPath = picked.find((c) => c.act === 'local' && !c.path.trim());
    if (noPath) { toast(`${noPath.item.path} 选了「用本地文件代替」但没给路径`, true); return; }
    if (!picked.length) { toast('先给至少一个文件选处理方式', true); return; }
    const items = picked.map((c) => {
      const d = { id: c.id, act: c.act };
      if (c.act === 'local') d.path = c.path.trim();
      if (c.act === 'trust') { d.url = (Array.isArray(c.item.urls) && c.item.urls[0]) || ''; d.ack = c.ack; }
      return d;
    });
    btn.disabled = true;
    try {
      const r = await api(`/api/import/pending/${encodeURIComponent(taskId)}`, { method: 'POST', body: { items } });
      if (stale(gen)) return;
      const resolved = r && Array.isArray(r.resolved) ? r.resolved : [];
      const rest = r && Array.isArray(r.pending) ? r.pending : [];
      const out = root.parentElement.querySelector('.task-resolved');
      if (out) {
        out.innerHTML = resolved.map((x) => `<li class="${x.ok ? 'ok' : 'bad'}">${x.ok ? '已处理' : '处理失败'}：${esc(x.path)}` +
          `${x.note ? `，${esc(x.note)}` : ''}</li>`).join('');
        out.hidden = !resolved.length;
      }
      if (!rest.length) {
        toast('待决清单已全部处理完');
        update([], true);
      } else if (JSON.stringify(rest) !== st.sig) {
        const kept = new Map(choices().map((c) => [c.id, c]));
        update(rest, true);
        rest.forEach((item, i) => {
          const c = kept.get(item.id);
          const el = root.querySelector(`.pnd-item[data-i="${i}"]`);
          if (!c || !el || !c.act) return;
          const radio = el.querySelector(`input[type="radio"][value="${c.act}"]`);
          if (radio) radio.checked = true;
          el.querySelector('.pnd-local').value = c.path;
          el.querySelector('.pnd-ack input').checked = c.ack;
          showExtra(el, c.act);
        });
      }
    } catch (e) {
      if (!stale(gen)) toastErr('无法处理待决文件', e);
    } finally {
      const now = root.querySelector('.pnd-apply');
      if (!stale(gen) && now) now.disabled = false;
    }
  };

  root.addEventListener('change', (e) => {
    if (e.target.type !== 'radio') return;
    showExtra(e.target.closest('.pnd-item'), e.target.value);
  });
  root.addEventListener('click', (e) => {
    const btn = e.target.closest('.pnd-apply');
    if (btn && !btn.disabled) apply(btn);
  });
  return { update };
}
