// The new-server wizard (#/create/new): its step list, step bar, footer and summary.
// Every move between steps changes wiz.step and draws again through drawWizard.

// The noun of the mods step for a core: the mod cart's word, "模组" without it.
function wizModNoun(core) {
  return typeof THModCart === 'object' && THModCart && typeof THModCart.nounOf === 'function'
    ? THModCart.nounOf(core) : '模组';
}

// Vanilla keeps the build position (skipped) so that its indices match the others'.
function wizSteps(core) {
  if (core === 'vanilla') return ['选核心', '选版本', '选构建', '基本设置'];
  return ['选核心', '选版本', '选构建', `选${wizModNoun(core)}`, '基本设置'];
}

function wizSettingsStep(core) { return core === 'vanilla' ? 3 : 4; }

function drawWizard() {
  const s = wiz.step;
  if (s <= 0 || !wiz.core) { wiz.step = 0; return drawWizCore(); }
  if (s === 1) return drawWizVersion();
  if (s === 2) return drawWizBuild();
  if (s === 3 && wiz.core !== 'vanilla') return drawWizMods();
  return drawWizSettings();
}

function wizGo(step) {
  wiz.step = step;
  drawWizard();
}

// The step pills: done ones jump back, the current one is marked, the rest wait.
function wizStepBarHTML() {
  const steps = wizSteps(wiz.core);
  return `<ol class="steps" aria-label="步骤">${steps.map((name, i) => {
    const skipped = wiz.core === 'vanilla' && i === 2;
    const done = i < wiz.step && !skipped;
    const cur = i === wiz.step;
    const cls = `step-pill${cur ? ' cur' : ''}${done ? ' done' : ''}${skipped ? ' skip' : ''}`;
    const title = skipped ? '原版无需选构建' : done ? `回到「${name}」` : '';
    const line = i > 0 ? `<li class="step-line${i <= wiz.step ? ' done' : ''}" aria-hidden="true"></li>` : '';
    return `${line}<li><button class="${cls}" type="button" data-step="${i}"${done ? '' : ' tabindex="-1" aria-disabled="true"'}` +
      `${cur ? ' aria-current="step"' : ''}${title ? ` title="${esc(title)}"` : ''}><span class="sp-num">` +
      `${done ? icon('check') : i + 1}</span><span class="sp-name">${esc(name)}</span></button></li>`;
  }).join('')}</ol>`;
}

// A step's page: the head with the step count, the step bar and the body.
function wizardShell(body) {
  const total = wizSteps(wiz.core).length;
  return `<div class="wizard">${pageHead('新建服务器', '选好核心与版本后，Java 与服务端会自动下载并完成配置。', '', null,
    `第 ${wiz.step + 1} 步 / 共 ${total} 步`)}${wizStepBarHTML()}<div class="wiz-body">${body}</div></div>`;
}

// The footer bar shared with the import pages: back on the left, the summary in the
// middle, the given buttons (HTML) on the right; reading width unless `wide`.
function wizFoot(backId, backText, right, wide) {
  return `<div class="wizard-foot${wide ? ' wide' : ''}"><button class="btn" type="button" id="${esc(backId)}">` +
    `${icon('arrowLeft')}${esc(backText)}</button><span class="wf-sum" id="wf-sum"></span>` +
    `<div class="wf-right">${right || ''}</div></div>`;
}

// "已选：<b>core</b> · version · 构建 build", as far as the wizard got.
function wizSumHTML(w) {
  const parts = [];
  if (w.core) parts.push(`<b>${esc(coreName(w.core))}</b>`);
  if (w.step >= 1 && w.mc) parts.push(esc(w.mc));
  if (w.step >= 2 && w.build) parts.push(esc(`构建 ${w.build}`));
  return parts.length ? `已选：${parts.join(SEP)}` : '';
}

function paintWizSum() {
  const el = document.getElementById('wf-sum');
  if (el) el.innerHTML = wizSumHTML(wiz);
}

// Wires the done pills of the drawn step bar.
function bindWizPills(main) {
  for (const pill of main.querySelectorAll('.step-pill.done')) {
    pill.addEventListener('click', () => { if (!pill.disabled) wizGo(Number(pill.dataset.step)); });
  }
}

// Draws a step: shell, footer and the back button to `backTo` (a step, or the home).
// Returns {gen, main, next}.
function wizPage(body, { backText = '上一步', backTo, nextText = '下一步', nextDisabled = true, wide = false } = {}) {
  const gen = beginCreateView();
  const main = Main();
  const next = `<button class="btn primary" type="button" id="wiz-next"${nextDisabled ? ' disabled' : ''}>` +
    `${esc(nextText)}</button>`;
  main.innerHTML = wizardShell(body) + wizFoot('wiz-back', backText, next, wide);
  bindWizPills(main);
  paintWizSum();
  $('#wiz-back', main).addEventListener('click', () => {
    if (backTo === undefined) goCreateHome();
    else wizGo(backTo);
  });
  return { gen, main, next: $('#wiz-next', main) };
}
