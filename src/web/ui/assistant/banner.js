// The error banner above a server's console: the local diagnosis rules, read again when
// the console shows a line that may matter, and "让 AI 分析" when the assistant may be used.

const ASST_TRIGGER = /^\[Tarnhold\] (?:启动:|服务器进程已退出|检测到服务器异常退出|服务器已正常关闭)|ERROR|FATAL|SEVERE|Exception|FAILED TO BIND|Address already in use|EULA|OutOfMemoryError|Could not reserve|insufficient memory|UnsupportedClassVersionError|Unrecognized VM option|single server tick|failed to connect|incompatible voice chat/;
const ASST_DEBOUNCE_MS = 900;
const ASST_BANNER = { slot: null, inst: '', gen: -1, timer: 0, seq: 0 };

function asstBanner(slot, inst, gen) {
  clearTimeout(ASST_BANNER.timer);
  Object.assign(ASST_BANNER, { slot, inst, gen, timer: 0 });
  asstDiagnose();
}

function asstBannerLive(inst) {
  const b = ASST_BANNER;
  return b.slot && b.slot.isConnected && b.inst === inst && !stale(b.gen);
}

function asstConsoleLine(inst, line) {
  if (!asstBannerLive(inst)) return;
  const text = String(line ?? '');
  if (text.startsWith('[Tarnhold] 启动:')) {
    ASST_BANNER.seq++;
    ASST_BANNER.slot.replaceChildren();
  }
  if (!ASST_TRIGGER.test(text)) return;
  clearTimeout(ASST_BANNER.timer);
  ASST_BANNER.timer = setTimeout(asstDiagnose, ASST_DEBOUNCE_MS);
}

function asstSignature(r) {
  const rules = (Array.isArray(r.findings) ? r.findings : []).map((f) => f.rule).join(',');
  return `${rules}|${r.exit || ''}|${Number(r.lines) || 0}`;
}

function asstDismissKey(inst) { return `th_diag_x_${inst}`; }

async function asstDiagnose() {
  const b = ASST_BANNER;
  const { slot, inst, gen } = b;
  const seq = ++b.seq;
  if (!asstBannerLive(inst)) return;
  let r;
  try { r = await api(`/api/instances/${encodeURIComponent(inst)}/diag`); } catch (e) { return; }
  if (!ASST.st) await asstReadStatus();
  if (stale(gen) || seq !== b.seq || !slot.isConnected || b.slot !== slot) return;
  const open = !!(slot.querySelector('details.as-bn-more') || {}).open;
  const findings = r && Array.isArray(r.findings) ? r.findings : [];
  if (!r || (!findings.length && !r.crashed)) { slot.replaceChildren(); return; }
  const sig = asstSignature(r);
  let dismissed = '';
  try { dismissed = sessionStorage.getItem(asstDismissKey(inst)) || ''; } catch (e) { dismissed = ''; }
  if (sig === dismissed) { slot.replaceChildren(); return; }
  slot.innerHTML = asstBannerHTML(r);
  const more = slot.querySelector('details.as-bn-more');
  if (more) more.open = open;
  const ai = slot.querySelector('[data-act="ai"]');
  if (ai) ai.addEventListener('click', () => asstAnalyze(inst, ai));
  slot.querySelector('[data-act="dismiss"]').addEventListener('click', () => {
    try { sessionStorage.setItem(asstDismissKey(inst), sig); } catch (e) { /* storage off */ }
    slot.replaceChildren();
  });
}

function asstFindingHTML(f) {
  const list = (k) => (Array.isArray(f[k]) ? f[k] : []);
  return `<div class="as-fd"><div class="as-fd-t"><b>${esc(f.title)}</b>${f.severity === 'warn' ? '<span class="tag warn">提醒</span>' : ''}</div>` +
    (f.summary ? `<div>${esc(f.summary)}</div>` : '') +
    list('details').map((d) => `<div class="dim">${esc(d)}</div>`).join('') +
    (list('fixes').length ? `<div class="as-fd-fix">怎么修</div><ol>${list('fixes').map((x) => `<li>${esc(x)}</li>`).join('')}</ol>` : '') +
    (list('evidence').length ? `<pre class="as-fd-ev">${list('evidence').map(esc).join('\n')}</pre>` : '') + '</div>';
}

function asstBannerHTML(r) {
  const findings = Array.isArray(r.findings) ? r.findings : [];
  const bad = r.crashed || findings.some((f) => f.severity === 'error');
  const first = findings[0];
  const title = first ? first.title : '服务器异常退出';
  const sum = first ? first.summary : r.exit || '没有认出原因，可以看看上面的日志。';
  const allowed = ASST.st && ASST.st.allowed;
  return `<div class="as-banner ${bad ? 'err' : 'warn'}" role="status"><div class="as-bn-h">${icon('warn')}` +
    `<div class="as-bn-t"><b>${esc(title)}</b>${sum ? `<span>${esc(sum)}</span>` : ''}</div>` +
    (allowed ? `<button class="btn sm primary" type="button" data-act="ai">${icon('sparkle')}让 AI 分析</button>` : '') +
    `<button class="btn ghost icon-only" type="button" data-act="dismiss" title="不再提示这一次的问题" aria-label="不再提示这一次的问题">${icon('x')}</button></div>` +
    (findings.length ? `<details class="as-bn-more"><summary>${findings.length > 1 ? `一共认出 ${findings.length} 个问题 · ` : ''}看详情和怎么修</summary>` +
      findings.map(asstFindingHTML).join('') +
      '<div class="as-bn-foot dim">以上是 Tarnhold 本地规则的分析，没有联网。</div></details>' : '') + '</div>';
}
