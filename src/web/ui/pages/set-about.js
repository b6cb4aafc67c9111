// The startup section (close button and start with the system) and the about section
// (version, updates, credits, quitting the program).
const STARTUP_ROWS = [
  { key: 'minimizeToTray', ico: 'arrowUp', title: '最小化到系统托盘',
    sub: () => '开启后，点关闭按钮不退出程序，窗口收到托盘，服务器继续运行；点托盘图标恢复窗口。关闭后，点关闭按钮会退出程序并停掉服务器（有服务器在运行时先确认）。' },
  { key: 'autoStart', ico: 'power', title: '开机自动启动',
    sub: () => `${sysWords().signIn}自动在托盘里启动，不需要管理员权限（若移动过本程序所在文件夹，需重新开关一次以更新路径）。` },
];

function setStartup(body, info) {
  const cfg = info.config || {};
  const state = { minimizeToTray: !!cfg.minimizeToTray, autoStart: !!info.autoStart };
  body.innerHTML = settingsHead('启动与托盘', '关闭按钮的行为，以及开机是否自动启动。') +
    group(STARTUP_ROWS.map((r) => switchRow(r.ico, r.title, esc(r.sub()), r.key, state[r.key])), { ico: true });
  for (const r of STARTUP_ROWS) {
    wireConfigSwitch(body.querySelector(`input[data-cfg="${r.key}"]`), r.key, {
      ok: (on) => (on ? '已开启' : '已关闭'),
      fail: (on) => `无法${on ? '开启' : '关闭'}「${r.title}」`,
    });
  }
}

const ABOUT_CREDITS =
  '<p>内网穿透的 OpenFrp 接入基于 OpenFrp OPENAPI（<a href="https://www.openfrp.net/" target="_blank" rel="noopener">OpenFrp 官网</a>）。</p>' +
  '<p>界面字体 Geist、Geist Mono 与 Noto Sans SC 以子集形式内嵌，遵循 SIL Open Font License 1.1' +
  '（<a href="fonts/OFL-Geist.txt" target="_blank" rel="noopener">Geist 许可</a>、' +
  '<a href="fonts/OFL-NotoSansSC.txt" target="_blank" rel="noopener">Noto Sans SC 许可</a>）。</p>' +
  '<p>Tarnhold 是开源软件，按其代码仓库中的许可证发布。</p>' +
  '<p>Minecraft 是其所有者的商标。本工具与其所有者及中国版运营方均无任何关联。</p>' +
  '<p class="mono">NOT AN OFFICIAL MINECRAFT PRODUCT. NOT APPROVED BY OR ASSOCIATED WITH MOJANG OR MICROSOFT.</p>';

function setAbout(body, info, gen) {
  const cfg = info.config || {};
  const ver = String(info.version ?? '');
  body.innerHTML =
    `<div class="about-brand">${logoImg('logo-lg')}<div><div class="about-name">Tarnhold</div>` +
    `<div class="hint">${esc(sysWords().os)} 本地 Minecraft 开服工具 · v${esc(ver)}</div></div></div>` +
    settingsHead('版本与更新', '') +
    group([
      riRow({ ico: 'info', title: '当前版本', sub: `Tarnhold · ${esc(sysWords().os)} 本地 Minecraft 开服工具`, right: `<span class="badge mono">v${esc(ver)}</span>` }),
      riRow({
        ico: 'download', title: '更新仓库', sub: '从该 GitHub 仓库的 Releases 检查新版本（国内加速镜像兜底）',
        field: '<div class="row set-field"><input type="text" id="upd-repo" autocomplete="off" spellcheck="false"' +
          ' aria-label="更新仓库" placeholder="如 yourname/Tarnhold">' +
          '<button class="btn" type="button" id="upd-repo-save">保存</button>' +
          `<button class="btn primary" type="button" id="upd-check">${icon('refresh')}检查更新</button></div>`,
      }),
      switchRow('clock', '启动时静默检查更新', '程序启动后在后台检查一次新版本（需已填写更新仓库）', 'checkUpdateOnStart', !!cfg.checkUpdateOnStart),
    ], { ico: true }) +
    '<div class="upd-result" id="upd-result" aria-live="polite"></div>' +
    settingsHead('关于', '') + `<div class="card about-credits">${ABOUT_CREDITS}</div>` +
    settingsHead('危险操作', '') +
    group(riRow({
      ico: 'power', title: '退出程序', sub: '先保存世界，停掉正在运行的服务器，然后退出',
      right: `<button class="btn danger" type="button" id="app-quit">${icon('power')}退出 Tarnhold</button>`,
    }), { ico: true, cls: 'danger-zone' });

  const repo = body.querySelector('#upd-repo');
  repo.value = typeof cfg.updateRepo === 'string' ? cfg.updateRepo : '';
  bindSaveInput(repo, body.querySelector('#upd-repo-save'), async (value) => {
    await putConfig({ updateRepo: value.trim() });
    toast('更新仓库已保存');
  }, gen);
  wireConfigSwitch(body.querySelector('input[data-cfg="checkUpdateOnStart"]'), 'checkUpdateOnStart', {
    ok: (on) => (on ? '已开启启动时检查更新' : '已关闭启动时检查更新'),
    fail: (on) => (on ? '无法开启启动时检查更新' : '无法关闭启动时检查更新'),
  });

  const result = body.querySelector('#upd-result');
  const check = body.querySelector('#upd-check');
  check.addEventListener('click', async () => {
    check.disabled = true;
    result.textContent = '检查中…';
    try {
      const r = await api('/api/update/check', { method: 'POST' });
      if (stale(gen) || !result.isConnected) return;
      const current = r && r.current !== undefined ? String(r.current) : ver;
      if (r && r.hasUpdate) {
        const tag = r.latest && r.latest.tag ? String(r.latest.tag) : '';
        result.innerHTML = `<span class="upd-found"></span><button class="btn primary" type="button" id="upd-apply">${icon('download')}立即更新并重启</button>`;
        result.querySelector('.upd-found').textContent = `发现新版本 ${tag}（当前 v${current}）`;
        wireUpdateApply(result.querySelector('#upd-apply'));
      } else {
        result.textContent = `已是最新（v${current}）`;
      }
    } catch (e) {
      if (result.isConnected) result.innerHTML = errInline('无法检查更新', e);
    } finally {
      check.disabled = false;
    }
  });

  body.querySelector('#app-quit').addEventListener('click', async () => {
    const ok = await confirmModal({
      title: '退出 Tarnhold？', body: '会先保存世界，停掉正在运行的服务器，然后退出程序。',
      okText: '退出', danger: true, icon: 'power',
    });
    if (!ok) return;
    try {
      await api('/api/shutdown', { method: 'POST' });
      replacePage('Tarnhold 正在停止服务器并退出，可以关闭此页面了。');
    } catch (e) {
      toastErr('无法退出 Tarnhold', e);
    }
  });
}

function wireUpdateApply(btn) {
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    try {
      await api('/api/update/apply', { method: 'POST' });
      replacePage('正在更新，程序将自动重启…');
    } catch (e) {
      btn.disabled = false;
      toastErr('无法更新 Tarnhold', e);
    }
  });
}

// The whole page gives way to one sentence (the program is quitting or updating).
function replacePage(text) {
  const app = document.getElementById('app');
  if (!app) return;
  app.innerHTML = '<div class="boot-fail" role="status"></div>';
  app.firstElementChild.textContent = text;
}
