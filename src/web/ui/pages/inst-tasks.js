// The schedules tab of the detail page: the crash-restart switch and the daily schedules,
// edited as a working copy and saved together with the save bar.
const SCHED_HINT = '每天到这个时间执行一次（24 小时制，如 04:00、21:30）。';
const SCHED_QUICK_MIN = [5, 10, 30];

function schedRowHTML(s, i) {
  const name = schedTypeName(s.type);
  const args = String(s.args ?? '');
  const label = `移除 ${name} 每天 ${s.at}${args ? ` ${args}` : ''}`;
  return `<div class="sc-row"><span class="badge sc-type">${esc(name)}</span>` +
    `<span class="sc-at mono">${esc(`每天 ${s.at}`)}</span><span class="sc-args mono">${esc(args)}</span>` +
    `<button class="btn sm danger sc-del" type="button" data-i="${i}" aria-label="${esc(label)}">${icon('trash')}移除</button></div>`;
}

function tasksHTML(crash) {
  const opts = Object.keys(TYPE_NAMES).map((t) => `<option value="${t}">${esc(TYPE_NAMES[t])}</option>`).join('');
  return '<div class="sc-tab">' +
    group(riRow({
      ico: 'refresh', title: '崩溃自动重启',
      sub: esc('异常退出后，会隔 10 秒、30 秒、60 秒再启动。连续崩溃 3 次就不再自动启动，并给出提示。'),
      right: `<label class="switch"><input type="checkbox" class="sc-crash"${crash ? ' checked' : ''} aria-label="崩溃自动重启"><span></span></label>`,
    }), { ico: true }) +
    settingsHead('每日定时任务') + '<div class="card sc-list"></div>' +
    '<div class="sc-add"><select class="sc-kind" aria-label="任务类型">' + opts + '</select>' +
    '<input type="text" class="sc-time mono" value="04:00" inputmode="numeric" maxlength="5" placeholder="时:分" aria-label="时间（时:分）">' +
    '<input type="text" class="sc-cmd" placeholder="命令内容（仅定时命令需要），如 say 大家好" autocomplete="off" spellcheck="false" aria-label="命令内容">' +
    `<button class="btn sc-add-btn" type="button">${icon('plus')}添加</button></div>` +
    '<div class="sc-quick">' + SCHED_QUICK_MIN.map((m) => `<button class="btn sm ghost" type="button" data-min="${m}">${icon('clock')}${m} 分钟后</button>`).join('') + '</div>' +
    '<div class="field-err sc-err" role="alert"></div>' + `<p class="hint sc-hint">${esc(SCHED_HINT)}</p>` +
    saveBar('保存策略') + '</div>';
}

async function renderTasksTab(body, inst, gen) {
  const url = `/api/instances/${encodeURIComponent(inst.name)}/policies`;
  body.innerHTML = `<div class="sc-tab">${skeletonRows(3)}</div>`;
  let pol;
  try {
    pol = await api(url);
  } catch (e) {
    if (!stale(gen)) body.innerHTML = errBox('无法读取定时任务', e);
    return;
  }
  if (stale(gen)) return;
  pol = pol && typeof pol === 'object' ? pol : {};
  // The working copy; the save bar compares it with what was read or last saved.
  // Every entry carries its args (the server leaves empty ones out), so that a schedule
  // removed and added back unchanged compares equal.
  const work = (Array.isArray(pol.schedules) ? pol.schedules : []).map((s) => ({
    type: String(s?.type ?? ''), at: String(s?.at ?? ''), args: String(s?.args ?? ''),
  }));
  body.innerHTML = tasksHTML(pol.crashRestart === true);
  const root = $('.sc-tab', body);
  const listEl = $('.sc-list', root);
  const crash = $('.sc-crash', root);
  const kind = $('.sc-kind', root);
  const time = $('.sc-time', root);
  const cmd = $('.sc-cmd', root);
  const err = $('.sc-err', root);
  const hint = $('.sc-hint', root);
  const drawList = () => {
    listEl.innerHTML = work.length ? work.map(schedRowHTML).join('') : '<div class="sc-none">暂无定时任务</div>';
  };
  drawList();
  const repaint = wireSaveBar(root, gen,
    () => ({ crash: String(crash.checked), list: JSON.stringify(work) }),
    async () => {
      const schedules = work.map((s) => ({ ...s }));
      await api(url, { method: 'PUT', body: { crashRestart: crash.checked, schedules } });
      if (!stale(gen)) toast('策略已保存并即时生效');
    });

  const showErr = (text, field) => {
    err.textContent = text;
    field.focus();
  };
  const clearErr = () => {
    err.textContent = '';
    time.classList.remove('invalid');
    time.removeAttribute('aria-invalid');
  };
  const add = () => {
    const at = parseHM(time.value);
    if (!at) {
      time.classList.add('invalid');
      time.setAttribute('aria-invalid', 'true');
      showErr('时间写成 时:分，如 04:00 或 21:30（24 小时制）', time);
      return;
    }
    const args = cmd.value.trim();
    if (kind.value === 'command' && !args) {
      showErr('定时命令需要填写命令内容，如 say 大家好', cmd);
      return;
    }
    clearErr();
    time.value = at;
    work.push({ type: kind.value, at, args });
    cmd.value = '';
    drawList();
    repaint();
  };

  listEl.addEventListener('click', (e) => {
    const btn = e.target.closest('.sc-del');
    if (!btn || stale(gen)) return;
    work.splice(Number(btn.dataset.i), 1);
    drawList();
    repaint();
  });
  $('.sc-add-btn', root).addEventListener('click', add);
  for (const f of [time, cmd]) {
    f.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      add();
    });
  }
  time.addEventListener('blur', () => {
    const at = parseHM(time.value);
    if (at) time.value = at;
  });
  time.addEventListener('input', () => {
    hint.textContent = SCHED_HINT;
    clearErr();
  });
  cmd.addEventListener('input', () => { if (err.textContent) err.textContent = ''; });
  for (const b of root.querySelectorAll('.sc-quick [data-min]')) {
    b.addEventListener('click', () => {
      const { hm, day } = quickTime(new Date(), Number(b.dataset.min));
      time.value = hm;
      clearErr();
      hint.textContent = `已设为 ${hm}。${day} ${hm} 执行第一次，之后每天该时间执行（若只需执行一次，触发后移除即可）。点「添加」并保存后生效。`;
    });
  }
}
