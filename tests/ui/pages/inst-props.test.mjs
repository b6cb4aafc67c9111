// The common settings, all-properties and memory/launch tabs against the real program
// and real server folders: server.properties read, edited, saved and checked on disk,
// settings and Java changes checked in instance.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, writeFakeServer, apiCall, until, watchToasts, click } from '../harness.mjs';

let prog;
let browser;
let javaPath;
const dirs = {};
const PROPS = (port) => '#Minecraft server properties\n#Mon Jan 01 00:00:00 UTC 2024\n' +
  `server-port=${port}\nmotd=Hello §aWorld\ncustom-plugin-key=keep me\n# a comment in the middle\n` +
  'white-list=false\nview-distance=10\nrcon.password=s3cret\nlevel-type=DEFAULT\nmax-players=abc\n';
const LOG4J = '-Dlog4j2.formatMsgNoLookups=true';

// Replaces the server.properties of a written server, keeping its free port.
function setProps(dir, make) {
  const file = join(dir, 'server.properties');
  const port = /server-port=(\d+)/.exec(readFileSync(file, 'utf8'))[1];
  writeFileSync(file, make(port));
  return readFileSync(file, 'utf8');
}

const original = {};
before(async () => {
  prog = await startProgram(async (dir) => {
    dirs.old = await writeFakeServer(dir, 'old', { mc: '1.12.2' });
    original.old = setProps(dirs.old, PROPS);
    dirs.raw = await writeFakeServer(dir, 'raw', { mc: '1.12.2' });
    original.raw = setProps(dirs.raw, PROPS);
    dirs.fresh = await writeFakeServer(dir, 'fresh', { mc: '26.3' });
    setProps(dirs.fresh, () => '');
    dirs.rules = await writeFakeServer(dir, 'rules', { mc: '1.21.9', props: 'pvp=true\n' });
    dirs.mem = await writeFakeServer(dir, 'mem', { mc: '1.16.5', extra: { xmxMb: 512, extraJvm: [LOG4J, '-Xss2M'] } });
    dirs.jv = await writeFakeServer(dir, 'jv', { mc: '1.20.1' });
    dirs.big = await writeFakeServer(dir, 'big', { mc: '1.20.1', extra: { xmxMb: 1048576 } });
    javaPath = JSON.parse(readFileSync(join(dirs.jv, 'instance.json'), 'utf8')).javaPath;
    // A runtime the program downloaded.
    mkdirSync(join(dir, 'runtimes', 'java-21', 'bin'), { recursive: true });
    copyFileSync(javaPath, join(dir, 'runtimes', 'java-21', 'bin', 'java'));
    chmodSync(join(dir, 'runtimes', 'java-21', 'bin', 'java'), 0o755);
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
});

// The detail page of one server on one tab, through its address.
async function openTab(name, tab, setup) {
  const page = await newPage(browser);
  await watchToasts(page);
  if (setup) await setup(page);
  await page.goto(`${prog.url}#/inst/${encodeURIComponent(name)}/${tab}`, { waitUntil: 'load' });
  await until(page, () => document.querySelector('#det-body .props-common, #det-body .props-raw, #det-body .props-jvm, #det-body .props-empty'), undefined, 20000);
  return page;
}

const barState = (page) => page.$eval('.save-bar .sb-state', (e) => e.textContent);
const toastSeen = (page, text) => until(page, (t) => window.__toastsSeen.includes(t), text);
const toastStarting = (page, text) => until(page, (t) => window.__toastsSeen.some((m) => m.startsWith(t)), text);
async function setValue(page, sel, value) {
  await page.$eval(sel, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); }, value);
}
async function save(page) {
  await click(page, '.save-bar .sb-save');
  await until(page, () => document.querySelector('.save-bar .sb-state').textContent === '所有修改已保存');
}

test('common tab on 1.12.2: the version\'s rows, values as the file has them, only changes written', async () => {
  const page = await openTab('old', 'common');
  const got = await page.evaluate(() => {
    const ctl = (k) => document.querySelector(`[data-prop="${k}"]`);
    return {
      keys: [...document.querySelectorAll('.prop-row .ri-key')].map((e) => e.textContent),
      levelType: [ctl('level-type').tagName, ctl('level-type').type, ctl('level-type').value],
      rcon: [ctl('rcon.password').type, ctl('rcon.password').value],
      maxPlayers: [ctl('max-players').type, ctl('max-players').value],
      viewDistance: [ctl('view-distance').type, ctl('view-distance').value, ctl('view-distance').getAttribute('aria-label')],
      whiteList: ctl('white-list').checked, pvp: ctl('pvp').checked,
      difficulty: [ctl('difficulty').value, ctl('difficulty').selectedOptions[0].textContent],
      chips: [...document.querySelectorAll('.props-chips .chip')].map((c) => c.textContent),
      fresh: !!document.querySelector('.props-fresh'), rules: document.querySelectorAll('[data-rule]').length,
      restart: document.querySelector('[data-search^="视距"] .ri-restart').textContent,
      note: document.querySelector('.save-bar .sb-note'),
    };
  });
  for (const k of ['max-build-height', 'snooper-enabled', 'level-type', 'pvp', 'spawn-animals']) assert.ok(got.keys.includes(k), k);
  for (const k of ['simulation-distance', 'enforce-whitelist', 'previews-chat', 'hide-online-players']) assert.ok(!got.keys.includes(k), k);
  assert.deepEqual(got.levelType, ['INPUT', 'text', 'DEFAULT']);
  assert.deepEqual(got.rcon, ['password', 's3cret']);
  assert.deepEqual(got.maxPlayers, ['text', 'abc']);
  assert.deepEqual(got.viewDistance, ['number', '10', '视距']);
  assert.deepEqual([got.whiteList, got.pvp], [false, true]);
  assert.deepEqual(got.difficulty, ['easy', '简单']);
  assert.deepEqual(got.chips, ['基础与玩法', '世界生成', '玩家与权限', '性能', '网络与远程管理', '资源包', '安全与杂项']);
  assert.deepEqual([got.fresh, got.rules, got.restart, got.note], [false, 0, '重启生效', null]);
  assert.equal(await barState(page), '所有修改已保存');

  await setValue(page, '[data-prop="view-distance"]', '12');
  await click(page, '[data-search^="白名单开关"] .switch');
  await click(page, '[data-search^="玩家互斗"] .switch');
  assert.equal(await barState(page), '3 项修改未保存');
  // Changing a value back is no change.
  await setValue(page, '[data-prop="view-distance"]', '10');
  assert.equal(await barState(page), '2 项修改未保存');
  await setValue(page, '[data-prop="view-distance"]', '12');
  await save(page);
  await toastSeen(page, '已保存 server.properties');
  const want = original.old.replace('white-list=false', 'white-list=true').replace('view-distance=10', 'view-distance=12') + 'pvp=false\n';
  assert.equal(readFileSync(join(dirs.old, 'server.properties'), 'utf8'), want);
  // A second save writes the next change only.
  await page.select('[data-prop="difficulty"]', 'hard');
  await save(page);
  assert.equal(readFileSync(join(dirs.old, 'server.properties'), 'utf8'), `${want}difficulty=hard\n`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('common tab search: one key for blanks and hyphens, groups without hits hidden, Escape clears', async () => {
  const page = await openTab('old', 'common');
  const visible = () => page.$$eval('.prop-row', (rs) => rs.filter((r) => r.offsetParent !== null).map((r) => r.querySelector('.ri-key').textContent));
  await page.type('.props-search input', 'view distance');
  assert.deepEqual(await visible(), ['view-distance']);
  assert.deepEqual(await page.$$eval('.prop-group', (gs) => gs.filter((g) => !g.hidden).map((g) => g.dataset.group)), ['3']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('.props-search input', (e) => e.value), '');
  assert.equal((await visible()).length, await page.$$eval('.prop-row', (rs) => rs.length));
  await setValue(page, '.props-search input', '视距');
  assert.deepEqual(await visible(), ['view-distance']);
  await setValue(page, '.props-search input', 'RCON');
  assert.deepEqual(await visible(), ['enable-rcon', 'rcon.port', 'rcon.password', 'broadcast-rcon-to-ops']);
  // A chip scrolls its group into view.
  await setValue(page, '.props-search input', '');
  const top = () => page.$eval('.prop-group[data-group="4"]', (g) => Math.round(g.getBoundingClientRect().top));
  assert.ok(await top() > 900);
  await click(page, '.props-chips .chip:nth-child(5)');
  await until(page, () => { const r = document.querySelector('.prop-group[data-group="4"]').getBoundingClientRect(); return r.top >= 0 && r.top < 250; });
  await page.close();
});

test('MOTD editor: codes at the caret or the end, a text-only preview, the save bar sees it', async () => {
  const page = await openTab('old', 'common');
  // Never focused: the code goes to the end.
  await click(page, '.mc-swatch[data-code="c"]');
  assert.equal(await page.$eval('.motd-in', (e) => e.value), 'Hello §aWorld§c');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'motd-in');
  await page.$eval('.motd-in', (e) => { e.focus(); e.setSelectionRange(0, 0); });
  await click(page, '.mc-swatch[data-code="6"]');
  await click(page, '.mc-style[data-code="l"]');
  const after = await page.$eval('.motd-in', (e) => [e.value, e.selectionStart]);
  assert.deepEqual(after, ['§6§lHello §aWorld§c', 4]);
  const spans = await page.$$eval('.motd-preview span', (ss) => ss.map((s) => [s.textContent, s.style.color, s.style.fontWeight]));
  assert.deepEqual(spans, [['Hello ', 'rgb(255, 170, 0)', '600'], ['World', 'rgb(85, 255, 85)', '']]);
  assert.equal(await barState(page), '1 项修改未保存');
  assert.deepEqual(await page.$$eval('.motd-palette .mc-swatch', (bs) => bs.map((b) => b.title).join('')), '§0§1§2§3§4§5§6§7§8§9§a§b§c§d§e§f');
  await setValue(page, '.motd-in', '<img src=x onerror="window.__hit=1">§lB');
  assert.deepEqual(await page.$$eval('.motd-preview *', (es) => es.map((e) => e.tagName + e.textContent)), ['SPAN<img src=x onerror="window.__hit=1">', 'SPANB']);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await page.close();
});

test('all-properties tab: file order, labels, search count, filtered rows still saved', async () => {
  const page = await openTab('raw', 'raw');
  const rows = await page.$$eval('.raw-row', (rs) => rs.map((r) => [r.querySelector('.raw-key').textContent, r.querySelector('.raw-label').textContent,
    r.querySelector('input').type, r.querySelector('input').getAttribute('aria-label')]));
  assert.deepEqual(rows.map((r) => r[0]), ['server-port', 'motd', 'custom-plugin-key', 'white-list', 'view-distance', 'rcon.password', 'level-type', 'max-players']);
  assert.deepEqual(rows[4], ['view-distance', '视距', 'text', 'view-distance']);
  assert.deepEqual(rows[2].slice(1, 3), ['', 'text']);
  assert.equal(rows[5][2], 'password');
  const count = () => page.$eval('.raw-count', (e) => e.textContent);
  const noMatch = () => page.$eval('.raw-nomatch', (e) => e.hidden);
  assert.equal(await count(), '共 8 项');
  await setValue(page, '[data-idx="2"]', 'changed value');
  await page.type('.props-search input', 'rcon');
  assert.equal(await count(), '找到 1 项（共 8 项）');
  assert.equal(await noMatch(), true);
  await setValue(page, '.props-search input', 'zzz');
  assert.equal(await count(), '找到 0 项（共 8 项）');
  assert.equal(await noMatch(), false);
  await setValue(page, '.props-search input', ' - ');
  assert.equal(await count(), '共 8 项');
  await setValue(page, '.props-search input', '视距');
  assert.equal(await count(), '找到 1 项（共 8 项）');
  assert.equal(await page.$eval('[data-idx="2"]', (e) => e.closest('tr').hidden), true);
  assert.equal(await barState(page), '1 项修改未保存');
  await save(page);
  await toastSeen(page, '已保存 server.properties');
  assert.equal(readFileSync(join(dirs.raw, 'server.properties'), 'utf8'), original.raw.replace('keep me', 'changed value'));
  await page.focus('.props-search input');
  await page.keyboard.press('Escape');
  assert.equal(await count(), '共 8 项');
  await page.close();
});

test('a file without keys: the first-start notice, the 26.3 whitelist notice, nothing but the change written', async () => {
  const raw = await openTab('fresh', 'raw');
  assert.equal(await raw.$eval('.props-empty', (e) => e.textContent), '配置文件暂未生成；首次启动服务器后，服务端会自动生成全部配置项。');
  await raw.close();
  const page = await openTab('fresh', 'common');
  const got = await page.evaluate(() => ({
    fresh: document.querySelector('.props-fresh')?.textContent,
    notice: document.querySelector('[data-search^="白名单开关"] .prop-notice')?.textContent,
    pvp: (() => { const row = document.querySelector('[data-search^="玩家互斗"]'); const sw = row.querySelector('input');
      return [sw.dataset.rule, sw.disabled, row.querySelector('.gr-tag')?.textContent, !row.querySelector('.rule-wait').hidden && row.querySelector('.ri-sub').textContent.endsWith('（服务器启动后可切换）'),
        sw.closest('.switch').title]; })(),
    spawnAnimals: !!document.querySelector('[data-prop="spawn-animals"]'),
  }));
  assert.equal(got.fresh, '服务器尚未首次启动：部分配置项需等首次启动后由服务端生成，当前已填的值会保留。');
  assert.equal(got.notice, '注意：此版本起白名单默认开启');
  assert.deepEqual(got.pvp, ['pvp', true, '游戏规则', true, '游戏规则：服务器运行时通过 /gamerule 即时生效']);
  assert.equal(got.spawnAnimals, false);
  await page.select('[data-prop="difficulty"]', 'hard');
  await save(page);
  assert.equal(readFileSync(join(dirs.fresh, 'server.properties'), 'utf8'), 'difficulty=hard\n');
  await page.close();
});

test('game-rule switches act on the running server and never touch the file', async () => {
  const before = readFileSync(join(dirs.rules, 'server.properties'), 'utf8');
  assert.equal((await apiCall(prog, '/api/instances/rules/start', { method: 'POST' })).ok, true);
  for (let i = 0; i < 200; i++) {
    const list = await apiCall(prog, '/api/instances');
    if (list.data.find((x) => x.name === 'rules').status === 'running') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const sent = [];
  let refuse = false;
  // Commands go to the program; one refusal is programmed (a stopped server disables the
  // switches before a click could reach it).
  const page = await openTab('rules', 'common', (p) => fakeRoutes(p, {
    'POST /api/instances/rules/command': (req) => {
      sent.push(JSON.parse(req.postData()));
      return refuse ? { status: 409, json: { ok: false, error: '服务器没有在运行' } } : undefined;
    },
  }));
  assert.equal(await page.$eval('.save-bar .sb-note', (e) => e.textContent), '服务器运行中：保存后需重启生效；游戏规则立即生效。');
  assert.equal(await page.$eval('[data-rule="pvp"]', (e) => [e.disabled, e.checked].join()), 'false,true');
  await click(page, '[data-search^="玩家互斗"] .switch');
  await toastSeen(page, '已应用游戏规则 pvp = false');
  assert.deepEqual(sent, [{ cmd: 'gamerule pvp false' }]);
  assert.equal(await barState(page), '所有修改已保存');
  assert.equal(await page.$eval('[data-search^="玩家互斗"] .rule-wait', (e) => e.hidden), true);
  // A refused command turns the switch back.
  refuse = true;
  await click(page, '[data-search^="允许下界"] .switch');
  await toastStarting(page, '无法应用游戏规则 allowEnteringNetherUsingPortals：服务器没有在运行');
  await until(page, () => document.querySelector('[data-rule="allowEnteringNetherUsingPortals"]').checked === true);
  assert.deepEqual(sent.at(-1), { cmd: 'gamerule allowEnteringNetherUsingPortals false' });
  // Once the head shows the server stopped, the switches are disabled on the next visit.
  assert.equal((await apiCall(prog, '/api/instances/rules/stop', { method: 'POST' })).ok, true);
  await until(page, () => document.querySelector('#det-pill').textContent.includes('已停止'), undefined, 30000);
  await page.hover('.props-search input');
  await page.hover('[data-search^="玩家互斗"]');
  await until(page, () => document.querySelector('[data-rule="pvp"]').disabled && !document.querySelector('[data-search^="玩家互斗"] .rule-wait').hidden);
  assert.equal(readFileSync(join(dirs.rules, 'server.properties'), 'utf8'), before);
  await page.close();
});

test('launch tab: stored memory below the control counts as a change; arguments, preset, reset and save', async () => {
  const page = await openTab('mem', 'jvm');
  const state = () => page.evaluate(() => [document.getElementById('jvm-xmx').value, document.getElementById('jvm-args').value,
    document.querySelector('.save-bar .sb-state').textContent]);
  assert.deepEqual(await state(), ['1024', `${LOG4J}\n-Xss2M`, '1 项修改未保存']);
  assert.equal(await page.$eval('.mem-hint', (e) => e.textContent), '现在保存的是 512 MB，低于这里的最低值 1024 MB；保存后按 1024 MB 记录。');
  assert.equal(await page.$eval('.jvm-dir', (e, dir) => e.textContent.startsWith(`服务器文件夹：${dir}`), dirs.mem), true);
  // Line breaks and extra blanks are no change.
  await setValue(page, '#jvm-args', `  ${LOG4J}   -Xss2M\n\n`);
  assert.equal((await state())[2], '1 项修改未保存');
  await click(page, '.jvm-aikar');
  await toastSeen(page, "已填入 Aikar's Flags（保留 log4shell 漏洞缓解参数），保存后生效");
  const preset = (await state())[1].split('\n');
  assert.equal(preset.length, 21);
  assert.deepEqual([preset[0], preset[6], preset[8], preset[20]], ['-XX:+UseG1GC', '-XX:G1NewSizePercent=30', '-XX:G1HeapRegionSize=8M', LOG4J]);
  await click(page, '.jvm-clear');
  await toastSeen(page, '已清空（保留 log4shell 漏洞缓解参数）');
  assert.equal((await state())[1], LOG4J);
  // The preset for 12288 MB takes the big values.
  await setValue(page, '.mem-exact', '12288');
  await click(page, '.jvm-aikar');
  assert.equal((await state())[1].split('\n')[6], '-XX:G1NewSizePercent=40');
  // Save arguments without the mitigation: the server adds it back, and that is no change.
  await setValue(page, '.mem-exact', '2048');
  await setValue(page, '#jvm-args', '-Xss4M');
  await save(page);
  await toastSeen(page, '已保存内存与 JVM 参数（已自动补回 log4shell 漏洞缓解参数）');
  assert.deepEqual(await state(), ['2048', `-Xss4M\n${LOG4J}`, '所有修改已保存']);
  const stored = JSON.parse(readFileSync(join(dirs.mem, 'instance.json'), 'utf8'));
  assert.deepEqual([stored.xmxMb, stored.extraJvm], [2048, ['-Xss4M', LOG4J]]);
  await page.close();
});

test('launch tab: a stored memory above the usual maximum is shown as it is, without a change', async () => {
  const page = await openTab('big', 'jvm');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('jvm-xmx').value, document.querySelector('.mem-exact').value,
    document.querySelector('.save-bar .sb-state').textContent, !!document.querySelector('.mem-hint')]), ['1048576', '1048576', '所有修改已保存', false]);
  await page.close();
});

test('Java choice: options, switching to a listed runtime, a refusal, a download going to its task', async () => {
  let putBody = null;
  // The program scans this computer's Javas at start; the list is given here so that the
  // options do not depend on the machine. The changes go to the program.
  const javas = { portable: [{ major: 21, path: join(prog.dir, 'runtimes', 'java-21', 'bin', 'java') }],
    scanned: [{ path: javaPath, major: 17, version: '17.0.9' }, { path: join(prog.dir, 'gone', 'java'), major: 11, version: '11.0.2' }] };
  const page = await openTab('jv', 'jvm', (p) => fakeRoutes(p, {
    'GET /api/javas': () => ({ json: { ok: true, data: javas } }),
    'PUT /api/instances/jv/java': (req) => {
      const body = JSON.parse(req.postData());
      if (body.major !== 25) return undefined;
      putBody = body;
      return { json: { ok: true, data: { taskId: 'task-25' } } };
    },
  }));
  await until(page, () => document.querySelectorAll('#jvm-java option').length > 1);
  const options = () => page.$$eval('#jvm-java option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(await options(), ['Java 21（Tarnhold 下载的）', `Java 17（本机装的 17.0.9：${javaPath}） · 现在用的`,
    `Java 11（本机装的 11.0.2：${join(prog.dir, 'gone', 'java')}）`, 'Java 8（本机没有，下载一份，约 50 MB）',
    'Java 16（本机没有，下载一份，约 50 MB）', 'Java 25（本机没有，下载一份，约 50 MB）']);
  const btn = () => page.$eval('.jvm-java-set', (b) => b.disabled);
  assert.equal(await btn(), true);
  assert.equal(await page.$eval('#jvm-java', (s) => s.selectedOptions[0].textContent.endsWith(' · 现在用的')), true);
  await page.select('#jvm-java', '2');
  assert.equal(await btn(), false);
  await click(page, '.jvm-java-set');
  await toastStarting(page, '无法更换 Java');
  assert.equal(await btn(), false);
  await page.select('#jvm-java', '0');
  await click(page, '.jvm-java-set');
  await toastSeen(page, '已换成 Java 21，下次启动生效');
  assert.equal((await options())[0], 'Java 21（Tarnhold 下载的） · 现在用的');
  assert.equal(await btn(), true);
  const stored = JSON.parse(readFileSync(join(dirs.jv, 'instance.json'), 'utf8'));
  assert.deepEqual([stored.javaMajor, stored.javaPath], [21, join(prog.dir, 'runtimes', 'java-21', 'bin', 'java')]);
  assert.equal(await page.$eval('[data-java-badge]', (b) => b.textContent), 'Java 21');
  await page.select('#jvm-java', '5');
  await click(page, '.jvm-java-set');
  await until(page, () => location.hash === '#/task/task-25');
  assert.deepEqual(putBody, { major: 25, path: '' });
  await page.close();
});
