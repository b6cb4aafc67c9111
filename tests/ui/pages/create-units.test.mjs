// The pure functions of the create pages as tables: the scripts run in a bare context
// (no page), and each table calls one function.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'src', 'web', 'ui');
const ctx = vm.createContext({ console });
for (const f of ['core/base.js', 'core/platform.js', 'widgets/format.js', 'widgets/cores.js', 'widgets/memory.js', 'pages/create-shared.js',
  'pages/create.js', 'pages/create-wizard.js', 'pages/create-core.js', 'pages/create-version.js', 'pages/create-settings.js',
  'pages/create-submit.js', 'pages/create-import.js', 'pages/create-transfer.js', 'pages/create-adopt.js', 'pages/transfer-export.js']) {
  vm.runInContext(readFileSync(join(ui, f), 'utf8'), ctx, { filename: f });
}
const call = (fn, ...args) => vm.runInContext(fn, ctx)(...args);
// Values made in the context compare by shape here.
const plain = (v) => JSON.parse(JSON.stringify(v));
vm.runInContext(`CORES = {
  vanilla: { id: 'vanilla', name: 'Vanilla 原版', kind: 'game' }, paper: { id: 'paper', name: 'Paper', kind: 'game' },
  velocity: { id: 'velocity', name: 'Velocity', kind: 'proxy' } };`, ctx);

test('folder preview of a server name', () => {
  for (const [name, want] of [
    ['My Server', 'My-Server'], ['a.b c', 'a-b-c'], ['  --x_y--  ', 'x_y'], ['我的服务器', 'server-（自动）'],
    ['Alpha 服 2', 'Alpha--2'], ['', 'server-（自动）'], ['_', 'server-（自动）'], ['v1.20.1', 'v1-20-1'], ['é∂ß', 'server-（自动）'],
  ]) assert.equal(call('folderPreview', name), want, name);
  assert.equal(call('wherePreview', 'D:\\mc\\servers\\', 'A b'), 'D:\\mc\\servers\\A-b');
  assert.equal(call('wherePreview', '/home/u/servers', '中文'), '/home/u/servers/server-（自动）');
  assert.equal(call('wherePreview', '程序文件夹\\servers', 'x'), '程序文件夹\\servers\\x');
});

test('name and port checks', () => {
  for (const [v, want] of [['', '请给服务器起个名字'], ['  ', '请给服务器起个名字'], [' a ', ''], [null, '请给服务器起个名字']]) {
    assert.equal(call('wizNameErr', v), want, String(v));
  }
  const bad = '端口需为 1 ~ 65535 的整数，不确定就用 25565';
  for (const [v, want] of [['25565', ''], ['1', ''], ['65535', ''], ['0', bad], ['65536', bad], ['1.5', bad], ['', bad],
    ['-1', bad], ['1e3', bad], [' 80 ', ''], ['0080', ''], ['999999', bad]]) {
    assert.equal(call('wizPortErr', v), want, v);
  }
});

test('default version, search and release day', () => {
  const list = [{ id: '24w14a', type: 'snapshot', latest: true }, { id: '1.20.4', type: 'release' }, { id: '1.20.1', type: 'release', latest: true }];
  assert.equal(call('wizDefaultVersion', list), '1.20.1');
  assert.equal(call('wizDefaultVersion', list.slice(0, 2)), '1.20.4');
  assert.equal(call('wizDefaultVersion', list.slice(0, 1)), null);
  assert.equal(call('wizDefaultVersion', []), null);
  assert.deepEqual(plain(call('wizVersionMatches', list, '1.20')).map((v) => v.id), ['1.20.4', '1.20.1']);
  assert.deepEqual(plain(call('wizVersionMatches', list, 'W')).map((v) => v.id), []);
  assert.deepEqual(plain(call('wizVersionMatches', list, '')).length, 3);
  const many = Array.from({ length: 400 }, (_, i) => ({ id: `1.${i}` }));
  assert.equal(call('wizVersionMatches', many, '').length, 300);
  for (const [t, want] of [['2023-06-12T13:25:51+00:00', '2023-06-12'], ['2023-6-12', ''], [undefined, ''], [20230612, ''], ['2023-06-12', '2023-06-12']]) {
    assert.equal(call('releaseDay', t), want, String(t));
  }
  assert.equal(call('wizDefaultBuild', [{ id: 3 }, { id: 2, recommended: true }]), '2');
  assert.equal(call('wizDefaultBuild', [{ id: 3 }, { id: 2 }]), '3');
  assert.equal(call('wizDefaultBuild', []), null);
});

test('core groups, step lists and the footer summary', () => {
  const ids = (l) => l.map((id) => ({ id }));
  assert.deepEqual(plain(call('coreGroupsOf', ids(['velocity', 'vanilla', 'quilt', 'paper', 'folia']))),
    [['原版与轻量', ['vanilla']], ['插件服（Bukkit / Spigot 系）', ['paper', 'folia']], ['群组代理', ['velocity']], ['其它', ['quilt']]]);
  assert.deepEqual(plain(call('coreGroupsOf', [])), []);
  assert.deepEqual(plain(call('wizSteps', 'vanilla')), ['选核心', '选版本', '选构建', '基本设置']);
  assert.deepEqual(plain(call('wizSteps', 'paper')), ['选核心', '选版本', '选构建', '选模组', '基本设置']);
  for (const [w, want] of [
    [{ step: 0, core: null }, ''],
    [{ step: 0, core: 'paper', mc: '1.20.1', build: '9' }, '已选：<b>Paper</b>'],
    [{ step: 1, core: 'paper', mc: '1.20.1', build: '9' }, '已选：<b>Paper</b> · 1.20.1'],
    [{ step: 2, core: 'paper', mc: '1.20.1', build: '9' }, '已选：<b>Paper</b> · 1.20.1 · 构建 9'],
    [{ step: 3, core: 'vanilla', mc: '1.20.1', build: '' }, '已选：<b>Vanilla 原版</b> · 1.20.1'],
    [{ step: 2, core: '<x>', mc: '<y>', build: null }, '已选：<b>&lt;x&gt;</b> · &lt;y&gt;'],
  ]) assert.equal(call('wizSumHTML', w), want, JSON.stringify(w));
  assert.equal(call('wizMemDefault', true, 30000), 1024);
  assert.equal(call('wizMemDefault', false, 30000), 4096);
  assert.equal(call('wizMemDefault', false, 2048), 2048);
  for (const [info, want] of [[{ ramMb: 16384 }, 14336], [{ ramMb: 3000 }, 2048], [{}, 2048], [null, 2048]]) {
    assert.equal(call('memMaxOf', info), want, JSON.stringify(info));
  }
});

test('upload limits: exactly the limit goes, one byte more is refused', () => {
  const G = 1024 ** 3;
  assert.equal(call('modpackRefusal', null), '请先选择整合包文件（.mrpack 或 .zip）');
  assert.equal(call('modpackRefusal', { size: 4 * G }), '');
  assert.match(call('modpackRefusal', { size: 4 * G + 1 }), /^该整合包大小（4\.00 GB）超过 4 GB 导入上限。/);
  assert.match(call('modpackRefusal', { size: 5.5 * G }), /（5\.50 GB）/);
  assert.equal(call('thpackRefusal', undefined), '请先选择交接包文件（.thpack）');
  assert.equal(call('thpackRefusal', { size: 8 * G }), '');
  assert.equal(call('thpackRefusal', { size: 0 }), '');
  assert.equal(call('thpackRefusal', { size: 8 * G + 1 }),
    '该交接包大小（8.00 GB）超过 8 GB 导入上限。大体积服务器请直接将文件夹复制到本机，再通过「新建服务器 → 接管已有服务器」导入。');
});

test('the notice after a modpack upload', () => {
  for (const [pack, want] of [
    [{ format: 'server', core: 'forge', mc: '1.20.1' }, '已识别为现成服务端（forge 1.20.1），开始导入'],
    [{ format: 'server', core: 'forge', mc: '' }, '已识别为现成服务端，核心和版本解压后再认'],
    [{ format: 'mrpack', core: 'fabric', mc: '1.20.1', files: 12, pending: 0 }, '已识别 fabric 1.20.1（12 个组件）'],
    [{ format: 'curseforge', core: 'forge', mc: '1.19.2', files: 3, pending: 2 }, '已识别 forge 1.19.2（3 个组件）；其中2 项待处理，导入后到任务页逐个处理'],
  ]) assert.equal(call('importToast', pack), want);
});

test('handover summary rows and the port warning', () => {
  const rows = plain(call('packSummaryRows', { name: 'S', mode: 'distributable', core: 'paper', mc: '1.20.1', build: '130', worldBytes: 0,
    mods: 0, plugins: 3, xmxMb: 3072, javaMajor: 0, tarnholdVersion: '1.2.0', exportedAt: '2024-01-02T03:04:05Z' }));
  assert.deepEqual(rows, [['原名称', 'S'], ['包用途', '发给朋友，照着开一台'], ['核心', 'Paper 1.20.1（构建 130）'], ['世界大小', '0 B'],
    ['模组与插件', '0 个模组 / 3 个插件'], ['内存', '3.0 GB（原服务器的分配）'], ['Java', 'Java 按版本自动选'], ['导出自', 'Tarnhold 1.2.0，2024-01-02T03:04:05Z']]);
  const r2 = plain(call('packSummaryRows', { mode: 'handover', core: 'vanilla', mc: '1.20.1', worldBytes: 1536, mods: 2, javaMajor: 17, xmxMb: 6144 }));
  assert.deepEqual([r2[1][1], r2[2][1], r2[3][1], r2[4][1], r2[6][1]], ['服主交接（整台交给你）', 'Vanilla 原版 1.20.1', '1.5 KB', '2 个模组', 'Java 17']);
  for (const [v, want] of [['abc', '端口需为 1 ~ 65535 的整数'], ['0', '端口需为 1 ~ 65535 的整数'], ['25565', ''], ['25566', null]]) {
    assert.equal(call('xferPortLocal', v, 25565), want, v);
  }
  for (const [r, want] of [
    [{ tcp: { free: false, owners: [{ pid: 1, process: 'java', instance: 'A' }] } }, '端口 25566 正被「A」占用，启动会失败'],
    [{ tcp: { free: false, owners: [{ pid: 1, process: 'java.exe' }] } }, '端口 25566 正被「java.exe」占用，启动会失败'],
    [{ tcp: { free: false, owners: [] } }, '端口 25566 正被占用'],
    [{ tcp: { free: true }, instances: [{ instance: 'B', status: 'stopped' }] }, '端口 25566 也是列表里某台服务器要用的'],
    [{ tcp: { free: true }, instances: [{ instance: 'mine', status: 'stopped' }] }, ''],
    [{ tcp: { free: true } }, ''],
  ]) assert.equal(call('xferPortWarn', r, 25566, 'mine'), want, JSON.stringify(r));
});

test('adoption: Java choices and the checks in field order', () => {
  const opts = plain(call('adoptJavaOptions', { portable: [{ major: 21 }], scanned: [{ major: 17 }, { major: 22 }, { major: 'x' }] }));
  assert.deepEqual(opts.map((o) => o.major), [8, 11, 16, 17, 21, 22, 25]);
  assert.deepEqual(opts.filter((o) => o.major === 17 || o.major === 8).map((o) => o.text), ['Java 8（要下载，约 50 MB）', 'Java 17（本机已有）']);
  assert.deepEqual(plain(call('adoptJavaOptions', null)).map((o) => o.major), [8, 11, 16, 17, 21, 25]);
  const base = { name: 'a', core: 'paper', mc: '1.20.1', proxy: false, needEula: true, eula: true };
  for (const [over, want] of [
    [{}, []],
    [{ name: ' ', core: '', mc: '', eula: false }, ['ad-name', 'ad-core', 'ad-mc', 'ad-eula']],
    [{ mc: ' ', proxy: true, needEula: false, eula: false }, ['ad-mc']],
    [{ needEula: false, eula: false }, []],
  ]) assert.deepEqual(plain(call('adoptErrors', { ...base, ...over })).map((e) => e[0]), want, JSON.stringify(over));
  assert.equal(plain(call('adoptErrors', { ...base, mc: '', proxy: true }))[0][1], '请填代理端的版本号');
  assert.equal(plain(call('adoptErrors', { ...base, mc: '' }))[0][1], '请填 Minecraft 版本，如 1.20.1');
});

test('export folder and the draft cart', () => {
  for (const [d, want] of [['', true], ['  ', true], ['D:/out', true], ['D:\\out', true], ['d:\\', true], ['/srv/out', true],
    ['out', false], ['D:out', false], ['\\\\server\\share', false], ['./out', false], ['1:/x', false]]) {
    assert.equal(call('exportDestOK', d), want, d);
  }
  for (const [cart, want] of [[null, false], [{}, false], [{ count: 0, local: [] }, false], [{ count: 2 }, true],
    [{ count: 0, local: [{ sha1: 'a' }] }, true], [{ count: 0, local: 1 }, true], ['x', false]]) {
    assert.equal(call('draftHasItems', cart), want, JSON.stringify(cart));
  }
});
