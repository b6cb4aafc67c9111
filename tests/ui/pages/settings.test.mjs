// The settings page's shell, the first-run card, the background picture and the
// appearance against the real program in a temporary data root: every write is read back
// from config.json. Programmed replies only where the program cannot be made to answer
// so here: a late reply, a failing save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeRoutes, until, sleep, click, focusWalk } from '../harness.mjs';
import { useSettingsEnv, readConfig, configWhen, toastWith, openPage, openSection } from './settings-support.mjs';

const env = useSettingsEnv({ config: { source: 'mirror' }, firstRun: true });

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
    assert.deepEqual(seen.filter((s) => s !== 'inside'), [], `${key} left the card: ${seen.join(', ')}`);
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
