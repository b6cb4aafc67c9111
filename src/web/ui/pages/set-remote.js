// The remote access section: LAN access, its password, the QR code of the address a
// phone opens, and the firewall command. Listening on the LAN begins at the next start;
// switching it off takes effect at once.

// Rank of an address for the first QR code: the one a phone most likely reaches first.
function lanRank(ip) {
  const p = String(ip).split('.').map(Number);
  if (p[0] === 192 && p[1] === 168) return 0;
  if (p[0] === 10) return 1;
  if (p[0] === 172 && p[1] >= 16 && p[1] <= 31) return 2;
  if (p[0] === 169 && p[1] === 254) return 4;
  return 3;
}

// The addresses in rank order; equal ranks keep their order.
function rankLanIPs(ips) {
  return (Array.isArray(ips) ? ips : []).filter((ip) => typeof ip === 'string' && ip)
    .map((ip, i) => ({ ip, i, r: lanRank(ip) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.ip);
}

function remoteQRHTML(ips, port) {
  const many = ips.length > 1;
  const buttons = many
    ? `<div class="row wrap qr-ips">${ips.map((ip, i) => `<button class="btn sm" type="button" data-ip="${esc(ip)}" aria-pressed="${i === 0}">${esc(ip)}</button>`).join('')}</div>` +
      '<p class="hint">本机有多个网络地址：扫码打不开就换一个（家用路由器下通常是 192.168.x.x）。</p>'
    : '';
  return '<div class="qr-card" id="qr-card"><div class="qr-title">手机扫码访问</div>' +
    '<p class="hint">用手机相机或浏览器扫码，输入访问密码即可管理；手机要和这台电脑在同一个局域网（同一 Wi-Fi 或路由器）。</p>' +
    '<div class="qr-box" id="qr-box" role="img"></div><div class="qr-addr" id="qr-addr"></div>' + buttons + '</div>';
}

function setRemote(body, info, gen) {
  const port = Number(info.port) || Number(location.port) || 27333;
  const ips = rankLanIPs(info.ips);
  const state = {
    on: !!(info.config && info.config.listenLan),
    pwSet: !!info.lanSet,
    live: typeof info.lanActive === 'boolean' ? info.lanActive : !!(info.config && info.config.listenLan),
    wish: false,   // the user asked to switch on before a password was set
  };

  const draw = () => {
    const { on, pwSet, live } = state;
    let status = '';
    if (on && !live) {
      status = '<p class="hint set-hint">局域网访问已开启。重启 Tarnhold 后生效。重启之后，这里会显示手机扫码用的地址。</p>';
    } else if (on && live) {
      status = ips.length ? remoteQRHTML(ips, port) : '<p class="hint set-hint">未检测到本机局域网 IP，请确认已连接网络。</p>';
    }
    body.innerHTML =
      settingsHead('远程访问（手机 / 平板管理）', '开启后，同一局域网内的设备可以用本机 IP 打开管理界面，需要访问密码；重启程序后生效。') +
      group([
        riRow({
          ico: 'phone', title: '允许局域网访问', sub: '手机与本机连在同一 Wi-Fi / 路由器下即可打开管理界面',
          right: `<label class="switch"><input type="checkbox" id="lan-on" data-cfg="listenLan"${on ? ' checked' : ''} aria-label="允许局域网访问"><span></span></label>`,
        }),
        riRow({
          ico: 'lock', title: '访问密码', sub: pwSet ? '已设置；要修改就输入新密码后保存' : '开启局域网访问前必须先设置',
          field: '<div class="row set-field"><input type="password" id="lan-pw" autocomplete="new-password" aria-label="访问密码"' +
            ` aria-describedby="lan-pw-err" placeholder="${pwSet ? '已设置（输入新密码可修改）' : '设置访问密码（必填）'}">` +
            '<button class="btn primary" type="button" id="lan-pw-save">保存</button></div>',
          after: '<div class="field-err" id="lan-pw-err" role="alert"></div>',
        }),
      ], { ico: true }) + status +
      `<p class="hint set-hint">${esc(sysWords().firewallHint)}</p>` +
      sysWords().firewallCommands(port).map((c) => `<pre class="cmd-line mono">${esc(c)}</pre>`).join('');
    wire();
  };

  const showQR = (ip) => {
    const box = body.querySelector('#qr-box');
    if (!box) return;
    const url = `http://${ip}:${port}`;
    try {
      box.innerHTML = QR.svg(url);
    } catch (e) {
      box.innerHTML = errInline('无法生成二维码', e);
    }
    box.setAttribute('aria-label', `访问地址二维码：${url}`);
    body.querySelector('#qr-addr').textContent = url;
    for (const b of body.querySelectorAll('[data-ip]')) b.setAttribute('aria-pressed', String(b.dataset.ip === ip));
  };

  // The notice after a change that went through, then the section drawn from the new state.
  const done = (msg) => {
    toast(msg);
    if (!stale(gen) && body.isConnected) draw();
  };

  const wire = () => {
    const sw = body.querySelector('#lan-on');
    const pw = body.querySelector('#lan-pw');
    const save = body.querySelector('#lan-pw-save');
    const err = body.querySelector('#lan-pw-err');
    const showErr = (text) => { err.textContent = text; };
    pw.addEventListener('input', () => showErr(''));
    addDirtySource(gen, () => (pw.isConnected && pw.value ? 1 : 0));

    sw.addEventListener('change', async () => {
      const on = sw.checked;
      const password = pw.value;
      if (on && !state.pwSet && !password) {
        sw.checked = false;
        state.wish = true;
        showErr('先设置访问密码：填好后点「保存」，局域网访问会一起开启');
        pw.focus();
        return;
      }
      const patch = { listenLan: on };
      if (password) patch.lanPassword = password;
      sw.disabled = true;
      try {
        await putConfig(patch);
      } catch (e) {
        sw.checked = !on;
        sw.disabled = false;
        toastErr(on ? '无法开启局域网访问' : '无法关闭局域网访问', e);
        return;
      }
      let msg = on ? '已开启局域网访问' : '已关闭局域网访问';
      if (on && !state.live) msg += '，重启 Tarnhold 后生效';
      if (!on && state.live) msg += '，局域网里的设备现在起打不开管理界面';
      if (password) msg += '。新的访问密码已保存';
      state.on = on;
      state.wish = false;
      if (password) state.pwSet = true;
      pw.value = '';
      done(msg);
    });

    const savePassword = async () => {
      const password = pw.value;
      if (!password) {
        showErr(state.pwSet ? '输入新密码再保存' : '请先输入访问密码');
        pw.focus();
        return;
      }
      const wantOn = sw.checked || state.wish;
      save.disabled = true;
      try {
        await putConfig({ listenLan: wantOn, lanPassword: password });
      } catch (e) {
        save.disabled = false;
        toastErr('无法保存访问密码', e);
        return;
      }
      const opened = wantOn && !state.on;
      state.on = wantOn;
      state.pwSet = true;
      state.wish = false;
      pw.value = '';
      done(opened ? `访问密码已保存，已开启局域网访问${state.live ? '' : '，重启 Tarnhold 后生效'}` : '访问密码已保存');
    };
    save.addEventListener('click', savePassword);
    pw.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); savePassword(); } });

    for (const b of body.querySelectorAll('[data-ip]')) b.addEventListener('click', () => showQR(b.dataset.ip));
    if (ips.length && body.querySelector('#qr-box')) showQR(ips[0]);
  };

  draw();
}
