// Creating the server from the wizard: the request, then either the task page at once
// or, with a draft cart, waiting for the server and installing what the user saw.
const WIZ_FOLLOW_MS = 1500;

function toTaskPage(id) { location.hash = `#/task/${encodeURIComponent(id)}`; }

// Whether the draft cart holds anything: projects (`count`) or local files (`local`).
function draftHasItems(cart) {
  if (!cart || typeof cart !== 'object') return false;
  const local = cart.local;
  const nLocal = Array.isArray(local) ? local.length : Number(local) || 0;
  return Number(cart.count) > 0 || nLocal > 0;
}

// The cart the user saw on the mods step; empty lists when it was never drawn.
function draftSeenLists() {
  const cart = wizCart();
  const seen = cart && typeof cart.draftSeen === 'function' ? cart.draftSeen() : null;
  const list = (v) => (Array.isArray(v) ? v : []);
  return { expect: list(seen && seen.expect), expectLocal: list(seen && seen.expectLocal) };
}

async function wizCreate(gen, main, btn, body) {
  btn.disabled = true;
  let r;
  try {
    r = await api('/api/instances', { method: 'POST', body });
  } catch (e) {
    if (stale(gen)) return;
    toastErr('无法创建服务器', e);
    btn.disabled = false;
    return;
  }
  const taskId = r && r.taskId !== undefined ? String(r.taskId) : '';
  if (stale(gen)) { toast('已开始部署，可在新建服务器页查看进度'); return; }
  // Vanilla never reads the draft cart: a draft left from an abandoned wizard must not
  // land in a vanilla server.
  let cart = null;
  if (body.core !== 'vanilla') {
    try { cart = await api('/api/modcart'); } catch (e) { cart = null; }
    if (stale(gen)) { toast('已开始部署，可在新建服务器页查看进度'); return; }
  }
  if (!draftHasItems(cart)) { toTaskPage(taskId); return; }
  // A redraw now would start a new view and drop the rest of this chain.
  $('#wiz-back', main).disabled = true;
  for (const pill of main.querySelectorAll('.step-pill')) pill.disabled = true;
  setBusy(btn, true, '正在等待服务器创建完成…');
  const noun = wizModNoun(body.core);
  const st = { busy: false, finished: false };
  const follow = async () => {
    if (st.busy || st.finished || stale(gen)) return;
    st.busy = true;
    try {
      let t;
      try { t = await api(`/api/tasks/${encodeURIComponent(taskId)}`); } catch (e) { return; }
      if (stale(gen) || st.finished || !t) return;
      if (!t.ended) {
        if (t.label) setBusy(btn, true, String(t.label));
        return;
      }
      st.finished = true;
      if (t.error) { toTaskPage(taskId); return; }
      const name = t.result ? String(t.result) : body.name;
      try {
        const ir = await api(`/api/instances/${encodeURIComponent(name)}/modcart/install`,
          { method: 'POST', body: { includeDraft: true, ...draftSeenLists() } });
        toast(`服务器建好了，正在安装清单里的${noun}…`);
        if (!stale(gen)) toTaskPage(ir && ir.taskId !== undefined ? ir.taskId : taskId);
      } catch (e) {
        toastErr(`无法安装清单里的${noun}`, e);
        if (!stale(gen)) toTaskPage(taskId);
      }
    } finally {
      st.busy = false;
    }
  };
  await follow();
  if (!st.finished) startPoll(follow, WIZ_FOLLOW_MS, gen);
}
