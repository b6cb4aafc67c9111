// The wizard's settings step (step 3 for vanilla, 4 for the others) and its checks.
const WIZ_PORT_DEFAULT = 25565;
const WIZ_MOTD_DEFAULT = 'Tarnhold 开服 · 一起来玩';

// The folder name the server will probably make of a name (the server decides):
// ASCII letters, digits, "_" and "-" stay, spaces and dots become "-", the rest goes.
function folderPreview(name) {
  let out = '';
  for (const ch of String(name ?? '')) {
    if (/^[A-Za-z0-9_-]$/.test(ch)) out += ch;
    else if (ch === ' ' || ch === '.') out += '-';
  }
  out = out.replace(/^[-_]+|[-_]+$/g, '');
  return out || 'server-（自动）';
}

// "<root>\<folder>" with the separator the root already uses.
function wherePreview(root, name) {
  const r = String(root);
  const sep = r.includes('/') && !r.includes('\\') ? '/' : '\\';
  return `${r.replace(/[\\/]+$/, '')}${sep}${folderPreview(name)}`;
}

function wizNameErr(v) { return String(v ?? '').trim() ? '' : '请给服务器起个名字'; }

function portErrOf(v, msg) {
  const s = String(v ?? '').trim();
  return /^\d{1,5}$/.test(s) && Number(s) >= 1 && Number(s) <= 65535 ? '' : msg;
}

function wizPortErr(v) { return portErrOf(v, '端口需为 1 ~ 65535 的整数，不确定就用 25565'); }

// The heap offered by default: 1024 MB for proxies, else 4096 MB within the maximum.
function wizMemDefault(proxy, max) { return proxy ? 1024 : Math.min(4096, max); }

function wizSelectHTML(id, label, options, value) {
  return cfField(id, label, `<select id="${id}">${options.map(([v, t]) =>
    `<option value="${v}"${v === value ? ' selected' : ''}>${esc(t)}</option>`).join('')}</select>`);
}

function wizSettingsHTML(proxy, info) {
  const name = `我的${coreName(wiz.core)}服务器`;
  const game = proxy ? '' : cfField('wiz-port', '端口（默认 25565）',
    `<input type="number" id="wiz-port" min="1" max="65535" value="${WIZ_PORT_DEFAULT}">`);
  const extras = proxy ? '' : cfField('wiz-motd', '服务器介绍（MOTD）', `<input type="text" id="wiz-motd" value="${esc(WIZ_MOTD_DEFAULT)}">`) +
    `<div class="cf-switches">${cfSwitchHTML('wiz-online', '正版验证（online-mode）', '默认关闭：离线账户可直接进服', false)}` +
    `${cfSwitchHTML('wiz-flight', '允许飞行（allow-flight）', '默认开启：防止模组移动被误踢', true)}</div>` +
    '<div class="cf-pair">' + wizSelectHTML('wiz-diff', '游戏难度',
      [['peaceful', '和平'], ['easy', '简单'], ['normal', '普通'], ['hard', '困难']], 'easy') +
    wizSelectHTML('wiz-mode', '默认游戏模式', [['survival', '生存'], ['creative', '创造'], ['adventure', '冒险'], ['spectator', '旁观']], 'survival') +
    '</div><p class="hint cf-note">PVP、视距、白名单等高级参数，可在服务器创建后随时调整。</p>';
  const eula = proxy
    ? '<div class="eula-box proxy hint">代理端无需签署 Mojang EULA。监听端口及转发规则将在首次启动生成配置文件后开放配置。</div>'
    : eulaBoxHTML('wiz-eula', 'Minecraft 最终用户许可协议 (EULA)');
  return `<div class="card cf-form">${cfField('wiz-name', '名称', `<input type="text" id="wiz-name" maxlength="40" value="${esc(name)}">`)}` +
    `${game}<div class="field"><div id="wiz-mem"></div></div>` +
    storageFieldHTML('wiz-root', rootText(wiz.root, info), '<span id="wiz-where"></span>') +
    `${extras}${eula}</div>`;
}

async function drawWizSettings() {
  const proxy = coreKind(wiz.core) === 'proxy';
  const { gen, main, next } = wizPage(skeletonRows(4), { backTo: wiz.core === 'vanilla' ? 1 : 3, nextText: '开始部署' });
  const info = await createAppInfo();
  if (stale(gen)) return;
  const body = $('.wiz-body', main);
  body.innerHTML = wizSettingsHTML(proxy, info);
  const max = memMaxOf(info);
  renderMemoryControl($('#wiz-mem', main), {
    sliderId: 'wiz-xmx', min: 512, max, value: wizMemDefault(proxy, max),
    totalMb: info.ramMb, availMb: info.availRamMb,
    hint: proxy ? '推荐 1 GB；代理端只做转发，占用很低' : '推荐分配：模组服 4 GB 以上；无模组的小型服务器 2~4 GB。',
  });
  const nameIn = $('#wiz-name', main);
  const portIn = $('#wiz-port', main);
  const eulaIn = $('#wiz-eula', main);
  const where = $('#wiz-where', main);
  const paintWhere = () => {
    where.textContent = `将创建于：${wherePreview(rootText(wiz.root, info), nameIn.value)}${wiz.root ? '' : canPickFolder(info) ? `（可点「浏览」改到${sysWords().otherDisk}）` : ''}`;
  };
  const st = { root: wiz.root };
  bindStorageField(main, 'wiz-root', st, info, gen, () => { wiz.root = st.root; paintWhere(); });
  nameIn.addEventListener('input', paintWhere);
  paintWhere();
  // Checks run when a field is left and, while it is marked invalid, on every input.
  const checks = [[nameIn, () => wizNameErr(nameIn.value)]];
  if (portIn) checks.push([portIn, () => wizPortErr(portIn.value)]);
  for (const [el, check] of checks) {
    el.addEventListener('blur', () => setFieldErr(el, check()));
    el.addEventListener('input', () => { if (el.classList.contains('invalid')) setFieldErr(el, check()); });
  }
  const eulaCheck = () => (eulaIn && !eulaIn.checked ? '开服前需要同意 Minecraft EULA' : '');
  if (eulaIn) eulaIn.addEventListener('change', () => { if (eulaIn.classList.contains('invalid')) setEulaErr(eulaIn, eulaCheck()); });
  next.disabled = false;
  next.addEventListener('click', () => {
    let first = null;
    for (const [el, check] of checks) {
      const msg = check();
      setFieldErr(el, msg);
      if (msg && !first) first = el;
    }
    if (eulaIn) {
      const msg = eulaCheck();
      setEulaErr(eulaIn, msg);
      if (msg && !first) first = eulaIn;
    }
    if (first) { focusField(first); return; }
    wizCreate(gen, main, next, wizCreateBody(main, proxy));
  });
}

// The creation request exactly as the server takes it.
function wizCreateBody(main, proxy) {
  const val = (id) => $(`#${id}`, main).value;
  const on = (id) => $(`#${id}`, main).checked;
  return {
    name: val('wiz-name').trim(),
    core: wiz.core,
    mc: wiz.mc,
    build: wiz.build || '',
    root: wiz.root || '',
    xmxMb: Number(val('wiz-xmx')),
    port: proxy ? WIZ_PORT_DEFAULT : Number(val('wiz-port')),
    eula: !proxy,
    onlineMode: proxy ? false : on('wiz-online'),
    allowFlight: proxy ? false : on('wiz-flight'),
    motd: proxy ? '' : val('wiz-motd').trim(),
    difficulty: proxy ? '' : val('wiz-diff'),
    gamemode: proxy ? '' : val('wiz-mode'),
  };
}
