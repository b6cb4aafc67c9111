// The companion tab's dialogs (companion.js): the checks of what is typed, the form
// dialog they run in, the no-dig zone dialog and its deletion, spawning a companion and
// removing one.

// ---- Checks of what is typed ----

// The refusal of a companion name, or ''.
function cpNameProblem(name) {
  const n = [...cpStr(name)].length;
  if (n < 1 || n > 16) return '名字要 1–16 个字';
  if (/[\s@＠/／、:：,，<>"\\§\u0000-\u001f\u007f-\u009f]/u.test(name)) {
    return `伙伴的名字「${name}」里有不能用的字符（空格、@、/、、、冒号、逗号、< > " \\ §）：玩家要在聊天里用「@名字」叫它`;
  }
  return '';
}
const cpOwnerOK = (s) => /^[A-Za-z0-9_.]{1,20}$/.test(s);
const cpZoneNameOK = (s) => /^[A-Za-z0-9_-]{1,32}$/.test(s);
const cpDimOK = (s) => s.length <= 100 && /^[a-z0-9_.-]+:[a-z0-9_.\/-]+$/.test(s);
const cpMobOK = (s) => s.length <= 100 && /^(?:[a-z0-9_.-]+:)?[a-z0-9_.\/-]+$/.test(s);

// A coordinate as typed: {value} or {err}.
function cpCoord(axis, text) {
  const t = cpStr(text).trim();
  if (!/^[+-]?\d+$/.test(t)) return { err: '坐标要是整数' };
  const n = Number(t);
  if (axis === 'y' && (n < -2048 || n > 2048)) return { err: 'y 要在 -2048 到 2048 之间' };
  if (axis !== 'y' && Math.abs(n) > 30000000) return { err: 'x、z 要在 ±30000000 以内' };
  return { value: n };
}

// Mob ids as typed, split at commas and white space; {ids} or {err} for the first bad one.
function cpDenyList(text) {
  const ids = cpStr(text).split(/[,，\s]+/u).filter((x) => x !== '');
  const bad = ids.find((id) => !cpMobOK(id));
  if (bad !== undefined) return { err: `「${bad}」不是生物 ID（小写字母、数字和 _ . - / :，如 minecraft:villager）` };
  return { ids };
}

// A form dialog: `rows` are [label, field HTML, id of the row or '']; `check(dialog)` gives
// {id, err} for the first refusal (shown under the fields, its field focused) or null;
// `submit(dialog)` runs once the checks pass and resolves true when the dialog may close.
function cpFormDialog({ title, okText, text, rows, check, submit, cls = '' }) {
  const body = rows.map(([label, html, rowId]) => `<div class="cp-frow"${rowId ? ` id="${rowId}"` : ''}><span class="cp-flabel">${esc(label)}</span>` +
    `<div class="cp-fval">${html}</div></div>`).join('');
  const m = openModal(`<div class="m-title">${esc(title)}</div><div class="m-body"><p>${esc(text)}</p>` +
    `<div class="cp-form">${body}</div><div class="field-err" role="alert" data-form-err></div></div>` +
    `<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>` +
    `<button class="btn primary" type="button" data-act="ok">${esc(okText)}</button></div>`, { cls: `cp-dialog ${cls}` });
  const d = m.dialog;
  const errLine = d.querySelector('[data-form-err]');
  let busy = false;
  const ok = async () => {
    if (busy) return;
    for (const el of d.querySelectorAll('.invalid')) el.classList.remove('invalid');
    const bad = check(d);
    errLine.textContent = bad ? bad.err : '';
    if (bad) {
      const f = d.querySelector(`#${bad.id}`);
      if (f) { f.classList.add('invalid'); f.focus(); }
      return;
    }
    busy = true;
    try {
      if (await submit(d)) m.close();
    } finally {
      busy = false;
    }
  };
  d.querySelector('[data-act="cancel"]').addEventListener('click', m.close);
  d.querySelector('[data-act="ok"]').addEventListener('click', ok);
  d.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.target.tagName !== 'INPUT') return;
    e.preventDefault();
    ok();
  });
  const first = d.querySelector('input, select');
  if (first) first.focus();
  return m;
}

const cpInput = (id, { max, placeholder = '', value = '', list = '', type = 'text' } = {}) =>
  `<input type="${type}" id="${id}"${max ? ` maxlength="${max}"` : ''} spellcheck="false" autocomplete="off"` +
  ` placeholder="${esc(placeholder)}" value="${esc(value)}"${list ? ` list="${list}"` : ''}>`;

// The zone dialog: a new zone, or zone number `at` of the list.
function cpZoneDialog(s, at) {
  const zones = cpList(s.v.settings && s.v.settings.zones);
  const z = at === null ? null : zones[at];
  const known = z && CP_DIMS.some(([d]) => d === z.dim);
  const dim = z ? (known ? z.dim : 'other') : 'minecraft:overworld';
  const opts = CP_DIMS.map(([d, n]) => [d, `${n}（${d}）`]).concat([['other', '其他（模组的维度）']])
    .map(([d, n]) => `<option value="${esc(d)}"${d === dim ? ' selected' : ''}>${esc(n)}</option>`).join('');
  const corner = (k, c) => '<div class="cp-xyz">' + ['x', 'y', 'z'].map((a, i) =>
    `<input type="text" inputmode="numeric" id="cpz-${k}${a}" aria-label="${esc(`角 ${k} 的 ${a}`)}" placeholder="${a}"` +
    ` value="${esc(c ? cpStr(cpList(c)[i]) : '')}">`).join('') + '</div>';
  const m = cpFormDialog({
    title: z ? `编辑禁挖区域「${cpStr(z.name)}」` : '添加禁挖区域', okText: '保存',
    text: '两个角的方块坐标，包含两端，比如家的东北角和西南角。y 不确定的话，填 -64 到 320，就把上下都圈进去了。',
    rows: [
      ['名字', cpInput('cpz-name', { max: 32, placeholder: '如 base、farm', value: z ? z.name : '' })],
      ['维度', `<select id="cpz-dim" aria-label="维度">${opts}</select>`],
      ['维度 ID', cpInput('cpz-dimid', { max: 100, placeholder: '如 twilightforest:twilight_forest', value: z && !known ? z.dim : '' }), 'cpz-dimrow'],
      ['角 1', corner(1, z && z.min)],
      ['角 2', corner(2, z && z.max)],
    ],
    check: (d) => {
      const name = d.querySelector('#cpz-name').value.trim();
      if (!cpZoneNameOK(name)) return { id: 'cpz-name', err: '名字只能是 1–32 个字母、数字、_、-' };
      if (zones.some((o, i) => i !== at && cpStr(o.name).toLowerCase() === name.toLowerCase())) {
        return { id: 'cpz-name', err: `已经有一个叫「${name}」的区域` };
      }
      if (d.querySelector('#cpz-dim').value === 'other' && !cpDimOK(d.querySelector('#cpz-dimid').value.trim())) {
        return { id: 'cpz-dimid', err: '维度要写完整的 ID，比如 minecraft:overworld' };
      }
      for (const k of [1, 2]) {
        for (const a of ['x', 'y', 'z']) {
          const c = cpCoord(a, d.querySelector(`#cpz-${k}${a}`).value);
          if (c.err) return { id: `cpz-${k}${a}`, err: `角 ${k} 的 ${a}：${c.err}` };
        }
      }
      return null;
    },
    submit: async (d) => {
      const val = (id) => Number(d.querySelector(`#${id}`).value.trim());
      const name = d.querySelector('#cpz-name').value.trim();
      const sel = d.querySelector('#cpz-dim').value;
      const zone = {
        name, dim: sel === 'other' ? d.querySelector('#cpz-dimid').value.trim() : sel,
        min: ['x', 'y', 'z'].map((a) => val(`cpz-1${a}`)), max: ['x', 'y', 'z'].map((a) => val(`cpz-2${a}`)),
      };
      try {
        await cpSet(s, { zones: zones.filter((_, i) => i !== at).concat([zone]) });
      } catch (e) {
        if (!stale(s.gen)) toastErr('无法保存禁挖区域', e);
        return false;
      }
      toast(z ? `已保存区域「${name}」` : `已添加禁挖区域「${name}」`);
      return true;
    },
  });
  const sel = m.dialog.querySelector('#cpz-dim');
  const row = m.dialog.querySelector('#cpz-dimrow');
  const paint = () => { row.hidden = sel.value !== 'other'; };
  sel.addEventListener('change', paint);
  paint();
}

async function cpZoneDelete(s, at) {
  const zones = cpList(s.v.settings && s.v.settings.zones);
  const z = zones[at];
  if (!z) return;
  const name = cpStr(z.name);
  const ok = await confirmModal({ title: `删除禁挖区域「${name}」？`, body: esc('删掉以后伙伴就可以拆、放这片区域里的方块了。'),
    okText: '删除', danger: true, icon: 'pickaxe' });
  if (!ok || stale(s.gen)) return;
  try {
    await cpSet(s, { zones: zones.filter((_, i) => i !== at) });
  } catch (e) {
    if (!stale(s.gen)) toastErr('无法保存禁挖区域', e);
    return;
  }
  toast(`已删除区域「${name}」`);
}

function cpSpawnDialog(s) {
  const online = cpList(s.v.online).map(cpStr);
  const comps = cpList(s.v.companions);
  const near = [['', '主人旁边']].concat(online.map((p) => [p, `${p} 旁边`]))
    .map(([val, label]) => `<option value="${esc(val)}">${esc(label)}</option>`).join('');
  cpFormDialog({
    title: '刷出伙伴', okText: '刷出', cls: 'cp-spawn-dialog',
    text: '伙伴会出生在主人旁边（主人不在线就在世界出生点），也可以指定出生在某个在线玩家旁边。',
    rows: [
      ['名字', cpInput('cps-name', { max: 16, placeholder: '如 小方' })],
      ['主人', cpInput('cps-owner', { max: 20, placeholder: '游戏名，可以不填', value: online.length === 1 ? online[0] : '', list: 'cps-online' }) +
        `<datalist id="cps-online">${online.map((p) => `<option value="${esc(p)}"></option>`).join('')}</datalist>`],
      ['出生在', `<select id="cps-near" aria-label="出生在">${near}</select>`],
    ],
    check: (d) => {
      const name = d.querySelector('#cps-name').value.trim();
      const bad = cpNameProblem(name);
      if (bad) return { id: 'cps-name', err: bad };
      if (comps.some((c) => cpStr(c.name).toLowerCase() === name.toLowerCase())) return { id: 'cps-name', err: `已经有一个叫「${name}」的伙伴` };
      const owner = d.querySelector('#cps-owner').value.trim();
      if (owner && !cpOwnerOK(owner)) return { id: 'cps-owner', err: '主人的游戏名只能是 1–20 个字母、数字、_、.' };
      return null;
    },
    submit: async (d) => {
      const name = d.querySelector('#cps-name').value.trim();
      const body = { name, owner: d.querySelector('#cps-owner').value.trim(), near: d.querySelector('#cps-near').value };
      try {
        await cpPost(s, 'spawn', body);
      } catch (e) {
        if (!stale(s.gen)) toastErr('无法刷出伙伴', e);
        return false;
      }
      toast(`刷出了伙伴「${name}」：玩家在聊天里说「@${name} 跟着我」试试`);
      return true;
    },
  });
}

async function cpRemove(s, id) {
  const c = cpList(s.v.companions).find((x) => cpStr(x.id) === id);
  const name = cpStr(c ? c.name : id);
  const ok = await confirmModal({ title: `移除伙伴「${name}」？`, okText: '移除', danger: true, icon: 'robot',
    body: esc('伙伴会从世界里消失。默认背包里的东西一起消失；想留下来，勾上下面这项。'),
    extra: '<label class="cp-drop row"><span class="grow">背包里的东西掉在原地</span><span class="switch">' +
      '<input type="checkbox" data-k="drop" aria-label="背包里的东西掉在原地"><span></span></span></label>' });
  if (!ok || stale(s.gen)) return;
  try {
    await cpPost(s, 'despawn', { companion: Number(id), drop: !!ok.drop });
  } catch (e) {
    if (!stale(s.gen)) toastErr(`无法移除伙伴「${name}」`, e);
    return;
  }
  toast(`已移除伙伴「${name}」`);
}
