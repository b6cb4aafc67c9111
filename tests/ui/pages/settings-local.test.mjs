// The settings page's download, storage and Java sections against the real program in a
// temporary data root: every write is read back from config.json (or secrets.json).
// Programmed replies only for a folder picker on a desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fakeRoutes, until, sleep, apiCall, click } from '../harness.mjs';
import { useSettingsEnv, configWhen, toastWith, configPuts, openPage, appReply } from './settings-support.mjs';

const env = useSettingsEnv({ config: { source: 'official' } });

test('download: the source rows by click and keyboard, the CurseForge key written but never shown', async () => {
  const page = await openPage('#/settings/download');
  const puts = configPuts(page);
  await until(page, () => document.querySelector('#src-group [data-source]'));
  await click(page, '[data-source="mirror"]');
  await toastWith(page, '下载源已切换');
  assert.equal((await configWhen((c) => c.source === 'mirror', 'took mirror')).source, 'mirror');
  await page.focus('[data-source="auto"]');
  await page.keyboard.press('Enter');
  await configWhen((c) => c.source === 'auto', 'took auto by keyboard');
  await until(page, () => document.querySelector('[data-source="auto"]').getAttribute('aria-checked') === 'true' &&
    document.activeElement.dataset.source === 'auto');
  // The sources are one Tab stop; an arrow key moves to the next and chooses it.
  assert.deepEqual(await page.$$eval('[data-source]', (rs) => rs.map((r) => r.tabIndex)), [0, -1, -1]);
  await page.keyboard.press('ArrowDown');
  await configWhen((c) => c.source === 'mirror', 'took mirror by an arrow key');
  await until(page, () => document.activeElement.dataset.source === 'mirror' &&
    document.querySelector('[data-source="mirror"]').tabIndex === 0);
  await page.keyboard.press('ArrowUp');
  await configWhen((c) => c.source === 'auto', 'took auto back');
  await until(page, () => document.activeElement.dataset.source === 'auto');

  // Spaces only: nothing is sent, the field is emptied.
  const before = puts.length;
  await page.type('#cf-key', '   ');
  await click(page, '#cf-save');
  await until(page, () => document.getElementById('cf-key').value === '');
  await sleep(300);
  assert.equal(puts.length, before);

  const KEY = '$2a$10$cfKeyOnlyForThisTest0123456789';
  await page.type('#cf-key', `  ${KEY} `);
  await click(page, '#cf-save');
  await toastWith(page, 'CurseForge API Key 已保存');
  await until(page, () => document.getElementById('cf-key')?.placeholder === '已设置（留空不修改）' && document.getElementById('cf-clear'));
  assert.equal(puts.at(-1).cfApiKey, KEY);
  assert.equal(await page.$eval('#cf-key', (i) => i.value), '');
  const info = await apiCall(env.prog, '/api/app');
  assert.equal(info.data.cfKeySet, true);
  for (const text of [JSON.stringify(info), readFileSync(join(env.prog.dir, 'config.json'), 'utf8'),
    readFileSync(join(env.prog.dir, 'secrets.json'), 'utf8'), await page.content()]) {
    assert.ok(!text.includes('cfKeyOnlyForThisTest'), 'the key shows in the clear');
  }
  await click(page, '#cf-clear');
  await until(page, () => document.querySelector('.modal [data-act="ok"]'));
  assert.equal(await page.$eval('.modal .m-title', (t) => t.textContent), '清除 CurseForge API Key？');
  await click(page, '.modal [data-act="ok"]');
  await toastWith(page, '已清除 CurseForge API Key');
  await until(page, () => !document.getElementById('cf-clear'));
  assert.equal((await apiCall(env.prog, '/api/app')).data.cfKeySet, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('storage: a picked folder and the default again reach config.json; a cancelled picker sends nothing', async () => {
  const target = join(env.prog.dir, 'elsewhere', '服务器');
  let pick = target;
  const page = await openPage('#/settings/storage', (p) => fakeRoutes(p, {
    'POST /api/pickdir': () => ({ json: { ok: true, data: { path: pick } } }),
    'GET /api/app': appReply({ display: true }),
  }));
  const puts = configPuts(page);
  await until(page, () => document.querySelector('[data-change="serversDir"]'));
  const names = await page.$$eval('#set-body button[aria-label]', (bs) => bs.map((b) => b.getAttribute('aria-label')));
  for (const n of ['打开服务器存放文件夹', '更改服务器存放文件夹…', '恢复默认的服务器存放文件夹', '打开备份存放文件夹', '打开程序数据文件夹']) assert.ok(names.includes(n), n);
  assert.equal(await page.$$eval('[data-change]', (b) => b.length), 2);
  await click(page, '[data-change="serversDir"]');
  await toastWith(page, '已更改存放文件夹，只对新建的生效');
  assert.equal((await configWhen((c) => c.serversDir, 'took the folder')).serversDir, target);
  assert.ok(existsSync(target));
  await until(page, (t) => [...document.querySelectorAll('.ri-key')].some((k) => k.textContent === t), target);
  pick = '';
  const n = puts.length;
  await click(page, '[data-change="backupsDir"]');
  await sleep(500);
  assert.equal(puts.length, n);
  await click(page, '[data-reset="serversDir"]');
  await toastWith(page, '已恢复默认的存放文件夹');
  await configWhen((c) => !c.serversDir, 'dropped the folder');
  await until(page, (d) => [...document.querySelectorAll('.ri-key')].some((k) => k.textContent === d), join(env.prog.dir, 'servers'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('storage without a desktop: the folder is typed, a relative one refused, a whole one stored', async () => {
  const target = join(env.prog.dir, 'typed', '备份');
  const page = await openPage('#/settings/storage', (p) => fakeRoutes(p, {
    'POST /api/pickdir': () => ({ status: 500, json: { ok: false, error: '没能打开选择文件夹的窗口，请再试一次' } }),
  }));
  await until(page, () => document.querySelector('[data-change="backupsDir"]'));
  // "打开" cannot show the folder here: it says so and shows where the folder is, to copy.
  const { backupsRoot } = (await apiCall(env.prog, '/api/app')).data;
  await click(page, '[data-open="backupsRoot"]');
  const shown = await until(page, () => {
    const d = document.querySelector('#modal-root .fp-dialog');
    return d && [d.querySelector('.fp-why').textContent, d.querySelector('.fp-path').textContent];
  });
  assert.deepEqual(shown, ['这台电脑没有图形桌面，没法在这里打开文件夹。', backupsRoot]);
  await click(page, '#modal-root .fp-dialog [data-act="close"]');
  await until(page, () => !document.querySelector('#modal-root .fp-dialog'));
  await click(page, '[data-change="backupsDir"]');
  await until(page, () => document.querySelector('.modal #typed-folder'));
  assert.equal(await page.$eval('.modal .m-title', (t) => t.textContent), '更改备份存放文件夹');
  await page.$eval('#typed-folder', (i) => { i.value = ''; });
  await page.type('#typed-folder', 'backups2');
  await page.keyboard.press('Enter');
  await until(page, () => /^要填完整路径，以 \/ 开头/.test(document.querySelector('#typed-folder-err').textContent));
  await page.$eval('#typed-folder', (i) => { i.value = ''; });
  await page.type('#typed-folder', `  ${target} `);
  await click(page, '.modal [data-act="ok"]');
  await toastWith(page, '已更改存放文件夹，只对新建的生效');
  assert.equal((await configWhen((c) => c.backupsDir, 'took the typed folder')).backupsDir, target);
  assert.ok(existsSync(target));
  await until(page, () => !document.querySelector('.modal #typed-folder'));
  await click(page, '[data-reset="backupsDir"]');
  await configWhen((c) => !c.backupsDir, 'dropped the folder');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('java: a Java added by path shows up as a row', async () => {
  const java = readFileSync(join(process.env.TH_FAKESERVER, 'java.txt'), 'utf8').trim();
  const page = await openPage('#/settings/java');
  await until(page, () => document.getElementById('java-add'));
  assert.match(await page.$eval('#set-body', (b) => b.textContent), /暂无/);
  await page.type('#java-path', java);
  await click(page, '#java-add');
  await toastWith(page, '已添加 Java');
  await until(page, () => [...document.querySelectorAll('.ri-title')].some((t) => /^Java \d+$/.test(t.textContent)));
  assert.deepEqual(page.errors, []);
  await page.close();
});
