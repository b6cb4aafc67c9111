// The unsaved-changes guard of the current view and the save bars that feed it.

// Adds `fn` (returns a count) to the view's counter; ignored for a stale generation.
function addDirtySource(gen, fn) {
  if (stale(gen)) return;
  const prev = dirtyCheck;
  dirtyCheck = () => (prev ? prev() : 0) + (Number(fn()) || 0);
}

// One field with its own save button. `save(value)` may throw an error marked
// `silent` when the caller already showed it beside the field, and may resolve to the
// text the field holds from then on (a value the save normalised). Returns `settle(text)`,
// which puts a text saved elsewhere into the field as its saved value.
function bindSaveInput(input, btn, save, gen) {
  let saved = input.value;
  let busy = false;
  const paint = () => { btn.disabled = busy || input.value === saved; };
  const run = async () => {
    if (busy || input.value === saved) return;
    const value = input.value;
    busy = true;
    paint();
    try {
      const stored = await save(value);
      saved = typeof stored === 'string' ? stored : value;
      if (saved !== value && input.value === value) input.value = saved;
    } catch (e) {
      if (!(e && e.silent)) toastErr('保存失败', e);
    } finally {
      busy = false;
      paint();
    }
  };
  input.addEventListener('input', paint);
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    run();
  });
  btn.addEventListener('click', run);
  addDirtySource(gen, () => (input.isConnected && input.value !== saved ? 1 : 0));
  paint();
  return (text) => {
    saved = text;
    input.value = text;
    paint();
  };
}

// Shows `text` on the line #<id>-err under field #<id> in `root` (none for ''), and returns
// an error marked `silent` for bindSaveInput to skip its toast.
function fieldRefusal(root, id, text) {
  const line = root.querySelector(`#${id}-err`);
  if (line) line.textContent = text;
  const input = root.querySelector(`#${id}`);
  if (input) input.classList.toggle('invalid', !!text);
  const e = new Error(text);
  e.silent = true;
  return e;
}

// HTML of a save bar that sticks to the bottom of the view while there is something to
// save; `note` is plain text. A phone's line cannot hold the note beside the state and the
// buttons: there it stands above the bar instead, in the form (CSS shows one of the two).
function saveBar(saveText, note) {
  return (note ? `<p class="sb-aside hint">${esc(note)}</p>` : '') +
    '<div class="save-bar" role="region" aria-label="保存">' +
    '<span class="dot" aria-hidden="true"></span><span class="sb-state" aria-live="polite">所有修改已保存</span>' +
    (note ? `<span class="sb-note">${esc(note)}</span>` : '') + '<span class="sb-acts">' +
    '<button class="btn ghost sb-discard" type="button" hidden>放弃修改</button>' +
    `<button class="btn primary sb-save" type="button" disabled>${icon('save')}${esc(saveText)}</button></span></div>`;
}

// Number of keys whose texts differ between two readings (a missing key counts as '').
function countChanges(a, b) {
  let n = 0;
  for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (String(a[k] ?? '') !== String(b[k] ?? '')) n++;
  }
  return n;
}

// Wires the save bar inside `root` to a form: `read()` gives key → text, `save()` stores
// it (returning false when the user cancelled a question inside it). Returns the repaint.
function wireSaveBar(root, gen, read, save) {
  const bar = root.querySelector('.save-bar');
  const state = bar.querySelector('.sb-state');
  const discard = bar.querySelector('.sb-discard');
  const saveBtn = bar.querySelector('.sb-save');
  let base = read();
  let busy = false;
  const count = () => countChanges(base, read());
  const repaint = () => {
    if (!bar.isConnected) return;
    const n = count();
    bar.classList.toggle('dirty', n > 0);
    state.textContent = n ? `${n} 项修改未保存` : '所有修改已保存';
    saveBtn.disabled = busy || n === 0;
    const appearing = discard.hidden && n > 0;
    discard.hidden = n === 0;
    if (!appearing) return;
    playClass(discard, 'swap-in');
    // A bar cannot stick above the top of its form: changed where the form has only just
    // come into view, it would stay under the bottom of the view with its button.
    bar.scrollIntoView({ block: 'nearest', behavior: 'instant' });
  };
  root.addEventListener('input', repaint);
  root.addEventListener('change', repaint);
  discard.addEventListener('click', () => { dirtyCheck = null; navigate(); });
  saveBtn.addEventListener('click', async () => {
    busy = true;
    saveBtn.disabled = true;
    try {
      const r = await save();
      if (r !== false && bar.isConnected) base = read();
    } catch (e) {
      toastErr('保存失败', e);
    } finally {
      busy = false;
      repaint();
    }
  });
  addDirtySource(gen, () => (bar.isConnected ? count() : 0));
  repaint();
  return repaint;
}

// Reloading or closing the tab with unsaved changes asks the browser's own question.
window.addEventListener('beforeunload', (e) => {
  if (dirtyCheck && dirtyCheck() > 0) {
    e.preventDefault();
    e.returnValue = '';
  }
});
