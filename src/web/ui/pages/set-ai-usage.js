// The AI settings section's quotas and prices: per-feature daily limits with their own
// save buttons, the price source, the current model's price and the user's own prices.

function aiDrawQuotas(s) {
  const { v, body, gen, ro } = s;
  const box = body.querySelector('#ai-quota');
  const quota = v.quota || {};
  box.innerHTML = group(AI_FEATS.map(([id, name]) => riRow({
    ico: 'coin', title: name, sub: esc(aiUsageText((v.today || {})[id], (v.month || {})[id])),
    field: `<div class="row set-field ai-q"><input type="text" inputmode="decimal" data-feat="${id}" placeholder="不限"` +
      ` value="${esc(aiQuotaField(quota[id]))}" aria-label="${esc(name)}每日额度（万 token）"${ro ? ' disabled' : ''}>` +
      `<span class="dim">万 token / 天</span><button class="btn" type="button" data-save="${id}"${ro ? ' disabled' : ''}>保存</button></div>`,
    after: `<div class="field-err" data-err="${id}" hidden></div>`,
  })), { ico: true });
  if (ro) return;
  for (const [id, name] of AI_FEATS) {
    const input = box.querySelector(`input[data-feat="${id}"]`);
    const err = box.querySelector(`[data-err="${id}"]`);
    input.addEventListener('input', () => { err.hidden = true; });
    bindSaveInput(input, box.querySelector(`[data-save="${id}"]`), async (value) => {
      const tokens = aiQuotaValue(value);
      if (tokens === null) {
        err.textContent = '请填不小于 0 的数（单位：万 token）';
        err.hidden = false;
        throw Object.assign(new Error('quota'), { silent: true });
      }
      const nv = await api('/api/ai/quota', { method: 'PUT', body: { [id]: tokens } });
      if (nv && typeof nv === 'object') s.v = Object.assign(v, nv);
      toast(tokens > 0 ? `${name}每天最多 ${fmtTokens(tokens)} token` : `${name}不限额度`);
    }, gen);
  }
}

function aiSourceHTML(v) {
  const p = v.prices || {};
  let line;
  if (!v.priceNeeded) line = v.enabled ? '本机模型不花钱，不下载价格数据' : '配了要付费的服务商之后，才会下载公开价格（只配了 Ollama 就不下载）';
  else if (p.fetching) line = '正在下载公开价格…';
  else if (p.updated) line = `按公开价格估算 · ${asstWhen(p.updated)} 更新 · ${Number(p.count) || 0} 个模型（7 天自动刷新一次）`;
  else line = '还没取到公开价格';
  if (!v.priceNeeded || !p.error) return `<span>${esc(line)}</span>`;
  // The program's error names hosts and addresses, which says little to most people and
  // has no place to break: it waits behind "详情".
  return `<span>${esc(line)}</span><span class="ai-src-err warn-text">${icon('warn')}` +
    '<span>没能下载公开价格：可能没联网，或者连不上放价格数据的网站；查不到的模型可以在下面自填单价</span></span>' +
    `<details class="ai-src-more"><summary>详情</summary><div class="ai-src-raw">${esc(p.error)}</div></details>`;
}

function aiDrawPrices(s) {
  const { v, body, ro } = s;
  const box = body.querySelector('#ai-prices');
  const saved = v.provider || {};
  const rows = [riRow({ ico: 'globe', title: '价格来源', sub: `<span id="ai-src">${aiSourceHTML(v)}</span>`,
    right: `<button class="btn sm" type="button" id="ai-refresh"${ro || !v.priceNeeded || (v.prices && v.prices.fetching) ? ' disabled' : ''}>${icon('refresh')}刷新</button>` })];
  const mp = aiModelPriceText(v.modelPrice, saved.model);
  if (mp) rows.push(riRow({ ico: 'coin', title: '当前模型的单价', sub: esc(mp[0]) + (mp[1] ? `<br>${esc(mp[1])}` : '') }));
  const own = Array.isArray(v.customPrices) ? v.customPrices : [];
  for (const [i, p] of own.entries()) {
    rows.push(riRow({ ico: 'doc', title: p.model, sub: esc(`${aiPricePair(p, p.currency)}（每百万 token）`),
      right: `<button class="btn ghost icon-only" type="button" data-del="${i}" title="删除" aria-label="删除 ${esc(p.model)} 的自填单价"${ro ? ' disabled' : ''}>${icon('trash')}</button>` }));
  }
  const dis = ro ? ' disabled' : '';
  rows.push(riRow({ ico: 'plus', title: '自填单价', sub: esc('给某个模型填每百万 token 的单价（元或美元），优先于公开价格，也能补上查不到的模型'),
    field: `<div class="row set-field ai-own"><input type="text" data-p="model" placeholder="模型名" aria-label="模型名" value="${esc(saved.model || '')}"${dis}>` +
      `<select data-p="currency" aria-label="币种"${dis}><option value="CNY">元（¥）</option><option value="USD">美元（$）</option></select>` +
      `<input type="text" inputmode="decimal" data-p="input" placeholder="输入" aria-label="输入单价"${dis}>` +
      `<input type="text" inputmode="decimal" data-p="output" placeholder="输出" aria-label="输出单价"${dis}>` +
      `<input type="text" inputmode="decimal" data-p="cache" placeholder="缓存（选填）" aria-label="缓存命中单价"${dis}>` +
      `<button class="btn" type="button" id="ai-own-add"${dis}>添加</button></div>`,
    after: '<div class="field-err" id="ai-own-err" hidden></div>' }));
  box.innerHTML = group(rows, { ico: true });
  if (ro) return;
  const savePrices = async (list, okText) => {
    try {
      const nv = await api('/api/ai/prices', { method: 'PUT', body: { prices: list } });
      toast(okText);
      if (stale(s.gen) || !box.isConnected) return true;
      s.v = Object.assign(v, nv || {});
      aiDrawPrices(s);
      return true;
    } catch (e) {
      toastErr('无法保存自填单价', e);
      return false;
    }
  };
  for (const b of box.querySelectorAll('[data-del]')) {
    b.addEventListener('click', () => savePrices(own.filter((_, i) => i !== Number(b.dataset.del)), '已删除这条自填单价'));
  }
  const field = (k) => box.querySelector(`[data-p="${k}"]`);
  const err = box.querySelector('#ai-own-err');
  box.querySelector('.ai-own').addEventListener('input', () => { err.hidden = true; });
  box.querySelector('#ai-own-add').addEventListener('click', () => {
    const vals = { model: field('model').value.trim(), input: field('input').value.trim(), output: field('output').value.trim(), cache: field('cache').value.trim() };
    const bad = aiPriceCheck(vals);
    if (bad) {
      err.textContent = bad[1];
      err.hidden = false;
      field(bad[0]).focus();
      return;
    }
    const entry = { model: vals.model, currency: field('currency').value, input: Number(vals.input), output: Number(vals.output) };
    if (vals.cache !== '') entry.cacheRead = Number(vals.cache);
    savePrices(aiPricesWith(own, entry), '已添加自填单价');
  });
  box.querySelector('#ai-refresh').addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    box.querySelector('#ai-src').textContent = '正在下载公开价格…';
    try {
      const nv = await api('/api/ai/prices/refresh', { method: 'POST' });
      toast('价格数据已更新');
      if (stale(s.gen) || !box.isConnected) return;
      s.v = Object.assign(v, nv || {});
    } catch (err2) {
      toastErr('无法更新价格数据', err2);
      try { s.v = Object.assign(v, await api('/api/ai/settings')); } catch (e3) { /* keep the old view */ }
    }
    if (!stale(s.gen) && box.isConnected) aiDrawPrices(s);
  });
}
