// The AI settings section against the real program and the scripted AI provider
// (fakeai with ping.json): first visit, save then test, the key-drop question, an
// unsaved form refusing the test, quotas, own prices, and a real LAN browser's read-only view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { networkInterfaces } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProgram, launchBrowser, newPage, apiCall, until, startFakeAI, click } from '../harness.mjs';

const script = fileURLToPath(new URL('../../fixtures/fakeai/ping.json', import.meta.url));
let fake;
let prog;
let browser;
let page;

before(async () => {
  prog = await startProgram();
  fake = await startFakeAI(script);
  fake.base = `${fake.origin}/v1`;
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (fake) fake.stop();
});

// Draws the section into a fresh element of a view of its own (the page drawn before
// stops polling) and waits for its form.
async function draw() {
  await page.evaluate(() => {
    document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());
    dirtyCheck = null;
    const body = document.createElement('div');
    body.id = 'ai-body';
    const gen = beginCreateView();
    Main().replaceChildren(body);
    setAI(body, {}, gen);
  });
  await until(page, () => document.querySelector('#ai-body #ai-form') || document.querySelector('#ai-body .err-box'));
}
const toasts = () => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent));
const untilToast = (re) => until(page, (src) => [...document.querySelectorAll('#toasts .toast')].some((t) => new RegExp(src).test(t.textContent)), re.source, 20000);
async function setField(sel, value) {
  await page.evaluate((sel, value) => {
    const el = document.querySelector(sel);
    el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  }, sel, value);
}

test('first visit: nothing chosen, no danger zone, no test', async () => {
  await page.evaluate(() => { location.hash = '#/settings/ai'; });
  await until(page, () => document.querySelector('#set-body #ai-form'));
  await draw();
  assert.deepEqual(await page.evaluate(() => {
    const sel = document.querySelector('#ai-preset');
    return [sel.options[0].textContent, sel.value, !!document.querySelector('#ai-off'), document.querySelector('#ai-test').disabled,
      document.querySelector('#ai-key').autocomplete, document.querySelector('#ai-test-sub').textContent];
  }), ['未选择', '', false, true, 'off', '先把服务商、Key 和模型填好并保存']);
  assert.match(await page.evaluate(() => document.querySelector('.ai-status').textContent), /^未启用/);
  // Saving with nothing chosen fails with the reason.
  await setField('#ai-model', 'x');
  await click(page, '.save-bar .sb-save');
  await untilToast(/保存失败：先选择服务商/);
});

test('save, then test the connection', async () => {
  await draw();
  await setField('#ai-preset', 'custom');
  assert.equal(await page.evaluate(() => document.querySelector('#ai-proto-row').hidden), false);
  await setField('#ai-url', fake.base);
  await page.type('#ai-key', 'sk-test-0123456789');
  await setField('#ai-model', 'fake-1');
  await click(page, '.save-bar .sb-save');
  await untilToast(/^AI 设置已保存$/);
  await until(page, () => document.querySelector('#ai-off') && !document.querySelector('#ai-test').disabled);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#ai-key').value, document.querySelector('#ai-key').placeholder,
    [...document.querySelector('#ai-preset').options].some((o) => o.textContent === '未选择'), document.querySelector('.ai-status .tag').textContent]),
  ['', '已设置（留空不修改）', false, '已启用']);
  // The server never sends the key.
  assert.ok(!JSON.stringify(await apiCall(prog, '/api/ai/settings')).includes('sk-test-0123456789'));
  await click(page, '#ai-test');
  await until(page, () => /连接正常 · 首个回应 \d+ ms · 能调用工具 · 用了 68 token/.test(document.querySelector('#ai-test-out').textContent), undefined, 20000);
  const shots = join(dirname(process.env.TH_PROGRAM), 'ui-shots');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'set-ai.png'), fullPage: true });
});

test('an unsaved form refuses the test; a path change keeps the key, another site asks', async () => {
  await draw();
  await setField('#ai-model', 'fake-2');
  await click(page, '#ai-test');
  await untilToast(/先保存服务商设置，再测试连接/);
  await setField('#ai-model', 'fake-1');
  await setField('#ai-url', `${fake.base}/deeper`);
  assert.equal(await page.evaluate(() => document.querySelector('#ai-key').placeholder), '已设置（留空不修改）');
  await setField('#ai-url', fake.base.replace('127.0.0.1', 'localhost'));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#ai-key').placeholder, document.querySelector('#ai-key-sub').textContent,
    document.querySelector('#ai-key-clear').hidden]),
  ['粘贴 API Key', '换了服务商或接口地址的网站：保存后原来的 Key 会清掉（不会发给新地址），要重新填写。注意：中转方能看到全部对话和 Key', true]);
  await click(page, '.save-bar .sb-save');
  await until(page, () => /保存后要重新填 Key/.test(document.querySelector('#modal-root').textContent));
  assert.match(await page.evaluate(() => document.querySelector('#modal-root .m-body').textContent), /接口地址换到了另一个网站/);
  await click(page, '#modal-root [data-act="cancel"]');
  await until(page, () => /1 项修改未保存/.test(document.querySelector('.save-bar .sb-state').textContent));
  assert.equal((await apiCall(prog, '/api/ai/settings')).data.keySet, true);
});

test('quotas in ten thousands and own prices', async () => {
  await draw();
  await page.type('input[data-feat="assistant"]', '1.5');
  await page.keyboard.press('Enter');
  await untilToast(/应用内助手每天最多 1.5 万 token/);
  assert.equal((await apiCall(prog, '/api/ai/settings')).data.quota.assistant, 15000);
  await page.click('input[data-feat="gamechat"]', { clickCount: 3 });
  await page.type('input[data-feat="gamechat"]', '100000001');
  await page.keyboard.press('Enter');
  await until(page, () => !document.querySelector('[data-err="gamechat"]').hidden);
  assert.equal(await page.evaluate(() => document.querySelector('[data-err="gamechat"]').textContent), '请填不小于 0 的数（单位：万 token）');
  assert.ok(!(await toasts()).some((t) => /保存失败/.test(t)));
  // An own price, then the same model again: the second replaces the first.
  for (const input of ['1', '4']) {
    await setField('[data-p="input"]', input);
    await setField('[data-p="output"]', '2');
    await click(page, '#ai-own-add');
    await untilToast(/已添加自填单价/);
    await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
    await until(page, (n) => document.querySelector('[data-p="input"]') && document.querySelector('[data-p="input"]').value === '' && [...document.querySelectorAll('#ai-prices [data-del]')].length === 1, input);
  }
  const prices = (await apiCall(prog, '/api/ai/settings')).data.customPrices;
  assert.deepEqual(prices.map((p) => [p.model, p.input, p.output]), [['fake-1', 4, 2]]);
  await setField('[data-p="model"]', '');
  await click(page, '#ai-own-add');
  assert.equal(await page.evaluate(() => document.querySelector('#ai-own-err').textContent), '请填写模型名');
});


// A real LAN device: the program listens on the network with a password; the browser
// logs in through this computer's own network address, so the server sees a LAN caller.
test('a LAN browser sees the settings read-only and no assistant entry', async (t) => {
  const ip = Object.values(networkInterfaces()).flat().find((a) => a && a.family === 'IPv4' && !a.internal);
  if (!ip) { t.skip('no network address besides loopback'); return; }
  const lan = await startProgram((dir) => {
    writeFileSync(join(dir, 'config.json'), JSON.stringify({ source: 'auto', listenLan: true,
      accessPasswordHash: createHash('sha256').update('hunter2').digest('hex') }));
  });
  const p2 = await newPage(browser);
  try {
    const r = await apiCall(lan, '/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.base, key: 'sk-test-0123456789', model: 'fake-1' } });
    assert.equal(r.ok, true, JSON.stringify(r));
    const port = new URL(lan.base).port;
    await p2.goto(`http://${ip.address}:${port}/#/instances`, { waitUntil: 'load' });
    await until(p2, () => document.getElementById('login-pw'));
    await p2.type('#login-pw', 'hunter2');
    await p2.keyboard.press('Enter');
    await until(p2, () => typeof curHash !== 'undefined' && curHash === '#/instances' && !document.getElementById('login-mask'), undefined, 20000);
    await until(p2, () => typeof THAssist !== 'undefined' && ASST.st !== null);
    assert.equal(await p2.evaluate(() => [ASST.st.local, ASST.st.allowed, document.getElementById('as-entry').hidden].join()), 'false,true,false');
    // The host switches the LAN assistant off: the entry goes away.
    assert.equal((await apiCall(lan, '/api/ai/assistant', { method: 'PUT', body: { lan: false } })).ok, true);
    await p2.evaluate(() => THAssist.refresh());
    await until(p2, () => document.getElementById('as-entry').hidden);
    await p2.evaluate(() => { location.hash = '#/settings/ai'; });
    await until(p2, () => document.querySelector('#set-body #ai-form'));
    assert.deepEqual(await p2.evaluate(() => [
      /AI 设置仅支持在本机修改/.test(document.querySelector('#set-body').textContent),
      [...document.querySelectorAll('#set-body input, #set-body select, #set-body button')].every((el) => el.disabled),
      !!document.querySelector('#set-body .save-bar'), !!document.querySelector('#ai-off'),
      document.querySelector('#ai-key').placeholder, document.querySelector('#ai-key').value]), [true, true, false, false, '已设置', '']);
    assert.deepEqual(p2.errors, []);
  } finally {
    await p2.close();
    await lan.stop();
  }
});
