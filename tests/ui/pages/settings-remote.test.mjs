// The settings page's remote access, notification, startup and about sections against the
// real program in a temporary data root: every write is read back from config.json (or
// the file the program keeps for it). Programmed replies only where the program cannot be
// made to answer so here: a LAN caller's view, a live LAN listener with addresses, an
// update, a failing save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fakeRoutes, until, sleep, apiCall, click } from '../harness.mjs';
import { useSettingsEnv, readConfig, configWhen, toastWith, configPuts, openPage, appReply } from './settings-support.mjs';

const env = useSettingsEnv({ config: { source: 'official' } });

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
  const info = await apiCall(env.prog, '/api/app');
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

test('remote while live: the best-ranked address first, one button per address, the QR code reads back', async () => {
  const page = await openPage('#/settings/remote', (p) => fakeRoutes(p, {
    'GET /api/app': appReply({ lanActive: true, lanSet: true, config: { listenLan: true }, ips: ['172.20.0.1', '10.0.0.5', '192.168.1.8'] }),
  }));
  await until(page, () => document.querySelector('#qr-box svg'));
  const port = new URL(env.prog.base).port;
  assert.equal(await page.$eval('#qr-box', (b) => b.getAttribute('aria-label')), `访问地址二维码：http://192.168.1.8:${port}`);
  assert.equal(await page.$eval('#qr-addr', (b) => b.textContent), `http://192.168.1.8:${port}`);
  assert.deepEqual(await page.$$eval('[data-ip]', (bs) => bs.map((b) => `${b.dataset.ip}:${b.getAttribute('aria-pressed')}`)),
    ['192.168.1.8:true', '10.0.0.5:false', '172.20.0.1:false']);
  await click(page, '[data-ip="10.0.0.5"]');
  assert.equal(await page.$eval('#qr-addr', (b) => b.textContent), `http://10.0.0.5:${port}`);
  const shot = join(env.prog.dir, 'qr.png');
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
  // An unchanged address leaves the button disabled; a click on it must send nothing
  // (the waiting click helper would wait for it to be enabled).
  assert.equal(await lan.$eval('#hook-save', (b) => b.disabled), true);
  await lan.click('#hook-save');
  await sleep(300);
  assert.equal(puts.length, 0);
  await lan.close();

  const clear = await openPage('#/settings/notify');
  await until(clear, () => document.getElementById('hook-url'));
  assert.equal(await clear.$eval('#hook-url', (i) => i.value), HOOK);
  await clear.$eval('#hook-url', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
  await click(clear, '#hook-save');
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
  const entries = readdirSync(join(env.xdg, 'autostart'));
  assert.equal(entries.length, 1);
  assert.equal((await apiCall(env.prog, '/api/app')).data.autoStart, true);
  await click(page, 'input[data-cfg="autoStart"]');
  await until(page, () => !document.querySelector('input[data-cfg="autoStart"]').checked && !document.querySelector('input[data-cfg="autoStart"]').disabled);
  assert.equal((await apiCall(env.prog, '/api/app')).data.autoStart, false);
  await page.close();

  const failing = await openPage('#/settings/startup', (p) => fakeRoutes(p, {
    'PUT /api/config': () => ({ status: 500, json: { ok: false, error: '磁盘已满' } }),
  }));
  await until(failing, () => document.querySelector('input[data-cfg="minimizeToTray"]')?.checked);
  await click(failing, 'input[data-cfg="minimizeToTray"]');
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
  assert.equal(env.prog.child.exitCode, null);
  await click(page, '#app-quit');
  await until(page, () => document.querySelector('.modal [data-act="ok"]'));
  await click(page, '.modal [data-act="ok"]');
  await until(page, () => document.getElementById('app').textContent === 'Tarnhold 正在停止服务器并退出，可以关闭此页面了。');
  await new Promise((resolve) => { if (env.prog.child.exitCode !== null) resolve(); else env.prog.child.once('exit', resolve); });
  await page.close();
});
