// The modpack import, the handover export dialog and the handover import, against the
// real program: a real modpack and a real handover pack (exported from a server running
// the fake game server) go through the pages, and the new servers are built from the
// local download source. Limits are checked with sparse files, which the page refuses
// before anything is sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readdirSync, rmSync, writeFileSync, ftruncateSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { writeFakeServer, apiCall, until, sleep, toasts } from '../harness.mjs';
import { startCreateEnv, openPage, recordRequests, textOf, click } from './create-support.mjs';

const GIB = 1024 ** 3;
let env;
let prog;
let files;
before(async () => {
  files = mkdtempSync(join(tmpdir(), 'th-import-'));
  env = await startCreateEnv((dir) => writeFakeServer(dir, 'origin', { props: 'motd=来自旧服\n' }));
  prog = env.prog;
});
after(async () => {
  if (env) await env.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const open = (hash, routes) => openPage(env, hash, routes);

// A file of `size` bytes that takes no room on the disk.
function sparse(name, size) {
  const path = join(files, name);
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  return path;
}

async function choose(page, sel, path) {
  const input = await page.$(sel);
  await input.uploadFile(path);
}

// Waits until the task behind the task page shown ends; returns its snapshot.
async function taskEnd(page, ms = 90000) {
  const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/task/'.length));
  for (let t = Date.now(); Date.now() - t < ms;) {
    const r = await apiCall(prog, `/api/tasks/${encodeURIComponent(id)}`);
    if (r.data && r.data.ended) return r.data;
    await sleep(200);
  }
  throw new Error(`task ${id} did not end`);
}

test('modpack import: checks before sending, the limit with a sparse file, a real pack to a running task', async () => {
  const page = await open('#/create/import');
  const sent = recordRequests(page, /^\/api\/import\/modpack$/);
  await until(page, () => document.querySelector('#imp-file'));
  assert.equal(await textOf(page, '.page-head h1'), '导入整合包');
  assert.deepEqual(await page.$$eval('.crumbs > *', (c) => c.map((x) => x.textContent).filter(Boolean)), ['新建服务器', '导入整合包']);
  // A fresh data root has no CurseForge key.
  assert.match(await textOf(page, '.cf-key-hint'), /^解析 CurseForge 整合包需配置 API Key。可先前往 免费申请/);
  const [min, value, max] = await page.$eval('#imp-xmx', (s) => [s.min, s.value, s.max].map(Number));
  assert.deepEqual([min, value], [2048, Math.min(6144, max)]);
  await click(page, '#imp-go');
  assert.equal(await textOf(page, '#imp-file-err'), '请先选择整合包文件（.mrpack 或 .zip）');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'imp-file');
  // One byte over 4 GiB: refused in the page.
  await choose(page, '#imp-file', sparse('huge.mrpack', 4 * GIB + 1));
  assert.equal(await textOf(page, '#imp-file-err'), '');
  await click(page, '#imp-go');
  assert.match(await textOf(page, '#imp-file-err'), /^该整合包大小（4\.00 GB）超过 4 GB 导入上限。/);
  // A real pack: vanilla 1.20.1 with no files.
  const pack = join(files, 'plain.mrpack');
  execFileSync('python3', ['-c', `import zipfile,json,sys
z=zipfile.ZipFile(sys.argv[1],'w')
z.writestr('modrinth.index.json', json.dumps({'formatVersion':1,'game':'minecraft','versionId':'1.0','name':'Plain','files':[],'dependencies':{'minecraft':'1.20.1'}}))
z.close()`, pack]);
  await choose(page, '#imp-file', pack);
  await click(page, '#imp-go');
  assert.equal(await textOf(page, '#imp-eula-err'), '导入前需要同意 Minecraft EULA');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'imp-eula');
  assert.equal(sent.length, 0);
  await click(page, '#imp-eula');
  assert.equal(await textOf(page, '#imp-eula-err'), '');
  await page.$eval('#imp-name', (i) => { i.value = ' 整合包服 '; });
  await click(page, '#imp-go');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 20000);
  assert.equal(sent.length, 1);
  assert.ok((await toasts(page)).includes('已识别 vanilla 1.20.1（0 个组件）'), (await toasts(page)).join('|'));
  const end = await taskEnd(page);
  assert.equal(end.error, undefined, JSON.stringify(end));
  assert.equal(end.result, '整合包服');
  await until(page, () => document.querySelector('.task-foot a.primary'), undefined, 10000);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('export dialog from the card menu: folder rule, the refusal under the field, a real pack by default', async () => {
  const page = await open('#/instances');
  const sent = recordRequests(page, /\/transfer\/export$/);
  await until(page, () => document.querySelector('.inst-card[data-name="origin"] .ic-more'));
  await click(page, '.inst-card[data-name="origin"] .ic-more');
  await until(page, () => [...document.querySelectorAll('.dropmenu .mi')].find((m) => m.textContent.includes('导出交接包')));
  await page.evaluate(() => [...document.querySelectorAll('.dropmenu .mi')].find((m) => m.textContent.includes('导出交接包')).click());
  await until(page, () => document.querySelector('.modal.xfer-export'));
  assert.equal(await textOf(page, '.xfer-export .m-title'), '交接「origin」');
  // Opening it again while open changes nothing.
  await page.evaluate(() => { document.querySelector('#xe-dest').value = 'keep'; transferExportModal({ name: 'origin' }); });
  assert.equal(await page.$eval('#xe-dest', (i) => i.value), 'keep');
  for (const bad of ['out', 'keep', './out']) {
    await page.$eval('#xe-dest', (i, v) => { i.value = v; }, bad);
    await click(page, '.xfer-export [data-act="ok"]');
    assert.equal(await textOf(page, '#xe-dest-err'), '请填完整的文件夹路径，或清空用默认位置', bad);
  }
  assert.equal(sent.length, 0);
  // A drive path is a complete path for the page; this computer has no drive D, so
  // the program refuses it and the reason stands under the field.
  await page.$eval('#xe-dest', (i) => { i.value = 'D:\\out'; i.dispatchEvent(new Event('input')); });
  await click(page, 'input[name="xe-mode"][value="distributable"]');
  await click(page, '.xfer-export [data-act="ok"]');
  await until(page, () => document.querySelector('#xe-dest-err').textContent);
  assert.match(await textOf(page, '#xe-dest-err'), /导出文件夹不可用/);
  assert.equal(await page.$eval('.xfer-export [data-act="ok"]', (b) => b.disabled), false);
  assert.deepEqual(sent.map((r) => r.body), [{ full: false, mode: 'distributable', dest: 'D:\\out' }]);
  // Empty: the default folder; the task page follows the packing to its end.
  await page.$eval('#xe-dest', (i) => { i.value = '  '; });
  await click(page, '#xe-full');
  await click(page, '.xfer-export [data-act="ok"]');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 15000);
  assert.deepEqual(sent[1].body, { full: true, mode: 'distributable', dest: '' });
  await until(page, () => !document.querySelector('.modal.xfer-export'));
  assert.ok((await toasts(page)).includes('开始打包交接包'));
  const end = await taskEnd(page);
  assert.equal(end.error, undefined, JSON.stringify(end));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The pack the export test made, in the default export folder.
function exportedPack() {
  const dir = join(prog.dir, 'cache', 'transfer');
  const name = readdirSync(dir).find((f) => f.endsWith('.thpack'));
  assert.ok(name, `no pack in ${dir}: ${readdirSync(dir).join()}`);
  return join(dir, name);
}

test('handover import: the real pack summarised, port warnings, the import runs to its end', async () => {
  const page = await open('#/create/transfer');
  const ports = recordRequests(page, /^\/api\/ports\//);
  const sent = recordRequests(page, /^\/api\/transfer\/import$/);
  await until(page, () => document.querySelector('#xf-file'));
  assert.equal(await page.$eval('#xf-go', (b) => b.disabled), true);
  await choose(page, '#xf-file', exportedPack());
  await until(page, () => document.querySelector('.cf-sum'), undefined, 20000);
  const rows = await page.$$eval('.cf-sum dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual(rows.slice(0, 5), [['原名称', 'origin'], ['包用途', '发给朋友，照着开一台'], ['核心', 'Vanilla 原版 1.20.1'],
    ['世界大小', '0 B'], ['模组与插件', '0 个模组']]);
  assert.deepEqual(rows.slice(5, 7), [['内存', '1.5 GB（原服务器的分配）'], ['Java', 'Java 17']]);
  assert.match(rows[7][1], /^Tarnhold .+，\d{4}-\d\d-\d\d/);
  assert.match(await textOf(page, '.warn-card'), /包里的模组、插件和服务端核心是对方电脑上的程序/);
  assert.equal(await page.$eval('#xf-name', (i) => i.value), 'origin');
  // The Java choices: as in the pack, then the other downloadable majors.
  assert.deepEqual(await page.$$eval('#xf-java option', (o) => o.map((x) => x.textContent)),
    ['跟原来一样：Java 17（本机没有就下载）', 'Java 8', 'Java 11', 'Java 16', 'Java 21', 'Java 25']);
  assert.equal(await page.$eval('#xf-xmx', (s) => s.value), '2048');
  // Port warnings: the pack's own port clears without a query; a port another listed
  // server uses, and one a program holds, are named; bad text is refused.
  const own = await page.$eval('#xf-port', (i) => i.value);
  const typePort = (v) => page.$eval('#xf-port', (i, x) => { i.value = x; i.dispatchEvent(new Event('input')); }, v);
  await typePort('70000');
  assert.equal(await textOf(page, '#xf-port-warn'), '端口需为 1 ~ 65535 的整数');
  await typePort(own);
  assert.equal(await textOf(page, '#xf-port-warn'), '');
  assert.equal(ports.length, 0);
  const holder = createServer();
  await new Promise((r) => holder.listen(0, '0.0.0.0', r));
  const held = holder.address().port;
  await typePort(String(held));
  await until(page, () => document.querySelector('#xf-port-warn').textContent, undefined, 15000);
  assert.match(await textOf(page, '#xf-port-warn'), new RegExp(`^端口 ${held} 正被(「.+」)?占用`));
  await new Promise((r) => holder.close(r));
  await page.$eval('#xf-name', (i) => { i.value = ''; });
  await click(page, '#xf-go');
  assert.equal(await textOf(page, '#xf-name-err'), '请给这台服务器起个名字');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'xf-name');
  await page.$eval('#xf-name', (i) => { i.value = ' 接手的服 '; });
  await typePort(own);
  // Java as in the pack (17, which this computer has; another major would be downloaded).
  await page.select('#xf-java', '21');
  await page.select('#xf-java', '0');
  await click(page, '#xf-go');
  await until(page, () => location.hash.startsWith('#/task/'), undefined, 20000);
  const body = sent[0].body;
  assert.match(body.file, /\.thpack$/);
  assert.deepEqual({ ...body, file: '' }, { file: '', name: '接手的服', xmxMb: 2048, port: Number(own), eula: false, root: '', javaMajor: 0 });
  assert.ok((await toasts(page)).includes('开始导入：vanilla 1.20.1（0 个模组）'), (await toasts(page)).join('|'));
  const end = await taskEnd(page);
  assert.equal(end.result, '接手的服', JSON.stringify(end));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('handover upload: over 8 GiB refused without a request; a later choice wins over a slow earlier one', async () => {
  let n = 0;
  const pack = (name) => ({ file: `/x/${name}.thpack`, name, core: 'paper', mc: '1.20.1', mode: 'handover', full: false, port: 25565,
    worldBytes: 2048, mods: 0, plugins: 2, xmxMb: 4096, javaMajor: 0, tarnholdVersion: '1.0.0', exportedAt: '2024-01-01' });
  const page = await open('#/create/transfer', {
    'POST /api/transfer/upload': () => (++n === 1 ? { delay: 1500, json: { ok: true, data: pack('first') } }
      : n === 2 ? { json: { ok: true, data: pack('second') } } : { json: { ok: false, error: '只支持 .thpack 交接包（收到 x.txt）' } }),
  });
  const uploads = recordRequests(page, /^\/api\/transfer\/upload$/);
  await until(page, () => document.querySelector('#xf-file'));
  await choose(page, '#xf-file', sparse('big.thpack', 8 * GIB + 1));
  assert.match(await textOf(page, '#xf-file-err'), /^该交接包大小（8\.00 GB）超过 8 GB 导入上限。/);
  await sleep(200);
  assert.equal(uploads.length, 0);
  writeFileSync(join(files, 'a.thpack'), 'a');
  writeFileSync(join(files, 'b.thpack'), 'b');
  await choose(page, '#xf-file', join(files, 'a.thpack'));
  await until(page, () => document.querySelector('.cf-status'));
  assert.equal(await textOf(page, '#xf-file-err'), '');
  await choose(page, '#xf-file', join(files, 'b.thpack'));
  await until(page, () => document.querySelector('#xf-name'));
  assert.equal(await page.$eval('#xf-name', (i) => i.value), 'second');
  await sleep(2000);
  assert.equal(await page.$eval('#xf-name', (i) => i.value), 'second');
  assert.equal(uploads.length, 2);
  assert.equal(await textOf(page, '.cf-sum dd:nth-of-type(5)'), '0 个模组 / 2 个插件');
  assert.match(await textOf(page, '.warn-card'), /^导入前请确认来源 包里的模组、插件是对方电脑上的程序/);
  // A refused upload: the message under the file field, the form gone.
  await choose(page, '#xf-file', join(files, 'a.thpack'));
  await until(page, () => document.querySelector('#xf-file-err').textContent);
  assert.equal(await textOf(page, '#xf-file-err'), '只支持 .thpack 交接包（收到 x.txt）');
  assert.equal(await page.evaluate(() => [!!document.querySelector('#xf-name'), document.querySelector('#xf-go').disabled].join()), 'false,true');
  await click(page, '#xf-go');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an upload without a valid token fails under the field without the login mask', async () => {
  const page = await open('#/create/transfer');
  await until(page, () => document.querySelector('#xf-file'));
  await page.evaluate(() => localStorage.setItem('vst_token', '0'.repeat(32)));
  writeFileSync(join(files, 'c.thpack'), 'c');
  await choose(page, '#xf-file', join(files, 'c.thpack'));
  await until(page, () => document.querySelector('#xf-file-err').textContent);
  assert.equal(await textOf(page, '#xf-file-err'), '需要登录');
  assert.equal(await page.evaluate(() => !!document.getElementById('login-mask')), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});
