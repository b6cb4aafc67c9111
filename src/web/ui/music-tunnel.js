// The voice-tunnel part of the tunnels page's add form: the purpose (game or voice), the
// protocol of a self-hosted frps, and how to build a voice tunnel with the bound server's
// Simple Voice Chat port; and the badges of voice and UDP tunnels in the list.
const musTun = { form: null, instances: [], prov: null, port: MUS_SVC_PORT, portOf: '', seq: 0 };

function musTunField(id, label, options, cls) {
  const opts = options.map(([v, t]) => `<option value="${v}">${t}</option>`).join('');
  return `<div class="field${cls ? ` ${cls}` : ''}"><label for="${id}">${label}</label><select id="${id}">${opts}</select></div>`;
}

function musTunSteps(provider, port, portNote) {
  const p = String(port);
  if (provider === 'natfrp') {
    return [`在樱花frp 的管理面板新建一条 UDP 隧道：本地 IP 填 127.0.0.1，本地端口填 ${p}（${portNote}）。`,
      '把新隧道的 ID 填在上面；访问密钥和游戏隧道用的是同一个。',
      '绑定同一台服务器，勾上「跟随服务器启动」。隧道拿到公网地址后，Tarnhold 会把它写进 SVC 的 voice_host。'];
  }
  if (provider === 'openfrp') {
    return [`在 OpenFrp 控制台新建一条 UDP 隧道：本地 IP 填 127.0.0.1，本地端口填 ${p}（${portNote}）。OpenFrp 的 UDP 隧道还没测过，连不上时换别的服务商。`,
      '把新隧道的 ID 填在上面；用户密钥和游戏隧道用的是同一个。',
      '绑定同一台服务器，勾上「跟随服务器启动」。隧道拿到公网地址后，Tarnhold 会把它写进 SVC 的 voice_host。'];
  }
  return [`协议选 UDP，本地端口填 ${p}（${portNote}），公网远程端口填 frps 上为语音开放的 UDP 端口。`,
    '绑定同一台服务器，勾上「跟随服务器启动」。公网地址就是 frps 的地址加上远程端口，Tarnhold 会把它写进 SVC 的 voice_host。'];
}

function musTunPaint() {
  const f = musTun.form;
  if (!f || !f.isConnected) return;
  const voice = f.querySelector('#tun-purpose').value === 'voice';
  const lport = f.querySelector('label[for="tun-lport"]');
  if (lport) lport.textContent = voice ? '本地端口（SVC 的语音端口）' : '本地端口（这台服务器的端口）';
  const box = f.querySelector('#tun-voice-help');
  box.hidden = !voice;
  if (!voice) return;
  const note = musTun.portOf ? `「${musTun.portOf}」的 SVC 端口`
    : 'SVC 的默认端口，和那台服务器 config/voicechat/voicechat-server.properties 里的 port 核对一下';
  box.innerHTML = `<b>${icon('headphones')}语音隧道怎么建</b><ol>` +
    musTunSteps(musTun.prov.value, musTun.port, note).map((s) => `<li>${esc(s)}</li>`).join('') + '</ol>';
}

// Looks up the bound server's SVC port; a custom voice tunnel gets it as its local port.
async function musTunLookup() {
  const mine = ++musTun.seq;
  const f = musTun.form;
  musTun.port = MUS_SVC_PORT;
  musTun.portOf = '';
  musTunPaint();
  const name = f.querySelector('#tun-bound').value;
  const inst = musTun.instances.find((s) => s && s.name === name);
  if (inst && THMusic.applies(inst.core)) {
    try {
      const st = musObj(await api(`/api/instances/${encodeURIComponent(name)}/music`));
      if (mine !== musTun.seq) return;
      const v = musObj(st.voice);
      const port = Number(st.voicePort) > 0 ? Number(st.voicePort) : (v.found && Number(v.port) > 0 ? Number(v.port) : 0);
      if (port > 0) { musTun.port = port; musTun.portOf = name; }
    } catch (e) { /* the default port stays, noted as such */ }
  }
  if (mine !== musTun.seq || !f.isConnected) return;
  if (musTun.prov.value === 'custom' && f.querySelector('#tun-purpose').value === 'voice') f.querySelector('#tun-lport').value = String(musTun.port);
  musTunPaint();
}

function musTunnelForm(instances, prov) {
  const form = document.getElementById('tun-form');
  const name = form && form.querySelector('#tun-name');
  const sport = form && form.querySelector('#tun-sport');
  if (!name || !sport || !prov) return;
  musAddIcons();
  Object.assign(musTun, { form, instances: Array.isArray(instances) ? instances : [], prov, port: MUS_SVC_PORT, portOf: '' });
  name.closest('.field').insertAdjacentHTML('afterend',
    musTunField('tun-purpose', '用途', [['game', '游戏（玩家连服用）'], ['voice', '语音（Simple Voice Chat 的 UDP 隧道）']]));
  // "tun-own": the page shows the fields of a self-hosted frps only for the provider "custom".
  sport.closest('.field').insertAdjacentHTML('afterend',
    musTunField('tun-proto', '协议', [['tcp', 'TCP（游戏）'], ['udp', 'UDP（语音）']], 'tun-own'));
  form.querySelector('.tun-grid').insertAdjacentHTML('afterend', '<div class="mus-tun-help" id="tun-voice-help" hidden></div>');
  const purpose = form.querySelector('#tun-purpose');
  const proto = form.querySelector('#tun-proto');
  const lport = form.querySelector('#tun-lport');
  purpose.addEventListener('change', () => {
    if (purpose.value === 'voice') {
      proto.value = 'udp';
      musTunLookup();
      return;
    }
    proto.value = 'tcp';
    if (prov.value === 'custom' && lport && lport.value === String(musTun.port)) lport.value = '25565';
    musTunPaint();
  });
  const again = () => { if (purpose.value === 'voice') musTunLookup(); else musTunPaint(); };
  prov.addEventListener('change', again);
  form.querySelector('#tun-bound').addEventListener('change', again);
  musTunPaint();
}

function musTunnelExtra() {
  const f = musTun.form;
  const purpose = f && f.isConnected ? f.querySelector('#tun-purpose') : null;
  if (!purpose) return {};
  const out = { purpose: purpose.value };
  if (musTun.prov.value === 'custom') out.proto = f.querySelector('#tun-proto').value;
  return out;
}

function musTunnelBadge(t) {
  if (!t || typeof t !== 'object') return '';
  musAddIcons();
  let out = '';
  if (t.purpose === 'voice') out += `<span class="badge mus-voice-badge">${icon('headphones')}语音</span>`;
  if (t.provider === 'custom' && t.proto === 'udp') out += '<span class="badge">UDP</span>';
  return out;
}
