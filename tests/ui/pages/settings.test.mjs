// The settings page, the first-run card and the background picture against the real
// program in a temporary data root: every write is read back from config.json (or the
// file the program keeps for it). Programmed replies only where the program cannot be
// made to answer so here: a LAN caller's view, a live LAN listener with addresses, a
// folder picker on a desktop, a late reply, an update, a failing save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, newPage, fakeRoutes, until, sleep, apiCall, click, focusWalk } from '../harness.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
let prog;
let browser;
let xdg;
before(async () => {
  // Start at login writes its entry here instead of the user's own folder.
  xdg = mkdtempSync(join(tmpdir(), 'th-xdg-'));
  process.env.XDG_CONFIG_HOME = xdg;
  prog = await startProgram(async (dir) => {
    writeFileSync(join(dir, 'config.json'), JSON.stringify({ source: 'mirror' }));
    mkdirSync(join(dir, 'bg'));
    writeFileSync(join(dir, 'bg', 'a b.png'), PNG);
    writeFileSync(join(dir, 'bg', 'c.png'), PNG);
  }, { firstRun: true });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  rmSync(xdg, { recursive: true, force: true });
});

const readConfig = () => JSON.parse(readFileSync(join(prog.dir, 'config.json'), 'utf8'));
// Waits until config.json satisfies `fn`; returns it.
async function configWhen(fn, what) {
  for (let i = 0; i < 200; i++) {
    try { const c = readConfig(); if (fn(c)) return c; } catch (e) { /* being replaced */ }
    await sleep(50);
  }
  assert.fail(`config.json never ${what}: ${readFileSync(join(prog.dir, 'config.json'), 'utf8')}`);
}
const toastWith = (page, text) => until(page, (t) => [...document.querySelectorAll('#toasts .toast')].some((el) => el.textContent.includes(t)), text);
const configPuts = (page) => {
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/config') puts.push(JSON.parse(r.postData())); });
  return puts;
};

async function openPage(hash, setup) {
  const page = await newPage(browser);
  if (setup) await setup(page);
  await page.goto(prog.url.replace(/#.*$/, '') + (hash || ''));
  return page;
}
async function openSection(page, id) {
  await page.evaluate((id) => { location.hash = `#/settings/${id}`; }, id);
  await until(page, (id) => { const b = document.getElementById('set-body'); return b && b.dataset.sec === id && b.children.length > 0; }, id);
}

test('first run: the card cannot be dismissed, a failed save closes it until the next load, accepting stores the choices', async () => {
  const failing = await openPage('', (p) => fakeRoutes(p, { 'PUT /api/config': () => ({ status: 500, json: { ok: false, error: '写入失败' } }) }));
  await until(failing, () => document.getElementById('onboard-card'));
  await failing.keyboard.press('Escape');
  await failing.mouse.click(5, 5);
  await sleep(300);
  assert.ok(await failing.$('#onboard-card'), 'Escape and a click outside leave the card');
  assert.equal(await failing.$eval('input[name="ob-source"]:checked', (el) => el.value), 'mirror');
  assert.equal(await failing.$eval('#ob-go', (b) => b.disabled), true);
  // The card holds the focus: the page behind is inert.
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen = await focusWalk(failing, key, 8, '#onboard-card');
    assert.deepEqual(seen.filter((s) => s !== 'inside' && s !== 'body'), [], `${key} left the card: ${seen.join(', ')}`);
  }
  assert.equal(await failing.evaluate(() => document.getElementById('app').inert), true);
  await click(failing, '#ob-agree');
  assert.equal(await failing.$eval('#ob-go', (b) => b.disabled), false);
  await click(failing, '#ob-go');
  await toastWith(failing, '无法保存首次使用的设置');
  await until(failing, () => !document.getElementById('onboard-card'));
  assert.equal(await failing.evaluate(() => document.getElementById('app').inert), false);
  await failing.close();
  assert.equal(readConfig().onboarded, undefined);

  const page = await openPage();
  await until(page, () => document.getElementById('onboard-card'));
  assert.match(await page.$eval('.ob-path', (el) => el.textContent), /servers$/);
  assert.match(await page.$eval('.ob-agree a', (a) => a.href), /^https:\/\/www\.minecraft\.net\//);
  await click(page, 'input[name="ob-source"][value="official"]');
  await click(page, '#ob-agree');
  await click(page, '#ob-go');
  await until(page, () => !document.getElementById('onboard-card'));
  const cfg = await configWhen((c) => c.onboarded, 'marked the first run done');
  assert.deepEqual([cfg.source, cfg.onboarded, cfg.tosAccepted], ['official', true, true]);
  await page.reload();
  await until(page, () => document.querySelector('#main .page-head'));
  await sleep(500);
  assert.equal(await page.$('#onboard-card'), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the background picture is one of the bg folder\'s images, served by the program', async () => {
  const page = await openPage();
  const bg = await until(page, () => document.body.classList.contains('has-bg') && document.body.style.getPropertyValue('--bg-image'));
  assert.ok(['url("/bg/a%20b.png")', 'url("/bg/c.png")'].includes(bg), bg);
  const status = await page.evaluate((u) => fetch(u).then((r) => r.status), bg.slice(5, -2));
  assert.equal(status, 200);
  await page.close();
});

test('the shell: unknown sections open the appearance, the list stays while sections change', async () => {
  const page = await openPage('#/settings');
  await until(page, () => document.getElementById('set-body')?.dataset.sec === 'appearance');
  assert.equal(await page.$eval('#set-eyebrow', (el) => el.textContent), '设置 / 外观');
  await page.evaluate(() => { document.querySelector('.set-nav').__kept = true; });
  const labels = await page.$$eval('.set-nav > a', (as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
  assert.deepEqual(labels.map((l) => l[1]), ['外观', '下载与网络', '存储位置', 'Java 运行时', '远程访问', '通知与集成', 'AI（可选）', '启动与托盘', '更新与关于']);
  assert.equal(labels[6][0], '#/settings/ai');
  assert.equal(await page.$eval('.set-nav', (n) => n.getAttribute('aria-label')), '设置分区');
  for (const id of ['download', 'storage', 'notify', 'startup', 'about']) await openSection(page, id);
  await page.evaluate(() => { location.hash = '#/settings/unknown'; });
  await until(page, () => document.getElementById('set-body')?.dataset.sec === 'appearance' && document.querySelector('.scheme-grid'));
  assert.equal(await page.evaluate(() => document.querySelector('.set-nav').__kept), true, 'the section list was rebuilt');
  assert.equal(await page.$eval('.set-nav > a[aria-current="page"]', (a) => a.dataset.sec), 'appearance');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a late reply for a section the user already left is dropped', async () => {
  let slow = false;
  const page = await openPage('#/settings/about', (p) => fakeRoutes(p, {
    'GET /api/app': async () => { if (slow) { slow = false; await sleep(1500); } return undefined; },
  }));
  await until(page, () => document.getElementById('set-body')?.dataset.sec === 'about');
  slow = true;
  await click(page, '.set-nav > a[data-sec="storage"]');
  await sleep(100);
  await click(page, '.set-nav > a[data-sec="notify"]');
  await until(page, () => document.getElementById('set-body')?.dataset.sec === 'notify');
  await sleep(2000);
  assert.equal(await page.$eval('#set-body', (b) => b.dataset.sec), 'notify');
  assert.equal(await page.$('#set-body [data-change]'), null, 'the storage section was drawn late');
  assert.equal(await page.$eval('#set-eyebrow', (el) => el.textContent), '设置 / 通知与集成');
  await page.close();
});

test('appearance: mode, scheme and accent apply at once, are stored per device and keep the focus', async () => {
  const page = await openPage('#/settings/appearance');
  await until(page, () => document.querySelector('.scheme-grid'));
  await click(page, '[data-mode="dark"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.mode), 'dark');
  assert.equal(await page.$eval('[data-mode="dark"]', (b) => b.getAttribute('aria-checked')), 'true');
  await click(page, '[data-scheme-id="nord"]');
  await click(page, '[data-acc="rose"]');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.scheme, document.documentElement.dataset.accent,
    localStorage.getItem('vst_theme'), localStorage.getItem('vst_scheme'), localStorage.getItem('vst_accent'), document.activeElement.dataset.acc]),
  ['nord', 'rose', 'dark', 'nord', 'rose', 'rose']);
  assert.equal(await page.$eval('.scheme-card.on', (c) => c.dataset.schemeId), 'nord');
  assert.equal(await page.$eval('.scheme-card[data-scheme-id="github"] .preview', (p) => `${p.dataset.theme} ${p.dataset.accent}`), 'dark rose');
  // The sidebar's theme button keeps the open section in step.
  await click(page, '#theme-btn');
  assert.equal(await page.$eval('.seg > .on', (b) => b.dataset.mode), 'auto');
  await click(page, '[data-acc="auto"]');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('appearance: each choice group is one Tab stop, and the arrow keys move and choose within it', async () => {
  const page = await openPage('#/settings/appearance');
  await until(page, () => document.querySelector('.acc-row'));
  await click(page, '[data-scheme-id="craft"]');
  await click(page, '[data-acc="auto"]');
  await click(page, '[data-mode="light"]');
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return a.dataset.mode ? `mode ${a.dataset.mode}` : a.dataset.schemeId ? `scheme ${a.dataset.schemeId}` : a.dataset.acc ? `accent ${a.dataset.acc}` : a.tagName;
  });
  // One stop per group: the chosen item, then the next group.
  assert.deepEqual(await page.$$eval('[role="radiogroup"]', (gs) => gs.map((g) => [...g.querySelectorAll('[role="radio"]')].filter((r) => r.tabIndex === 0).length)), [1, 1, 1]);
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'scheme craft');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'accent auto');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.equal(await focused(), 'mode light');
  // Arrows move and choose, wrapping at the ends; Home and End go to the first and last.
  await page.keyboard.press('ArrowRight');
  assert.deepEqual([await focused(), await page.evaluate(() => document.documentElement.dataset.themePref)], ['mode dark', 'dark']);
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(), 'mode auto');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focused(), 'mode dark');
  await page.keyboard.press('Tab');
  await page.keyboard.press('End');
  assert.deepEqual([await focused(), await page.evaluate(() => localStorage.getItem('vst_scheme'))], ['scheme solarized', 'solarized']);
  await page.keyboard.press('Home');
  assert.equal(await focused(), 'scheme craft');
  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual([await focused(), await page.evaluate(() => document.documentElement.dataset.accent)], ['accent blue', 'blue']);
  await click(page, '[data-acc="auto"]');
  await click(page, '[data-mode="auto"]');
  assert.deepEqual(page.errors, []);
  await page.close();
});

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
  const info = await apiCall(prog, '/api/app');
  assert.equal(info.data.cfKeySet, true);
  for (const text of [JSON.stringify(info), readFileSync(join(prog.dir, 'config.json'), 'utf8'),
    readFileSync(join(prog.dir, 'secrets.json'), 'utf8'), await page.content()]) {
    assert.ok(!text.includes('cfKeyOnlyForThisTest'), 'the key shows in the clear');
  }
  await click(page, '#cf-clear');
  await until(page, () => document.querySelector('.modal [data-act="ok"]'));
  assert.equal(await page.$eval('.modal .m-title', (t) => t.textContent), '清除 CurseForge API Key？');
  await click(page, '.modal [data-act="ok"]');
  await toastWith(page, '已清除 CurseForge API Key');
  await until(page, () => !document.getElementById('cf-clear'));
  assert.equal((await apiCall(prog, '/api/app')).data.cfKeySet, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('storage: a picked folder and the default again reach config.json; a cancelled picker sends nothing', async () => {
  const target = join(prog.dir, 'elsewhere', '服务器');
  let pick = target;
  const page = await openPage('#/settings/storage', (p) => fakeRoutes(p, {
    'POST /api/pickdir': () => ({ json: { ok: true, data: { path: pick } } }),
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
  await until(page, (d) => [...document.querySelectorAll('.ri-key')].some((k) => k.textContent === d), join(prog.dir, 'servers'));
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

test('remote: switching on without a password waits for it; saving sends both; the password is never shown back', async () => {
  const page = await openPage('#/settings/remote');
  const puts = configPuts(page);
  await until(page, () => document.getElementById('lan-on'));
  await click(page, '#lan-on');
  assert.equal(await page.$eval('#lan-on', (i) => i.checked), false);
  assert.equal(await page.$eval('#lan-pw-err', (e) => e.textContent), '先设置访问密码：填好后点「保存」，局域网访问会一起开启');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lan-pw');
  assert.equal(puts.length, 0);
  await page.type('#lan-pw', 'hunter2-局域网');
  assert.equal(await page.$eval('#lan-pw-err', (e) => e.textContent), '');
  await page.keyboard.press('Enter');
  await toastWith(page, '访问密码已保存，已开启局域网访问，重启 Tarnhold 后生效');
  assert.deepEqual(puts, [{ listenLan: true, lanPassword: 'hunter2-局域网' }]);
  const cfg = await configWhen((c) => c.listenLan, 'switched LAN access on');
  assert.match(cfg.accessPasswordHash, /^\$2[aby]\$/);
  await until(page, () => document.getElementById('lan-on')?.checked && document.querySelector('#set-body').textContent.includes('重启 Tarnhold 后生效'));
  assert.equal(await page.$eval('#lan-pw', (i) => `${i.value}|${i.placeholder}`), '|已设置（输入新密码可修改）');
  const info = await apiCall(prog, '/api/app');
  assert.equal(info.data.lanSet, true);
  assert.ok(!JSON.stringify(info).includes('hunter2') && !JSON.stringify(info).includes(cfg.accessPasswordHash));
  assert.ok(!(await page.content()).includes('hunter2'));
  // Saving with an empty field asks for a new password.
  await click(page, '#lan-pw-save');
  assert.equal(await page.$eval('#lan-pw-err', (e) => e.textContent), '输入新密码再保存');
  await click(page, '#lan-on');
  await toastWith(page, '已关闭局域网访问');
  await configWhen((c) => !c.listenLan, 'switched LAN access off');
  assert.deepEqual(puts.at(-1), { listenLan: false });
  // The firewall commands of this system, for ufw and for firewalld, name the same port.
  const commands = await page.$$eval('.cmd-line', (ps) => ps.map((p) => p.textContent));
  assert.equal(commands.length, 2, commands.join('\n'));
  const port = /^sudo ufw allow (\d+)\/tcp$/.exec(commands[0]);
  assert.ok(port, commands[0]);
  assert.equal(commands[1], `sudo firewall-cmd --permanent --add-port=${port[1]}/tcp && sudo firewall-cmd --reload`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The program's own /api/app reply with `over` laid over it.
function appReply(over) {
  return async () => {
    const real = await apiCall(prog, '/api/app');
    const data = { ...real.data, ...over, config: { ...real.data.config, ...(over.config || {}) } };
    return { json: { ok: true, data } };
  };
}

test('remote while live: the best-ranked address first, one button per address, the QR code reads back', async () => {
  const page = await openPage('#/settings/remote', (p) => fakeRoutes(p, {
    'GET /api/app': appReply({ lanActive: true, lanSet: true, config: { listenLan: true }, ips: ['172.20.0.1', '10.0.0.5', '192.168.1.8'] }),
  }));
  await until(page, () => document.querySelector('#qr-box svg'));
  const port = new URL(prog.base).port;
  assert.equal(await page.$eval('#qr-box', (b) => b.getAttribute('aria-label')), `访问地址二维码：http://192.168.1.8:${port}`);
  assert.equal(await page.$eval('#qr-addr', (b) => b.textContent), `http://192.168.1.8:${port}`);
  assert.deepEqual(await page.$$eval('[data-ip]', (bs) => bs.map((b) => `${b.dataset.ip}:${b.getAttribute('aria-pressed')}`)),
    ['192.168.1.8:true', '10.0.0.5:false', '172.20.0.1:false']);
  await click(page, '[data-ip="10.0.0.5"]');
  assert.equal(await page.$eval('#qr-addr', (b) => b.textContent), `http://10.0.0.5:${port}`);
  const shot = join(prog.dir, 'qr.png');
  await (await page.$('#qr-box')).screenshot({ path: shot });
  const read = execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', shot]).toString().trim();
  assert.equal(read, `http://10.0.0.5:${port}`);
  await page.close();

  const single = await openPage('#/settings/remote', (p) => fakeRoutes(p, {
    'GET /api/app': appReply({ lanActive: true, lanSet: true, config: { listenLan: true }, ips: ['10.1.2.3'] }),
  }));
  await until(single, () => document.querySelector('#qr-box svg'));
  assert.equal(await single.$$eval('[data-ip]', (b) => b.length), 0);
  await single.close();
});

test('notify: the address is stored and cleared; a LAN caller sees only its start and cannot resend it', async () => {
  const HOOK = 'https://hooks.example.com/robot/send?access_token=s3cr3t';
  const page = await openPage('#/settings/notify');
  await until(page, () => document.getElementById('hook-url'));
  await page.type('#hook-url', HOOK);
  await click(page, '#hook-save');
  await toastWith(page, 'Webhook 已保存，即时生效');
  await configWhen((c) => c.webhookUrl === HOOK, 'took the webhook');
  await page.close();

  const lan = await openPage('#/settings/notify', (p) => fakeRoutes(p, {
    'GET /api/app': appReply({ local: false, config: { webhookUrl: 'https://hooks.example.com/***' } }),
  }));
  const puts = configPuts(lan);
  await until(lan, () => document.getElementById('hook-url'));
  assert.equal(await lan.$eval('#hook-url', (i) => i.value), 'https://hooks.example.com/***');
  assert.match(await lan.$eval('#set-body .ri-sub', (s) => s.textContent), /从局域网打开时只显示地址的开头/);
  assert.ok(!(await lan.content()).includes('s3cr3t'));
  await lan.focus('#hook-url');
  assert.deepEqual(await lan.$eval('#hook-url', (i) => [i.selectionStart, i.selectionEnd, i.value.length]), [0, 29, 29]);
  await lan.keyboard.press('Enter');
  await lan.click('#hook-save');
  await sleep(300);
  assert.equal(puts.length, 0);
  await lan.close();

  const clear = await openPage('#/settings/notify');
  await until(clear, () => document.getElementById('hook-url'));
  assert.equal(await clear.$eval('#hook-url', (i) => i.value), HOOK);
  await clear.$eval('#hook-url', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  await clear.click('#hook-save');
  await toastWith(clear, '已关闭 Webhook 推送');
  await configWhen((c) => !c.webhookUrl, 'dropped the webhook');
  await clear.close();
});

test('startup: the tray and start-at-login switches write their settings; a failure flips the switch back', async () => {
  const page = await openPage('#/settings/startup');
  await until(page, () => document.querySelector('input[data-cfg="minimizeToTray"]'));
  await click(page, 'input[data-cfg="minimizeToTray"]');
  await toastWith(page, '已开启');
  await configWhen((c) => c.minimizeToTray === true, 'took the tray setting');
  await click(page, 'input[data-cfg="autoStart"]');
  await until(page, () => !document.querySelector('input[data-cfg="autoStart"]').disabled);
  const entries = readdirSync(join(xdg, 'autostart'));
  assert.equal(entries.length, 1);
  assert.equal((await apiCall(prog, '/api/app')).data.autoStart, true);
  await click(page, 'input[data-cfg="autoStart"]');
  await until(page, () => !document.querySelector('input[data-cfg="autoStart"]').checked && !document.querySelector('input[data-cfg="autoStart"]').disabled);
  assert.equal((await apiCall(prog, '/api/app')).data.autoStart, false);
  await page.close();

  const failing = await openPage('#/settings/startup', (p) => fakeRoutes(p, {
    'PUT /api/config': () => ({ status: 500, json: { ok: false, error: '磁盘已满' } }),
  }));
  await until(failing, () => document.querySelector('input[data-cfg="minimizeToTray"]')?.checked);
  await failing.click('input[data-cfg="minimizeToTray"]');
  await toastWith(failing, '无法关闭「最小化到系统托盘」：磁盘已满');
  assert.equal(await failing.$eval('input[data-cfg="minimizeToTray"]', (i) => i.checked), true);
  assert.equal(readConfig().minimizeToTray, true);
  await failing.close();
});

test('about: the update repository and the start check are stored; an update found offers the restart', async () => {
  const page = await openPage('#/settings/about', (p) => fakeRoutes(p, {
    'POST /api/update/check': () => ({ json: { ok: true, data: { current: '3.1.1', latest: { tag: 'v9.9.9' }, hasUpdate: true } } }),
    'POST /api/update/apply': () => ({ json: { ok: true, data: 'updating' } }),
  }));
  await until(page, () => document.getElementById('upd-repo'));
  assert.match(await page.$eval('#set-body', (b) => b.textContent), /NOT AN OFFICIAL MINECRAFT PRODUCT/);
  await page.$eval('#upd-repo', (i) => { i.value = ''; });
  await page.type('#upd-repo', ' someone/Tarnhold ');
  await click(page, '#upd-repo-save');
  await toastWith(page, '更新仓库已保存');
  await configWhen((c) => c.updateRepo === 'someone/Tarnhold', 'took the repository');
  await click(page, 'input[data-cfg="checkUpdateOnStart"]');
  await toastWith(page, '已开启启动时检查更新');
  await configWhen((c) => c.checkUpdateOnStart === true, 'took the start check');
  await click(page, '#upd-check');
  await until(page, () => document.getElementById('upd-apply'));
  assert.equal(await page.$eval('.upd-found', (s) => s.textContent), '发现新版本 v9.9.9（当前 v3.1.1）');
  await click(page, '#upd-apply');
  await until(page, () => document.getElementById('app').textContent === '正在更新，程序将自动重启…');
  await page.close();
});

test('about: quitting asks first, then the program stops and the page says so', async () => {
  const page = await openPage('#/settings/about');
  await until(page, () => document.getElementById('app-quit'));
  await click(page, '#app-quit');
  await until(page, () => document.querySelector('.modal [data-act="cancel"]'));
  await click(page, '.modal [data-act="cancel"]');
  await sleep(300);
  assert.equal(prog.child.exitCode, null);
  await click(page, '#app-quit');
  await until(page, () => document.querySelector('.modal [data-act="ok"]'));
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => document.getElementById('app').textContent === 'Tarnhold 正在停止服务器并退出，可以关闭此页面了。');
  await new Promise((resolve) => { if (prog.child.exitCode !== null) resolve(); else prog.child.once('exit', resolve); });
  await page.close();
});
