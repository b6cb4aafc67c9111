// The create home (#/create) and the router entry of its four modes (#/create/<mode>).
const CREATE_TASKS_MS = 3000;

// The one wizard record of the page; lives as long as the page, never stored.
const wiz = { step: 0, core: null, mc: null, build: null, snapshots: false, root: '' };

// The four modes, keyed by the last segment of the address.
const CREATE_MODES = {
  new: () => drawWizard(),
  import: () => drawImport(),
  transfer: () => drawTransfer(),
  adopt: () => drawAdopt(),
};

function renderCreate(mode) {
  wiz.step = 0;
  wiz.core = null;
  wiz.mc = null;
  wiz.build = null;
  wiz.root = '';
  if (Object.prototype.hasOwnProperty.call(CREATE_MODES, mode)) return CREATE_MODES[mode]();
  return drawCreateHome();
}

// The one way back from every mode to the create home.
function goCreateHome() {
  if (location.hash === '#/create') navigate();
  else location.hash = '#/create';
}

const CREATE_CARDS = [
  ['新建', [
    ['new', 'plusBox', '从零创建', '自选核心与版本；Java 和服务端自动下载。'],
    ['import', 'package', '导入整合包', 'Modrinth / CurseForge，或作者给的现成服务端压缩包。'],
  ]],
  ['导入与接管', [
    ['transfer', 'download', '导入交接包', 'Tarnhold 导出的 .thpack 交接包；存档、配置和模组在包里。'],
    ['adopt', 'folder', '接管已有服务器', '接管本机外部服务器：选择文件夹直接关联，原文件保留在本地路径。'],
  ]],
];

function createHomeHTML() {
  const groups = CREATE_CARDS.map(([title, cards]) => `<section class="mode-group"><h2 class="mode-title">${esc(title)}</h2>` +
    `<div class="mode-grid">${cards.map(([mode, ico, name, desc]) => `<div class="card mode-card" role="button" tabindex="0" ` +
      `data-mode="${mode}" aria-label="${esc(`${name}：${desc}`)}"><span class="mode-ico">${icon(ico)}</span>` +
      `<div class="mode-text"><div class="mode-name">${esc(name)}</div><div class="mode-desc">${esc(desc)}</div></div>` +
      `<span class="mode-go">${icon('chevronRight')}</span></div>`).join('')}</div></section>`).join('');
  return `<div class="create-home">${pageHead('新建服务器', '选一种方式开始。', '', null, '四种方式')}` +
    `<div class="task-slot" id="create-tasks" hidden></div>${groups}</div>`;
}

function drawCreateHome() {
  const gen = beginCreateView();
  const main = Main();
  main.innerHTML = createHomeHTML();
  const slot = $('#create-tasks', main);
  refreshTaskList(slot, gen);
  startPoll(() => refreshTaskList(slot, gen), CREATE_TASKS_MS, gen);
  for (const card of main.querySelectorAll('.mode-card')) {
    const go = () => { location.hash = `#/create/${card.dataset.mode}`; };
    card.addEventListener('click', go);
    card.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      go();
    });
  }
}
