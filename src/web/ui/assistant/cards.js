// Confirmation cards and tool rows. A card is drawn from a proposal record {id, op,
// title, level, args, plan, consent, expires, outcome, reason, by, error}; everything in
// it is text. Repaints keep what the user did in the old element (see asstKeep).

const ASST_DECIDING = new Set();  // proposal ids with a decision on its way

function asstPlan(plan) {
  if (!plan || typeof plan !== 'object') return '';
  let h = plan.summary ? `<div class="as-sum">${esc(plan.summary)}</div>` : '';
  if (Array.isArray(plan.changes) && plan.changes.length) {
    h += '<ul class="as-changes">' + plan.changes.map((c) => `<li>${esc(c && c.what)}：` +
      `<s>${esc(c && c.before)}</s> → <span>${esc(c && c.after)}</span></li>`).join('') + '</ul>';
  }
  if (plan.warning) h += `<div class="as-warnline">${icon('warn')}<span>${esc(plan.warning)}</span></div>`;
  if (plan.diff) {
    h += '<pre class="as-diff">' + String(plan.diff).split('\n').map((l) => {
      const cls = l.startsWith('+ ') ? 'add' : l.startsWith('- ') ? 'del' : l.startsWith('@@') ? 'hunk' : '';
      return `<span${cls ? ` class="${cls}"` : ''}>${esc(l)}</span>`;
    }).join('\n') + '</pre>';
  }
  return h;
}

// The outcome label of a decided card: its tool status, else its outcome.
function asstOutcome(p, status) {
  let st = status && status !== 'pending' ? status : p.outcome;
  if (st === 'done') st = 'confirmed';
  const [ico, label] = asstStatus(st);
  const why = [];
  if (p.by) why.push(`处理人：${p.by}`);
  if (p.reason) why.push(`理由：${p.reason}`);
  if (p.error) why.push(p.error);
  const cls = st === 'confirmed' ? 'ok' : st === 'failed' || st === 'invalid' ? 'bad' : '';
  return `<div class="as-outcome ${cls}">${icon(ico)}<span>${esc(label)}${why.length ? `（${esc(why.join('；'))}）` : ''}</span></div>`;
}

// HTML of one card. `status` is the tool status ("pending" while open); `head` is extra
// HTML above the card (external cards: actor and time).
function asstCard(p, status, { ext = false } = {}) {
  const danger = p.level === 'D';
  const pending = status === 'pending' && !p.outcome;
  const title = p.title || p.op || '';
  const id = esc(p.id);
  let h = `<div class="as-card${danger ? ' danger' : ''}${pending ? ' open' : ''}" data-pid="${id}"${ext ? ' data-ext="1"' : ''}>` +
    `<div class="as-card-h">${icon(danger ? 'warn' : 'bolt')}<span class="as-card-t">${esc(title)}</span>` +
    `<span class="tag${danger ? ' danger' : ''}">${danger ? '危险操作' : '写操作'}</span>` +
    (pending ? `<span class="as-cd" data-exp="${esc(p.expires)}">${esc(asstCountdown(p.expires))}</span>` : '') + '</div>' +
    `<div class="as-card-b">${asstPlan(p.plan)}` +
    `<details class="as-params" data-keep="params"><summary>具体参数</summary><div class="as-args">` +
    `${asstArgs(p.args) || '<span class="dim">没有参数</span>'}</div></details></div>`;
  if (pending) {
    const busy = ASST_DECIDING.has(p.id);
    const dis = busy ? ' disabled' : '';
    const consent = p.consent && typeof p.consent === 'object' ? p.consent : null;
    if (consent) {
      const url = safeURL(consent.url || '');
      h += `<label class="as-check"><input type="checkbox" data-keep="consent" data-need="1"${dis}><span>${esc(consent.text)}</span></label>` +
        (url && /^https?:/i.test(String(consent.url)) ? ` <a class="as-terms" href="${esc(url)}" target="_blank" rel="noopener noreferrer">条款原文</a>` : '');
    }
    if (danger) {
      h += `<label class="as-check danger"><input type="checkbox" data-keep="ack" data-need="1"${dis}><span>我看过上面的改动，确认执行这个危险操作</span></label>`;
    }
    h += `<div class="as-reason" data-keep="reasonrow" hidden><input type="text" maxlength="300" data-keep="reason"` +
      ` placeholder="告诉 AI 为什么不行（可以不填）" aria-label="拒绝「${esc(title)}」的理由"${dis}>` +
      `<button class="btn sm" type="button" data-act="reject" aria-label="拒绝：${esc(title)}"${dis}>拒绝</button></div>` +
      `<div class="as-card-a"><button class="btn sm ghost" type="button" data-act="reason" aria-label="拒绝…：${esc(title)}"${dis}>拒绝…</button>` +
      `<button class="btn sm ${danger ? 'danger solid' : 'primary'}" type="button" data-act="confirm" aria-label="确认：${esc(title)}" disabled>` +
      `${busy ? '执行中…' : danger ? '确认执行' : '确认'}</button></div>`;
  } else {
    h += asstOutcome(p, status);
  }
  return h + '</div>';
}

// Enables the confirm button of each open card once every box is ticked.
function asstCardPaint(root) {
  const cards = [...root.querySelectorAll('.as-card.open')];
  if (root.matches && root.matches('.as-card.open')) cards.push(root);
  for (const card of cards) {
    const btn = card.querySelector('[data-act="confirm"]');
    if (!btn) continue;
    const boxes = [...card.querySelectorAll('input[data-need]')];
    btn.disabled = ASST_DECIDING.has(card.dataset.pid) || boxes.some((b) => !b.checked);
  }
}

// What the user did inside `el`: open parts, ticked boxes, typed texts, shown rows, focus.
function asstKeepRead(el) {
  const out = new Map();
  for (const n of el.querySelectorAll('[data-keep]')) {
    const scope = n.closest('[data-pid],[data-tid]');
    const key = `${scope ? scope.dataset.pid || scope.dataset.tid : ''}/${n.dataset.keep}`;
    const rec = {};
    if (n.tagName === 'DETAILS') rec.open = n.open;
    else if (n.type === 'checkbox') rec.checked = n.checked;
    else if (n.tagName === 'INPUT' || n.tagName === 'TEXTAREA') rec.value = n.value;
    else rec.hidden = n.hidden;
    if (n === document.activeElement) rec.focus = true;
    out.set(key, rec);
  }
  return out;
}

function asstKeepApply(el, kept) {
  for (const n of el.querySelectorAll('[data-keep]')) {
    const scope = n.closest('[data-pid],[data-tid]');
    const rec = kept.get(`${scope ? scope.dataset.pid || scope.dataset.tid : ''}/${n.dataset.keep}`);
    if (!rec) continue;
    if ('open' in rec) n.open = rec.open;
    if ('checked' in rec) n.checked = rec.checked;
    if ('value' in rec) n.value = rec.value;
    if ('hidden' in rec) n.hidden = rec.hidden;
    if (rec.focus) n.focus({ preventScroll: true });
  }
  asstCardPaint(el);
}

// Replaces `old` by `fresh`, keeping the user's state.
function asstSwap(old, fresh) {
  const kept = asstKeepRead(old);
  old.replaceWith(fresh);
  asstKeepApply(fresh, kept);
}

// Confirms or rejects the card's proposal. External cards report and leave the MCP
// list at once; assistant cards wait for the event stream.
async function asstDecide(card, confirm) {
  const id = card.dataset.pid;
  const ext = card.dataset.ext === '1';
  const body = confirm
    ? { ack: !!(card.querySelector('input[data-keep="ack"]') || {}).checked, consent: !!(card.querySelector('input[data-keep="consent"]') || {}).checked }
    : { reason: ((card.querySelector('input[data-keep="reason"]') || {}).value || '').trim() };
  const btns = [...card.querySelectorAll('button, input')];
  const cbtn = card.querySelector('[data-act="confirm"]');
  const label = cbtn ? cbtn.textContent : '';
  ASST_DECIDING.add(id);
  for (const b of btns) b.disabled = true;
  if (cbtn && confirm) cbtn.textContent = '执行中…';
  try {
    await api(`/api/ops/proposals/${encodeURIComponent(id)}/${confirm ? 'confirm' : 'reject'}`, { method: 'POST', body });
    if (ext) {
      ASST_DECIDING.delete(id);
      toast(confirm ? '已确认，已经执行。外部 AI 查得到结果。' : '已拒绝，外部 AI 查得到你的理由');
      if (window.THMcp && typeof THMcp.drop === 'function') THMcp.drop(id);
    }
  } catch (e) {
    ASST_DECIDING.delete(id);
    toastErr(confirm ? '无法执行这项操作' : '无法拒绝这项操作', e);
    for (const b of btns) b.disabled = false;
    if (cbtn) cbtn.textContent = label === '执行中…' ? (card.classList.contains('danger') ? '确认执行' : '确认') : label;
    asstCardPaint(card);
  }
}

// One listener set for every card under `root`.
function asstWireCards(root) {
  root.addEventListener('change', (e) => {
    if (e.target.matches && e.target.matches('.as-card input[type="checkbox"]')) asstCardPaint(e.target.closest('.as-card'));
  });
  root.addEventListener('click', (e) => {
    const btn = e.target.closest && e.target.closest('.as-card [data-act]');
    if (!btn || btn.disabled) return;
    const card = btn.closest('.as-card');
    const row = card.querySelector('.as-reason');
    if (btn.dataset.act === 'reason') {
      row.hidden = !row.hidden;
      if (!row.hidden) row.querySelector('input').focus();
    } else if (btn.dataset.act === 'confirm') {
      asstDecide(card, true);
    } else if (btn.dataset.act === 'reject') {
      asstDecide(card, false);
    }
  });
  root.addEventListener('keydown', (e) => {
    if (!(e.target.matches && e.target.matches('.as-reason input'))) return;
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); asstDecide(e.target.closest('.as-card'), false); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); e.target.closest('.as-reason').hidden = true; }
  });
}

// Every countdown under `root`, once a second.
function asstTick(root) {
  for (const el of root.querySelectorAll('.as-cd[data-exp]')) el.textContent = asstCountdown(el.dataset.exp);
}
