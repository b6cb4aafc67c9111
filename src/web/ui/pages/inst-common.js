// The common settings tab of the detail page: a form over server.properties built from
// PROPS_CATALOG for the server's game version, with game-rule switches that act on the
// running server and the MOTD colour-code editor. Saving writes only what changed, so
// the file keeps every comment, unknown key and value the page did not touch.

const PROXY_PROPS_TEXT = '代理端的监听端口和后端服务器列表在配置文件里：Velocity 是 velocity.toml，' +
  'Waterfall 是 config.yml，第一次启动后生成。用「打开文件夹」修改。';
const MOTD_STYLE_CODES = [['l', '粗体'], ['o', '斜体'], ['n', '下划线'], ['m', '删除线'], ['r', '重置']];

// Catalog rows for a game version, in catalog order, each with the control it gets:
// switch, rule (a game-rule switch), select, number or text.
function propRowsFor(mc) {
  const out = [];
  for (const p of PROPS_CATALOG) {
    if (p.since && verLt(mc, p.since)) continue;
    const gone = !!p.removed && verGte(mc, p.removed);
    let ctl;
    if (p.type === 'gamerule-bool') ctl = gone ? 'rule' : 'switch';
    else if (gone) continue;
    else if (p.type === 'bool') ctl = 'switch';
    // Older versions spell the world types differently: free text there.
    else if (p.type === 'sel') ctl = p.key === 'level-type' && verLt(mc, '1.16') ? 'text' : 'select';
    else ctl = p.type === 'int' ? 'number' : 'text';
    out.push({ p, ctl });
  }
  return out;
}

// Keys whose values are secrets (passwords, the management secret) get password fields.
function isSecretProp(key) {
  return /password|secret/i.test(String(key));
}

// The properties reply, or null after the error box replaced the body (or the view changed).
async function loadPropsFor(body, inst, gen) {
  body.innerHTML = `<div class="props-loading">${skeletonRows(6)}</div>`;
  try {
    const r = await api(`/api/instances/${encodeURIComponent(inst.name)}/properties`);
    if (stale(gen)) return null;
    return { pairs: Array.isArray(r && r.pairs) ? r.pairs : [], running: !!(r && r.running) };
  } catch (e) {
    if (!stale(gen)) body.innerHTML = errBox('无法读取服务器配置', e);
    return null;
  }
}

// Sends changed pairs; the notice says whether a restart is needed.
async function savePropPairs(inst, pairs, running) {
  if (pairs.length) {
    await api(`/api/instances/${encodeURIComponent(inst.name)}/properties`, { method: 'PUT', body: { pairs } });
  }
  toast(`已保存 server.properties${running ? '（重启后生效）' : ''}`);
}

// A text or password field for a property value (`attrs` adds the binding).
function propTextInput(key, value, label, attrs) {
  const secret = isSecretProp(key);
  return `<input type="${secret ? 'password' : 'text'}" ${attrs} value="${esc(value)}" aria-label="${esc(label)}"` +
    ` spellcheck="false" autocomplete="${secret ? 'new-password' : 'off'}">`;
}

function propControl({ p, ctl }, value, running) {
  const bind = `data-prop="${esc(p.key)}"`;
  const label = esc(p.label);
  switch (ctl) {
    case 'switch':
      return `<label class="switch"><input type="checkbox" ${bind} aria-label="${label}"${value === 'true' ? ' checked' : ''}><span></span></label>`;
    case 'rule':
      return `<label class="switch" title="游戏规则：服务器运行时通过 /gamerule 即时生效"><input type="checkbox" data-rule="${esc(p.gamerule)}"` +
        ` aria-label="${label}"${value === 'true' ? ' checked' : ''}${running ? '' : ' disabled'}><span></span></label>`;
    case 'select': {
      const opts = p.opts.map((o, i) => `<option value="${esc(o)}"${o === value ? ' selected' : ''}>${esc(p.optNames[i])}</option>`);
      // A value the list does not hold stays selected as it is instead of being replaced.
      if (!p.opts.includes(value)) opts.push(`<option value="${esc(value)}" selected>${esc(value)}</option>`);
      return `<select ${bind} aria-label="${label}">${opts.join('')}</select>`;
    }
    case 'number':
      // A value a number field cannot show is edited as text, never blanked.
      if (/^-?\d+$/.test(value.trim())) return `<input type="number" step="1" class="num" ${bind} value="${esc(value)}" aria-label="${label}">`;
      return propTextInput(p.key, value, p.label, bind);
    default:
      return propTextInput(p.key, value, p.label, bind);
  }
}

function motdEditor(p, value) {
  const colours = Object.keys(MC_COLORS).map((c) => `<button type="button" class="mc-swatch" data-code="${c}" title="§${c}"` +
    ` aria-label="颜色代码 §${c}" style="background:${MC_COLORS[c][0]}"></button>`).join('');
  const styles = MOTD_STYLE_CODES.map(([c, name]) => `<button type="button" class="btn sm mc-style" data-code="${c}" title="§${c}">${name}</button>`).join('');
  return `<div class="motd-edit"><div class="motd-palette" role="group" aria-label="颜色与格式代码">${colours}${styles}</div>` +
    `<input type="text" class="motd-in" data-prop="${esc(p.key)}" value="${esc(value)}" aria-label="${esc(p.label)}" spellcheck="false" autocomplete="off">` +
    '<div class="motd-preview" aria-label="预览"></div></div>';
}

function propRowHTML(row, value, { mc, running }) {
  const { p, ctl } = row;
  let title = esc(p.label);
  if (p.restart) title += ' <span class="ri-restart">重启生效</span>';
  if (ctl === 'rule') title += ' <span class="gr-tag">游戏规则</span>';
  let sub = esc(p.desc);
  if (p.key === 'motd') sub += ' 支持中文与 § 色码。';
  if (ctl === 'rule') sub += `<span class="rule-wait"${running ? ' hidden' : ''}>（服务器启动后可切换）</span>`;
  if (p.key === 'white-list' && verGte(mc, '26.3')) sub += '<span class="prop-notice">注意：此版本起白名单默认开启</span>';
  const motd = p.key === 'motd';
  return riRow({
    titleHTML: title, sub, key: p.key,
    cls: `prop-row${motd ? ' wide' : ''}`,
    attrs: `data-search="${esc(`${p.label} ${p.key}`)}"`,
    right: motd ? '' : propControl(row, value, running),
    field: motd ? motdEditor(p, value) : '',
  });
}

// Inserts `code` at the remembered caret (the end when none), focuses the field, puts
// the caret after it and raises an input event for the preview and the save bar.
function insertMotdCode(input, code, caret) {
  const at = caret === null || caret === undefined ? input.value.length : Math.min(caret, input.value.length);
  const text = `§${code}`;
  input.value = input.value.slice(0, at) + text + input.value.slice(at);
  input.focus();
  input.setSelectionRange(at + text.length, at + text.length);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function wireMotdEditor(root) {
  const input = root.querySelector('.motd-in');
  if (!input) return;
  const preview = root.querySelector('.motd-preview');
  let caret = null;
  const remember = () => { caret = input.selectionStart; };
  input.addEventListener('blur', remember);
  input.addEventListener('input', () => renderMotd(preview, input.value));
  root.querySelector('.motd-palette').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-code]');
    if (!b) return;
    insertMotdCode(input, b.dataset.code, document.activeElement === input ? input.selectionStart : caret);
    remember();
  });
  renderMotd(preview, input.value);
}

// A game-rule switch acts on the running server at once and never touches the file.
// The switches follow the status the detail page keeps current, checked whenever the
// pointer or the focus comes to the form.
function wireRuleSwitches(root, inst, gen, runningAtDraw) {
  const sync = () => {
    const running = inst.status ? inst.status !== 'stopped' : runningAtDraw;
    for (const el of root.querySelectorAll('input[data-rule]')) if (!el.dataset.busy) el.disabled = !running;
    for (const el of root.querySelectorAll('.rule-wait')) el.hidden = running;
  };
  root.addEventListener('pointerover', sync);
  root.addEventListener('focusin', sync);
  root.addEventListener('change', async (e) => {
    const el = e.target.closest && e.target.closest('input[data-rule]');
    if (!el) return;
    const rule = el.dataset.rule;
    const on = el.checked;
    el.disabled = true;
    el.dataset.busy = '1';
    try {
      await api(`/api/instances/${encodeURIComponent(inst.name)}/command`, { method: 'POST', body: { cmd: `gamerule ${rule} ${on}` } });
      if (!stale(gen)) toast(`已应用游戏规则 ${rule} = ${on}`);
    } catch (err) {
      if (stale(gen)) return;
      toastErr(`无法应用游戏规则 ${rule}`, err);
      el.checked = !on;
    } finally {
      delete el.dataset.busy;
      el.disabled = false;
      sync();
    }
  });
}

function propValueOf(el) {
  return el.type === 'checkbox' ? (el.checked ? 'true' : 'false') : el.value;
}

async function renderCommonTab(body, inst, gen) {
  if (inst.kind === 'proxy') { body.innerHTML = `<p class="props-proxy hint">${esc(PROXY_PROPS_TEXT)}</p>`; return; }
  const r = await loadPropsFor(body, inst, gen);
  if (!r) return;
  const file = new Map();
  for (const kv of r.pairs) if (!file.has(kv.key)) file.set(kv.key, String(kv.value ?? ''));
  const mc = inst.mc || '';
  const running = r.running;
  const rows = propRowsFor(mc);
  const groups = PROPS_CATALOG.GROUPS.map((title, i) => ({ title, i, rows: rows.filter((x) => x.p.group === title) }))
    .filter((g) => g.rows.length);
  const valueOf = (p) => (file.has(p.key) ? file.get(p.key) : p.def);
  body.innerHTML = '<div class="props-common">' +
    `<div class="props-tools">${searchField('搜索设置项（中文名 / 键名，如 视距 / rcon）', 'props-search')}` +
    `<div class="props-chips" role="group" aria-label="分组">${groups.map((g) => `<button type="button" class="chip" data-goto="${g.i}">${esc(g.title)}</button>`).join('')}</div></div>` +
    (file.size ? '' : '<div class="warn-card props-fresh">服务器尚未首次启动：部分配置项需等首次启动后由服务端生成，当前已填的值会保留。</div>') +
    groups.map((g) => `<section class="prop-group" data-group="${g.i}"><h3 class="prop-group-title">${esc(g.title)}` +
      ` <span class="num hint">${g.rows.length}</span></h3>` +
      group(g.rows.map((row) => propRowHTML(row, valueOf(row.p), { mc, running }))) + '</section>').join('') +
    saveBar('保存设置', running ? '服务器运行中：保存后需重启生效；游戏规则立即生效。' : '') + '</div>';
  const root = body.querySelector('.props-common');
  const controls = () => [...root.querySelectorAll('[data-prop]')];
  const read = () => Object.fromEntries(controls().map((el) => [el.dataset.prop, propValueOf(el)]));
  let saved = read();

  wireSearch(root.querySelector('.props-search input'), (q) => {
    for (const sec of root.querySelectorAll('.prop-group')) {
      sec.hidden = filterBySearch(sec.querySelectorAll('.prop-row'), q) === 0;
    }
  });
  root.querySelector('.props-chips').addEventListener('click', (e) => {
    const b = e.target.closest('[data-goto]');
    const sec = b && root.querySelector(`.prop-group[data-group="${b.dataset.goto}"]`);
    if (sec) sec.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'start' });
  });
  wireMotdEditor(root);
  wireRuleSwitches(root, inst, gen, running);
  // Only what the user changed is sent: writing every shown default would, for one,
  // turn the game's own default whitelist off on versions that default it on.
  wireSaveBar(root, gen, read, async () => {
    const now = read();
    const pairs = [];
    for (const el of controls()) {
      const key = el.dataset.prop;
      const value = propValueOf(el);
      if (value === saved[key]) continue;
      if (value === '' && el.type !== 'checkbox' && !file.has(key)) continue;
      pairs.push({ key, value });
    }
    await savePropPairs(inst, pairs, inst.status ? inst.status !== 'stopped' : running);
    for (const { key, value } of pairs) file.set(key, value);
    saved = now;
  });
}
