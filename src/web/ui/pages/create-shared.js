// Parts the create home, the wizard and the import, handover and adoption pages share:
// limits, memory bounds, field errors, the storage place, the EULA box and uploads.
const JAVA_DOWNLOADABLE = [8, 11, 16, 17, 21, 25];
const EULA_URL = 'https://aka.ms/MinecraftEULA';
const GIB = 1024 ** 3;
const MODPACK_MAX_BYTES = 4 * GIB;
const THPACK_MAX_BYTES = 8 * GIB;

// /api/app, or the assumed 8192 MB total with 4096 MB free when it cannot be read.
async function createAppInfo() {
  try {
    const info = await api('/api/app');
    if (info && typeof info === 'object') return info;
  } catch (e) { /* the assumed figures below */ }
  return { ramMb: 8192, availRamMb: 4096 };
}

// The largest heap offered: the larger of 2048 and the total less 2048.
function memMaxOf(info) {
  const ram = Number(info && info.ramMb) || 0;
  return Math.max(2048, ram - 2048);
}

// "2.50" for a byte count: GiB with two decimals.
function gib2(bytes) { return (Number(bytes) / GIB).toFixed(2); }

// Why a chosen upload cannot go, or '' when it may: nothing chosen, or over the limit.
// `tooBig` builds the message from the size in GiB.
function uploadRefusal(file, max, none, tooBig) {
  if (!file) return none;
  if (Number(file.size) > max) return tooBig(gib2(file.size));
  return '';
}

// The modpack check of the import page.
function modpackRefusal(file) {
  return uploadRefusal(file, MODPACK_MAX_BYTES, '请先选择整合包文件（.mrpack 或 .zip）', (gb) =>
    `该整合包大小（${gb} GB）超过 4 GB 导入上限。若这是完整服务端压缩包而非标准整合包，请先解压至本地文件夹，` +
    '再通过「新建服务器 → 接管已有服务器」导入。');
}

// The handover pack check of the handover import page.
function thpackRefusal(file) {
  return uploadRefusal(file, THPACK_MAX_BYTES, '请先选择交接包文件（.thpack）', (gb) =>
    `该交接包大小（${gb} GB）超过 8 GB 导入上限。大体积服务器请直接将文件夹复制到本机，` +
    '再通过「新建服务器 → 接管已有服务器」导入。');
}

// The breadcrumbs of a mode page.
function createCrumbs(title) {
  return [{ label: '新建服务器', href: '#/create' }, { label: title }];
}

// One labelled field: `input` is HTML; an error line with id `<id>-err` follows it.
function cfField(id, label, input, { hint, cls } = {}) {
  return `<div class="field${cls ? ` ${cls}` : ''}" data-field="${esc(id)}"><label for="${esc(id)}">${esc(label)}</label>${input}` +
    `${hint ? `<div class="hint">${hint}</div>` : ''}<div class="field-err" id="${esc(id)}-err" role="alert"></div></div>`;
}

// Shows (or with '' clears) the message under a field and marks the field invalid.
function setFieldErr(el, msg) {
  if (!el) return;
  const box = el.closest('[data-field]');
  const line = box ? box.querySelector(':scope > .field-err') : null;
  if (line) line.innerHTML = msg ? `${icon('warn')}<span>${esc(msg)}</span>` : '';
  el.classList.toggle('invalid', !!msg);
  if (msg) el.setAttribute('aria-invalid', 'true');
  else el.removeAttribute('aria-invalid');
}

// Brings a failing field to the middle of the view and puts the focus in it.
function focusField(el) {
  if (!el) return;
  try { el.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'center' }); } catch (e) { /* old engines */ }
  el.focus({ preventScroll: true });
}

// A switch with its title and a note under it.
function cfSwitchHTML(id, title, note, on) {
  return `<label class="cf-switch"><span class="switch"><input type="checkbox" id="${id}"${on ? ' checked' : ''}><span></span></span>` +
    `<span class="cf-sw-text"><span class="cf-sw-title">${esc(title)}</span><span class="hint">${esc(note)}</span></span></label>`;
}

// The EULA box: a switch and the agreement link (opened outside the page).
function eulaBoxHTML(id, linkText, hint) {
  return `<div class="eula-box" data-field="${esc(id)}"><label class="eula-line"><span class="switch">` +
    `<input type="checkbox" id="${esc(id)}"><span></span></span><span>我已阅读并同意 </span></label>` +
    `<a href="${esc(EULA_URL)}" target="_blank" rel="noopener noreferrer">${esc(linkText)}</a>` +
    `${hint ? `<div class="hint">${esc(hint)}</div>` : ''}<div class="field-err" id="${esc(id)}-err" role="alert"></div></div>`;
}

// The EULA box's error: the message under it and the box marked invalid.
function setEulaErr(input, msg) {
  setFieldErr(input, msg);
  const box = input && input.closest('.eula-box');
  if (box) box.classList.toggle('invalid', !!msg);
}

// The servers' folder when the program did not say where it is.
function defaultRootText() { return `程序文件夹${sysWords().sep}servers`; }

// The folder the pages create in, as shown: the picked one, the server's, or the default.
function rootText(picked, info) {
  return picked || (info && info.serversRoot) || defaultRootText();
}

// Runs the folder picker; resolves to the picked path or '' (cancelled). Failures toast
// `failText` and resolve to ''.
async function pickFolder(failText, gen) {
  try {
    const r = await api('/api/pickdir', { method: 'POST' });
    const path = r && typeof r.path === 'string' ? r.path : '';
    if (stale(gen)) return '';
    if (path) toast(`已选择：${path}`);
    return path;
  } catch (e) {
    if (!stale(gen)) toastErr(failText, e);
    return '';
  }
}

// The storage place row: a read-only field and "浏览…". `st.root` holds the pick.
function storageFieldHTML(id, text, hint) {
  return cfField(id, '存放位置', `<div class="row cf-pick"><input type="text" id="${esc(id)}" readonly value="${esc(text)}">` +
    `<button class="btn" type="button" id="${esc(id)}-pick">${icon('folder')}浏览…</button></div>`, { hint });
}

function bindStorageField(main, id, st, info, gen, onPick) {
  const input = $(`#${id}`, main);
  if (!canPickFolder(info)) {
    // No picker window can reach the user: the folder is typed (emptied: the default).
    // The program checks a typed folder as it checks a picked one.
    $(`#${id}-pick`, main).hidden = true;
    input.readOnly = false;
    input.spellcheck = false;
    input.placeholder = `如 ${sysWords().folderExample}`;
    input.addEventListener('input', () => {
      st.root = input.value.trim();
      setFieldErr(input, st.root ? typedFolderProblem(st.root) : '');
      if (onPick) onPick();
    });
    return;
  }
  $(`#${id}-pick`, main).addEventListener('click', async () => {
    const path = await pickFolder('无法选择存放位置', gen);
    if (!path || stale(gen)) return;
    st.root = path;
    input.value = rootText(st.root, info);
    if (onPick) onPick();
  });
}

// Sends a multipart form itself (uploads do not go through `api`): the token in the
// header, the reply envelope read directly. Resolves to `data`; rejects with ApiError
// (the envelope's error, `fallback` when it has none) without the login mask.
async function uploadForm(path, form, fallback) {
  const res = await fetch(path, { method: 'POST', headers: { 'X-Token': TOKEN() }, body: form });
  let reply;
  try { reply = await res.json(); } catch (e) { reply = undefined; }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    throw new ApiError(res.status === 413 ? fallback : `服务异常 (HTTP ${res.status})`, { status: res.status });
  }
  if (reply.ok !== true) {
    const reason = typeof reply.error === 'string' && reply.error ? reply.error : fallback;
    throw new ApiError(reason, { status: res.status, hint: reply.hint });
  }
  return reply.data;
}

// The button's working state: disabled with a spinner and `text`, or back to `idle`.
function setBusy(btn, busy, text) {
  if (!btn) return;
  btn.disabled = !!busy;
  btn.innerHTML = busy ? `${icon('spinner', 'spin')}${esc(text)}` : esc(text);
}
