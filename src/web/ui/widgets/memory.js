// The memory control: exact field, slider (id `sliderId`, which callers read) and a bar
// of memory cells showing what other programs use and what this server would take.
const MEM_GC_WARN_MB = 16384;

function memGB(mb) { return (mb / 1024).toFixed(1); }

// The bar's geometry for a total (0 when unknown).
function memCells(totalMb) {
  const total = totalMb > 0 ? totalMb : 8192;
  const cellMb = Math.max(512, Math.ceil(total / 48 / 512) * 512);
  return { cellMb, cells: Math.max(8, Math.round(total / cellMb)) };
}

function renderMemoryControl(mount, { sliderId, min, max, value, totalMb, availMb, hint } = {}) {
  min = Number(min) || 0;
  max = Math.max(Number(max) || 0, min);
  const total = Number(totalMb) > 0 ? Number(totalMb) : 0;
  const avail = Number(availMb) > 0 ? Number(availMb) : total;
  const used = Math.max(0, total - avail);
  const { cellMb, cells } = memCells(total);
  const clamp = (x) => {
    const n = Number(x);
    return Number.isFinite(n) && String(x).trim() !== '' ? Math.round(Math.min(max, Math.max(min, n))) : min;
  };
  const v0 = clamp(value);
  mount.innerHTML = '<div class="mem-ctl"><div class="mem-head row"><span class="mem-title">最大内存 -Xmx</span>' +
    `<span class="mem-gb num"></span><span class="grow"></span><input type="number" class="mem-exact" step="256" min="${min}" max="${max}" ` +
    `value="${v0}" aria-label="最大内存（MB）"></div><input type="range" id="${esc(sliderId)}" min="${min}" max="${max}" step="512" ` +
    `value="${v0}" aria-label="最大内存"><div class="mem-bar" title="1 格 = ${cellMb} MB"></div><div class="mem-status hint"></div>` +
    `${hint ? `<div class="mem-hint hint">${esc(hint)}</div>` : ''}</div>`;
  const field = mount.querySelector('.mem-exact');
  const range = mount.querySelector('input[type="range"]');
  const bar = mount.querySelector('.mem-bar');
  const status = mount.querySelector('.mem-status');
  const gb = mount.querySelector('.mem-gb');
  const paint = (v) => {
    gb.textContent = `${memGB(v)} GB`;
    const usedCells = total ? Math.min(cells, Math.round(used / cellMb)) : 0;
    const alloc = Math.max(1, Math.round(v / cellMb));
    // Without a known total nothing is known to be over.
    const fitting = total ? Math.min(alloc, Math.round(Math.min(avail, v) / cellMb)) : alloc;
    let html = '';
    for (let i = 0; i < cells; i++) {
      const kind = i < usedCells ? 'used' : i < usedCells + fitting ? 'alloc'
        : i < usedCells + Math.min(alloc, cells - usedCells) ? 'over' : '';
      html += `<i class="${kind}"></i>`;
    }
    bar.innerHTML = html;
    if (!total) { status.textContent = `本服分配 ${memGB(v)} GB`; return; }
    status.textContent = `其他程序已用 ${memGB(used)} GB · 本服分配 ${memGB(v)} GB / 共 ${memGB(total)} GB · 1 格 = ${cellMb} MB`;
    const warn = v > avail ? `超过当前可用 ${memGB(avail)} GB，可能会卡，或者内存分配失败`
      : v > MEM_GC_WARN_MB ? '分配内存过大可能加剧 Java 垃圾回收（GC）停顿，导致游戏周期性掉帧。' : '';
    if (warn) {
      const w = document.createElement('span');
      w.className = 'mem-warn';
      w.textContent = warn;
      status.appendChild(w);
    }
  };
  // The slider moves in 512 MB steps, but keeps an exact value typed into the field.
  const setRange = (v) => { range.step = 'any'; range.value = String(v); };
  range.addEventListener('pointerdown', () => { range.step = '512'; });
  range.addEventListener('keydown', () => { range.step = '512'; });
  range.addEventListener('input', () => { const v = clamp(range.value); field.value = String(v); paint(v); });
  field.addEventListener('input', () => { const v = clamp(field.value); setRange(v); paint(v); });
  field.addEventListener('change', () => { const v = clamp(field.value); field.value = String(v); setRange(v); paint(v); });
  if (v0 % 512 !== min % 512) setRange(v0);
  paint(v0);
}
