// Wizard step 3 for cores other than vanilla: the optional mods or plugins, drawn by the
// mod cart's draft panel (no server exists yet).
function wizCart() {
  return typeof THModCart === 'object' && THModCart ? THModCart : null;
}

function drawWizMods() {
  const { gen, main, next } = wizPage('<div class="wiz-mods" id="wiz-mods"></div>', { backTo: 2, nextDisabled: false, wide: true });
  next.addEventListener('click', () => { if (!next.disabled) wizGo(4); });
  const box = $('#wiz-mods', main);
  const missing = () => {
    box.innerHTML = `<div class="err-inline">${icon('warn')}<span>这一步的界面没有加载出来。可以先跳过，以后在这台服务器的「待装清单」标签里再加。</span></div>`;
  };
  const cart = wizCart();
  if (!cart || typeof cart.wizardPanel !== 'function') { missing(); return; }
  // While a local file is still being added the cart the user sees is not final: leaving
  // then would install something unseen, which the server refuses as a whole.
  const onBusy = (busy) => {
    if (stale(gen)) return;
    setBusy(next, !!busy, busy ? '正在添加文件…' : '下一步');
  };
  try {
    cart.wizardPanel(box, { core: wiz.core, mc: wiz.mc, onBusy }, gen);
  } catch (e) {
    console.error('待装清单面板绘制失败', e);
    missing();
  }
}
