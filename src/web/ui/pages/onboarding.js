// The first-run card: terms, download source and where servers go. Shown by the start
// sequence until both `onboarded` and `tosAccepted` are stored; it cannot be dismissed
// by Escape or a click outside, only by "同意并开始使用".
const ONBOARD_TERMS = [
  'Tarnhold 是开源、免费的开服工具，只从官方公开渠道下载服务端软件；不包含游戏客户端，不修改游戏本身，也不绕过正版账号验证。',
  '本工具不是官方产品，与 Minecraft 的开发商及中国版运营方均无关联。',
  '使用时请遵守 Minecraft 最终用户许可协议（EULA）及相关服务条款；建议使用正版账号并开启正版验证。',
  '把服务器开放给他人的人即是该服务器的运营者，须依照当地法律自行承担相应责任。',
  '本软件按其开源许可证“按原样”提供，不附带任何明示或默示的担保，作者不对使用本软件造成的任何损失承担责任。',
];

const ONBOARD_SOURCES = [
  { id: 'auto', text: '自动（推荐）：国内镜像优先，失败自动切换官方源' },
  { id: 'mirror', text: '仅国内镜像：仅使用 BMCLAPI 与清华镜像' },
  { id: 'official', text: '仅官方源：仅使用官方源（海外网络适用）' },
];

function onboardingHTML(info) {
  const cfg = (info && info.config) || {};
  const chosen = ONBOARD_SOURCES.some((s) => s.id === cfg.source) ? cfg.source : 'auto';
  const servers = info && typeof info.serversRoot === 'string' && info.serversRoot ? info.serversRoot : defaultRootText();
  return `<div class="ob-head">${logoImg('logo-lg')}<div><div class="m-title">欢迎使用 Tarnhold</div>` +
    '<div class="hint">Minecraft 开服工具</div></div></div>' +
    '<h3 class="ob-sec">用户协议与免责声明</h3>' +
    `<ol class="ob-terms" tabindex="0" aria-label="用户协议与免责声明">${ONBOARD_TERMS.map((t) => `<li>${esc(t)}</li>`).join('')}</ol>` +
    '<label class="ob-agree"><input type="checkbox" id="ob-agree"><span>我已阅读并同意上述《用户协议与免责声明》及 ' +
    '<a href="https://www.minecraft.net/eula" target="_blank" rel="noopener">Minecraft EULA</a></span></label>' +
    '<h3 class="ob-sec" id="ob-src-title">下载源（之后可在「设置」里随时更改）</h3>' +
    `<div class="ob-sources" role="radiogroup" aria-labelledby="ob-src-title">${ONBOARD_SOURCES.map((s) =>
      `<label class="ob-source"><input type="radio" name="ob-source" value="${s.id}"${s.id === chosen ? ' checked' : ''}>` +
      `<span>${esc(s.text)}</span></label>`).join('')}</div>` +
    '<h3 class="ob-sec">你的服务器将存放在</h3>' +
    `<div class="ob-path mono">${esc(servers)}</div>` +
    `<p class="hint">每台服务器一个子文件夹。想放到${esc(sysWords().bigDisk)}，可到「设置 → 存储位置」更改。</p>` +
    '<div class="m-actions"><button class="btn primary" type="button" id="ob-go" disabled>同意并开始使用</button></div>';
}

function showOnboarding(info) {
  const cfg = (info && info.config) || {};
  if (cfg.onboarded && cfg.tosAccepted) return;
  const root = document.getElementById('modal-root');
  if (!root || document.getElementById('onboard-card')) return;
  const before = focusToReturn();
  const mask = document.createElement('div');
  mask.className = 'modal-mask enter';
  mask.id = 'onboard-card';
  mask.innerHTML = '<div class="modal onboard" role="dialog" aria-modal="true"></div>';
  const dialog = mask.firstElementChild;
  dialog.innerHTML = onboardingHTML(info);
  const title = dialog.querySelector('.m-title');
  title.id = 'onboard-title';
  dialog.setAttribute('aria-labelledby', 'onboard-title');
  root.appendChild(mask);
  holdLayer(mask);
  const agree = dialog.querySelector('#ob-agree');
  const go = dialog.querySelector('#ob-go');
  agree.addEventListener('change', () => { go.disabled = !agree.checked; });
  // Escape stays inside the card.
  const onKey = (e) => { if (e.key === 'Escape' && mask.isConnected) { e.preventDefault(); e.stopPropagation(); } };
  document.addEventListener('keydown', onKey, true);
  go.addEventListener('click', async () => {
    if (!agree.checked) return;
    go.disabled = true;
    const picked = dialog.querySelector('input[name="ob-source"]:checked');
    const source = picked ? picked.value : 'auto';
    try {
      await putConfig({ source, onboarded: true, tosAccepted: true });
    } catch (e) {
      toastErr('无法保存首次使用的设置', e);
    }
    // Closed either way: after a failed save it comes back at the next start.
    document.removeEventListener('keydown', onKey, true);
    dismiss(mask, MOTION.short);
    releaseLayer(mask);
    returnFocus(before);
  });
  agree.focus();
}
