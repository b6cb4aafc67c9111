// The page side of the native window: its title-bar buttons and dragging, the close
// question the host asks, outside links handed to the default browser, and the guard
// against files dropped on the window. Everything here is switched on only by the
// host's functions (a LAN browser or the browser fallback has none): `hostWinClose`
// for the window, `hostOpenURL` for outside links.

// Calls a host function, ignoring a missing or failing one; resolves to its result.
function hostCall(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return Promise.resolve(undefined);
  try {
    return Promise.resolve(fn(...args)).catch(() => undefined);
  } catch (e) {
    return Promise.resolve(undefined);
  }
}

const WIN_GLYPH = {
  max: '<svg width="11" height="11" viewBox="0 0 11 11" aria-hidden="true"><rect x="1.5" y="1.5" width="8" height="8" stroke="currentColor" stroke-width="1" fill="none"/></svg>',
  restore: '<svg width="11" height="11" viewBox="0 0 11 11" aria-hidden="true"><rect x="1.5" y="3.5" width="6" height="6" stroke="currentColor" stroke-width="1" fill="none"/><path d="M3.5 3.5v-2h6v6h-2" stroke="currentColor" stroke-width="1" fill="none"/></svg>',
};

// Draws the maximise or the restore glyph as the window is now.
async function paintMaxButton() {
  const btn = document.getElementById('wc-max');
  if (!btn) return;
  const max = (await hostCall('hostWinIsMax')) === true;
  btn.innerHTML = max ? WIN_GLYPH.restore : WIN_GLYPH.max;
  btn.setAttribute('aria-label', max ? '还原' : '最大化');
}

function toggleMaximize() {
  hostCall('hostWinMaxToggle').then(() => setTimeout(paintMaxButton, 80));
}

// The close question (the host asks while servers run and minimise-to-tray is off).
function closeAskModal({ tray = true, running = 0 } = {}) {
  const root = document.getElementById('modal-root');
  const open = root && [...root.children].find((m) => !m.classList.contains('leaving') && m.querySelector('.close-ask'));
  if (open) {
    const safe = open.querySelector('[data-act="tray"]') || open.querySelector('[data-act="cancel"]');
    if (safe) safe.focus();
    hostCall('hostCloseAck');
    return;
  }
  const n = Number(running) > 0 ? Math.floor(Number(running)) : 0;
  const title = n > 0 ? `有 ${n} 台服务器正在运行` : '有服务器正在运行';
  const body = `退出 Tarnhold 会先停止${n > 1 ? '它们' : '它'}并保存世界。` +
    (tray ? '选择最小化到托盘时，服务器继续运行，点托盘图标恢复窗口。' : '托盘图标不可用，这次只能停止服务器并退出。');
  const remember = tray
    ? '<label class="switch-line"><span class="switch"><input type="checkbox" data-k="remember"><span></span></span>' +
      '<span>以后关闭窗口都最小化到托盘（可在「设置 → 启动与托盘」修改）</span></label>'
    : '';
  const m = openModal(
    `<div class="m-head"><span class="m-ico">${icon('warn')}</span><div class="m-title">${esc(title)}</div></div>` +
    `<div class="m-body">${esc(body)}</div>${remember}` +
    '<div class="m-actions"><button class="btn" type="button" data-act="cancel">取消</button>' +
    '<button class="btn danger solid" type="button" data-act="quit">停止服务器并退出</button>' +
    (tray ? '<button class="btn primary" type="button" data-act="tray">最小化到托盘</button>' : '') + '</div>',
    { cls: 'close-ask', append: true });
  const act = (name) => m.dialog.querySelector(`[data-act="${name}"]`);
  act('cancel').addEventListener('click', () => m.close());
  act('quit').addEventListener('click', () => { m.close(); hostCall('hostWinQuit'); });
  if (tray) {
    act('tray').addEventListener('click', async () => {
      const keep = m.dialog.querySelector('input[data-k="remember"]').checked;
      m.close();
      if (keep) {
        try {
          await api('/api/config', { method: 'PUT', body: { minimizeToTray: true } });
          const sw = document.querySelector('input[data-cfg="minimizeToTray"]');
          if (sw) sw.checked = true;
        } catch (e) {
          toastErr('没能记住这个选择', e);
        }
      }
      hostCall('hostWinHide');
    });
  }
  (tray ? act('tray') : act('cancel')).focus();
  hostCall('hostCloseAck');
}

// The absolute address of an outside link (http or https, another origin), or ''.
function outsideAddress(raw) {
  if (raw === null || raw === undefined) return '';
  let u;
  try { u = new URL(String(raw), location.href); } catch (e) { return ''; }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
  return u.origin === location.origin ? '' : u.href;
}

// The address of the link or image-map area an event happened on, as written.
function linkAddress(target) {
  const el = target && target.closest ? target.closest('a, area') : null;
  if (!el) return null;
  if (el instanceof SVGElement) return el.getAttribute('href') ?? el.getAttribute('xlink:href');
  return el.hasAttribute('href') ? el.href : null;
}

function openOutside(url) {
  let p;
  try { p = Promise.resolve(window.hostOpenURL(url)); } catch (e) { p = Promise.reject(e); }
  p.catch((e) => toastErr('没能用浏览器打开链接', e));
}

(function wireNativeWindow() {
  if (typeof window.hostOpenURL === 'function') {
    const onClick = (e) => {
      if (e.type === 'click' ? e.button !== 0 : e.button !== 1) return;
      const url = outsideAddress(linkAddress(e.target));
      if (!url) return;
      e.preventDefault();
      openOutside(url);
    };
    window.addEventListener('click', onClick, true);
    window.addEventListener('auxclick', onClick, true);
    const browserOpen = window.open;
    window.open = function open(url, ...rest) {
      const outside = outsideAddress(url);
      if (outside) { openOutside(outside); return null; }
      return browserOpen.call(window, url, ...rest);
    };
    window.__thOpenURLFailed = (text) => toastErr('没能用浏览器打开链接', String(text ?? ''));
  }
  if (typeof window.hostWinClose !== 'function') return;
  document.body.classList.add('has-host-chrome');
  window.__thCloseAsk = (opts) => closeAskModal(opts || {});
  const on = (id, fn) => { const el = document.getElementById(id); if (el) el.addEventListener('click', fn); };
  on('wc-min', () => hostCall('hostWinMin'));
  on('wc-max', toggleMaximize);
  on('wc-close', () => hostCall('hostWinClose'));
  paintMaxButton();

  // Dragging and double-click on the title bar are recognised on the press: the host's
  // move loop swallows the release, so the page never sees a double-click.
  let dblMs = 500;
  hostCall('hostDblClickTime').then((ms) => { if (typeof ms === 'number' && ms > 0) dblMs = ms; });
  let last = null;
  const bar = document.getElementById('titlebar');
  if (bar) {
    bar.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || e.target.closest('button, a, input, select, .win-ctrls')) return;
      e.preventDefault();
      if (last && e.timeStamp - last.t <= dblMs && Math.abs(e.screenX - last.x) <= 4 && Math.abs(e.screenY - last.y) <= 4) {
        last = null;
        toggleMaximize();
        return;
      }
      last = { t: e.timeStamp, x: e.screenX, y: e.screenY };
      hostCall('hostWinDrag');
    });
  }

  // Nothing dropped on the window may navigate it away.
  const guard = (e) => {
    if (e.defaultPrevented) return;
    const dt = e.dataTransfer;
    const files = !!dt && [...(dt.types || [])].includes('Files');
    const t = e.target;
    const editable = t && (t.isContentEditable || t.tagName === 'TEXTAREA' ||
      (t.tagName === 'INPUT' && /^(text|search|url|email|tel|password|number|)$/i.test(t.type || '')));
    if (!files && editable) return;
    e.preventDefault();
    if (dt) dt.dropEffect = 'none';
  };
  window.addEventListener('dragover', guard);
  window.addEventListener('drop', guard);
})();
