// The all-properties tab of the detail page: every key and value of server.properties
// in file order as a searchable table of text fields, known keys with their label.
// Saving writes the rows whose value changed (filtered-out rows included).

function propLabels() {
  const m = new Map();
  for (const p of PROPS_CATALOG) m.set(p.key, p.label);
  return m;
}

function rawCountText(shown, total, query) {
  return searchKey(query) ? `找到 ${shown} 项（共 ${total} 项）` : `共 ${total} 项`;
}

async function renderRawTab(body, inst, gen) {
  if (inst.kind === 'proxy') { body.innerHTML = `<p class="props-proxy hint">${esc(PROXY_PROPS_TEXT)}</p>`; return; }
  const r = await loadPropsFor(body, inst, gen);
  if (!r) return;
  if (!r.pairs.length) {
    body.innerHTML = '<div class="props-raw"><p class="props-empty hint">配置文件暂未生成；首次启动服务器后，服务端会自动生成全部配置项。</p></div>';
    return;
  }
  const labels = propLabels();
  const pairs = r.pairs.map((kv) => ({ key: String(kv.key ?? ''), value: String(kv.value ?? '') }));
  const total = pairs.length;
  const rows = pairs.map((kv, i) => {
    const label = labels.get(kv.key) || '';
    return `<tr class="raw-row" data-search="${esc(`${kv.key} ${label}`)}"><td class="raw-key mono">${esc(kv.key)}</td>` +
      `<td class="raw-label">${esc(label)}</td><td class="raw-val">${propTextInput(kv.key, kv.value, kv.key, `data-idx="${i}"`)}</td></tr>`;
  }).join('');
  body.innerHTML = '<div class="props-raw"><p class="hint">server.properties 的全部键值；已知项附中文名。</p>' +
    `<div class="props-tools">${searchField('搜索配置项（键名 / 中文名，如 rcon / 视距）', 'props-search')}` +
    `<span class="raw-count hint num" aria-live="polite">${rawCountText(total, total, '')}</span></div>` +
    `<table class="raw-table"><thead><tr><th scope="col">键名</th><th scope="col">中文名</th><th scope="col">值</th></tr></thead><tbody>${rows}</tbody></table>` +
    '<p class="raw-nomatch hint" hidden>没有匹配的配置项：换个关键词，或者按 Esc 清空搜索。</p>' +
    saveBar('保存全部', r.running ? '服务器运行中：保存后需重启生效' : '') + '</div>';
  const root = body.querySelector('.props-raw');
  const fields = [...root.querySelectorAll('input[data-idx]')];
  const read = () => Object.fromEntries(fields.map((el) => [el.dataset.idx, el.value]));
  let saved = read();
  const count = root.querySelector('.raw-count');
  const none = root.querySelector('.raw-nomatch');
  wireSearch(root.querySelector('.props-search input'), (q) => {
    const n = filterBySearch(root.querySelectorAll('.raw-row'), q);
    count.textContent = rawCountText(n, total, q);
    none.hidden = n !== 0;
  });
  wireSaveBar(root, gen, read, async () => {
    const now = read();
    const changed = fields.filter((el) => el.value !== saved[el.dataset.idx])
      .map((el) => ({ key: pairs[Number(el.dataset.idx)].key, value: el.value }));
    await savePropPairs(inst, changed, inst.status ? inst.status !== 'stopped' : r.running);
    saved = now;
  });
}
