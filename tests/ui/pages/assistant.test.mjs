// The assistant panel against the real program, a scripted AI provider (fakeai) and
// servers running the fake game server: the gate, a streamed reply, a danger card
// confirmed and the turn resumed, two open cards keeping what the user did across a
// repaint, the error banner and its preview whose cancelling deletes the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startProgram, launchBrowser, newPage, writeFakeServer, apiCall, until, startFakeAI, click } from '../harness.mjs';

const text = (t) => ({ data: { model: 'fake-1', choices: [{ index: 0, delta: { content: t } }] } });
const call = (id, name, args) => ({ data: { model: 'fake-1', choices: [{ index: 0, delta: { tool_calls: [{ index: id, id: `call_${id}`, type: 'function', function: { name, arguments: JSON.stringify(args) } }] } }] } });
const end = (why) => [{ data: { model: 'fake-1', choices: [{ index: 0, delta: {}, finish_reason: why }] } },
  { data: { model: 'fake-1', choices: [], usage: { prompt_tokens: 900, completion_tokens: 20, prompt_tokens_details: { cached_tokens: 300 } } } }, { data: '[DONE]' }];
const SCRIPT = {
  routes: {
    '/chat/completions': [
      { events: [text('一共有 **3** 个'), { ...text('服务器。'), delay_ms: 30 }, ...end('stop')] },
      { events: [text('我来停掉它。'), call(0, 'instance_stop', { inst: '测试服' }), ...end('tool_calls')] },
      { events: [text('已经停好了。'), ...end('stop')] },
      { events: [call(0, 'instance_stop', { inst: '二服' }), call(1, 'instance_start', { inst: '测试服' }), ...end('tool_calls')] },
      { events: [text('好的，不动了。'), ...end('stop')] },
    ],
  },
};

const shots = join(dirname(process.env.TH_PROGRAM || '.'), 'ui-shots');
let fake;
let prog;
let browser;
let page;

const status = async (name) => (await apiCall(prog, '/api/instances')).data.find((x) => x.name === name).status;
// The status of `name` once it is `want`, or its last status after 20 s.
async function statusBecomes(name, want) {
  let st = await status(name);
  for (let i = 0; i < 200 && st !== want; i++) {
    await new Promise((r) => setTimeout(r, 100));
    st = await status(name);
  }
  return st;
}

before(async () => {
  prog = await startProgram(async (dir) => {
    await writeFakeServer(dir, '测试服');
    await writeFakeServer(dir, '二服');
    const eula = await writeFakeServer(dir, '崩服');
    writeFileSync(join(eula, 'eula.txt'), 'eula=false\n');
    writeFileSync(join(eula, 'lines.txt'), '[12:00:00] [main/WARN]: Failed to load eula.txt\n' +
      '[12:00:00] [main/INFO]: You need to agree to the EULA in order to run the server. Go to eula.txt for more info.\n');
    writeFileSync(join(eula, 'fakeserver.properties'), `printFile=${join(eula, 'lines.txt')}\nprintExitCode=0\n`);
  });
  const script = join(prog.dir, 'fakeai.json');
  writeFileSync(script, JSON.stringify(SCRIPT));
  fake = await startFakeAI(script);
  fake.base = fake.origin;
  mkdirSync(shots, { recursive: true });
  for (const n of ['测试服', '二服', '崩服']) await apiCall(prog, `/api/instances/${encodeURIComponent(n)}/start`, { method: 'POST' });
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

const bodyText = () => page.evaluate(() => document.querySelector('.as-panel .as-body').textContent);
// Types `msg` and sends it with Enter once the session takes messages: a reply's text and
// usage line come before the state that ends its turn, and Enter during a turn sends
// nothing.
async function send(msg) {
  await until(page, () => { const b = document.querySelector('.as-foot .as-send'); return b && !b.hidden && !b.disabled; });
  await page.type('.as-foot textarea', msg);
  await page.keyboard.press('Enter');
}

test('before AI is set up the entry opens the gate', async () => {
  await until(page, () => { const b = document.getElementById('as-entry'); return b && !b.hidden; });
  await click(page, '#as-entry');
  await until(page, () => /AI 还没配置/.test(document.querySelector('.as-panel .as-body').textContent));
  assert.equal(await page.evaluate(() => document.querySelector('.as-foot').hidden), true);
  assert.ok(await page.$('.as-gate [data-act="setup"]'));
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.as-panel'));
});

test('a message gets a streamed reply with its usage line', async () => {
  const r = await apiCall(prog, '/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.base, key: 'sk-test-0123456789', model: 'fake-1' } });
  assert.equal(r.ok, true, JSON.stringify(r));
  await click(page, '#as-entry');
  await until(page, () => /还没有会话/.test(document.querySelector('.as-panel .as-body').textContent));
  await click(page, '.as-body [data-act="start"]');
  await until(page, () => document.querySelector('.dropmenu .mi'));
  await page.evaluate(() => [...document.querySelectorAll('.dropmenu .mi')].find((b) => b.textContent.includes('测试服')).click());
  await until(page, () => /有什么关于「测试服」的问题？/.test(document.querySelector('.as-panel .as-body').textContent));
  await send('有哪些服务器');
  await until(page, () => /一共有 3 个服务器。/.test(document.querySelector('.as-panel .as-body').textContent), undefined, 20000);
  assert.equal(await page.evaluate(() => document.querySelector('.k-assistant .md strong').textContent), '3');
  await until(page, () => document.querySelector('.k-assistant .as-usage'));
  assert.match(await page.evaluate(() => document.querySelector('.k-assistant .as-usage').textContent), /^输入 900（缓存命中 300） · 输出 20 token/);
  assert.equal(await page.evaluate(() => document.querySelector('.as-foot textarea').value), '');
  const panel = await page.$('.as-panel');
  await panel.screenshot({ path: join(shots, 'assistant-panel.png') });
});

test('a danger card is confirmed after its box is ticked and the turn goes on', async () => {
  await send('停掉测试服');
  await until(page, () => document.querySelector('.as-card.open.danger'), undefined, 20000);
  assert.equal(await page.evaluate(() => document.querySelector('.as-card.open .as-card-t').textContent), '停止服务器');
  assert.equal(await page.evaluate(() => document.querySelector('.as-card.open [data-act="confirm"]').disabled), true);
  await until(page, () => /上面有确认卡片等你处理/.test(document.querySelector('.as-foot').textContent));
  await click(page, '.as-card.open input[data-keep="ack"]');
  assert.equal(await page.evaluate(() => document.querySelector('.as-card.open [data-act="confirm"]').disabled), false);
  await click(page, '.as-card.open [data-act="confirm"]');
  await until(page, () => /已确认，已执行/.test(document.querySelector('.as-panel .as-body').textContent), undefined, 40000);
  await until(page, () => /已经停好了。/.test(document.querySelector('.as-panel .as-body').textContent), undefined, 20000);
  assert.equal(await statusBecomes('测试服', 'stopped'), 'stopped');
});

test('two open cards keep a ticked box and a typed reason across a repaint', async () => {
  await send('两件事');
  await until(page, () => document.querySelectorAll('.as-card.open').length === 2, undefined, 20000);
  const item = await page.evaluate(() => document.querySelector('.as-card.open').closest('[data-iid]').dataset.iid);
  await click(page, '.as-card.open.danger input[data-keep="ack"]');
  await click(page, '.as-card.open:not(.danger) [data-act="reason"]');
  await page.type('.as-card.open:not(.danger) input[data-keep="reason"]', '先别动');
  await page.evaluate((id) => { document.querySelector(`[data-iid="${id}"]`).oldNode = true; }, item);
  // Building the context pack sends a state event, which repaints the last reply.
  const sid = await page.evaluate(() => ASST.sid);
  const ctxr = await apiCall(prog, `/api/assistant/sessions/${sid}/context`, { method: 'POST' });
  assert.equal(ctxr.ok, true, JSON.stringify(ctxr));
  await until(page, (id) => { const el = document.querySelector(`[data-iid="${id}"]`); return el && !el.oldNode; }, item);
  assert.deepEqual(await page.evaluate(() => {
    const d = document.querySelector('.as-card.open.danger');
    const w = document.querySelector('.as-card.open:not(.danger)');
    return [d.querySelector('input[data-keep="ack"]').checked, d.querySelector('[data-act="confirm"]').disabled,
      w.querySelector('.as-reason').hidden, w.querySelector('input[data-keep="reason"]').value];
  }), [true, false, false, '先别动']);
  await (await page.$('.as-panel')).screenshot({ path: join(shots, 'assistant-cards.png') });
  await click(page, '.as-card.open:not(.danger) .as-reason [data-act="reject"]');
  await until(page, () => document.querySelectorAll('.as-card.open').length === 1, undefined, 20000);
  assert.equal(await page.evaluate(() => document.querySelector('.as-card.open.danger input[data-keep="ack"]').checked), true);
  await click(page, '.as-card.open [data-act="reason"]');
  await click(page, '.as-card.open .as-reason [data-act="reject"]');
  await until(page, () => /好的，不动了。/.test(document.querySelector('.as-panel .as-body').textContent), undefined, 20000);
  assert.match(await bodyText(), /已拒绝（处理人：本机；理由：先别动）/);
  assert.equal(await status('二服'), 'running');
});

test('the console tab shows the banner and draws it again after the next exit', async () => {
  assert.equal(await statusBecomes('崩服', 'stopped'), 'stopped');
  await page.evaluate(() => { location.hash = `#/inst/${encodeURIComponent('崩服')}`; });
  // The banner's box may stand before its text is drawn: wait for the text itself.
  // The mark goes on in the same step as the check: the box is drawn anew as lines come.
  const shown = await until(page, () => {
    const b = document.querySelector('#con-banner .as-banner');
    const text = document.querySelector('#con-banner')?.textContent ?? '';
    if (!b || !text.includes('没同意 EULA')) return false;
    b.dataset.old = '1';
    return text;
  }, undefined, 15000);
  assert.match(shown, /没同意 EULA/);
  // The console gives up the banner's height: the command row and the key legend stay in view.
  await page.setViewport({ width: 1280, height: 800 });
  const bottoms = await until(page, () => {
    const keys = document.querySelector('.con-keys').getBoundingClientRect().bottom;
    const out = document.querySelector('#con-out').getBoundingClientRect();
    return out.height > 0 && keys <= innerHeight && [Math.round(keys), innerHeight, Math.round(out.height)];
  });
  assert.ok(bottoms[2] >= 240, JSON.stringify(bottoms));
  assert.equal((await apiCall(prog, `/api/instances/${encodeURIComponent('崩服')}/start`, { method: 'POST' })).ok, true);
  await until(page, () => { const b = document.querySelector('#con-banner .as-banner'); return b && !b.dataset.old; }, undefined, 20000);
  await page.evaluate(() => { location.hash = '#/instances'; });
  await until(page, () => curHash === '#/instances');
});

test('the error banner offers the analysis; a cancelled preview deletes its session', async () => {
  assert.equal(await statusBecomes('崩服', 'stopped'), 'stopped');
  await click(page, '#as-entry');
  await until(page, () => !document.querySelector('.as-panel'));
  await page.evaluate(() => {
    const slot = document.createElement('div');
    slot.id = 'bn-slot';
    Main().prepend(slot);
    THAssist.banner(slot, '崩服', viewGen);
  });

  await until(page, () => document.querySelector('#bn-slot .as-banner'), undefined, 15000);
  assert.match(await page.evaluate(() => document.querySelector('#bn-slot').textContent), /EULA/);
  await (await page.$('#bn-slot .as-banner')).screenshot({ path: join(shots, 'assistant-banner.png') });
  const before = (await apiCall(prog, '/api/assistant/sessions')).data.length;
  await click(page, '#bn-slot [data-act="ai"]');
  await until(page, () => /发给 AI 之前，先看一眼/.test(document.querySelector('#modal-root').textContent) || document.querySelector('#toasts').textContent, undefined, 15000);
  assert.equal(await page.evaluate(() => document.querySelector('#toasts').textContent), '');
  assert.ok((await page.evaluate(() => document.querySelector('.as-dialog .as-sent').textContent)).length > 20);
  assert.equal((await apiCall(prog, '/api/assistant/sessions')).data.length, before + 1);
  await click(page, '.as-dialog [data-act="cancel"]');
  for (let i = 0; i < 100 && (await apiCall(prog, '/api/assistant/sessions')).data.length !== before; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await apiCall(prog, '/api/assistant/sessions')).data.length, before);
  // Dismissed: the same findings stay hidden when the banner is drawn again.
  await click(page, '#bn-slot [data-act="dismiss"]');
  const read = page.waitForResponse((r) => r.url().includes('/diag'));
  await page.evaluate(() => THAssist.banner(document.getElementById('bn-slot'), '崩服', viewGen));
  await read;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal(await page.evaluate(() => document.querySelector('#bn-slot').childElementCount), 0);
  assert.deepEqual(page.errors, []);
});

test('external cards of the MCP page object keep their state when the list changes', async () => {
  // The MCP list as the MCP page object hands it out; deciding goes to the real program,
  // which answers that the proposal does not exist.
  await page.evaluate(() => {
    window.THMcpSaved = window.THMcp;
    const card = (id, title) => ({ id, op: 'instance.stop', title, level: 'D', args: { inst: '<b>x</b>' }, plan: { summary: '停止' },
      actor: 'Claude <Desktop>', created: new Date().toISOString(), expires: new Date(Date.now() + 45000).toISOString() });
    let list = [card('p_000000000001', '停一'), card('p_000000000002', '停二')];
    window.THMcp = { pending: () => list.slice(), drop: (id) => { list = list.filter((x) => x.id !== id); THAssist.ext(); }, set: (l) => { list = l; } };
    THAssist.open();
    THAssist.ext();
  });
  await until(page, () => document.querySelectorAll('.as-ext .as-card.open').length === 2);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.as-ext-n').textContent, document.querySelector('.as-ext-who').textContent.startsWith('Claude <Desktop>')]), ['2', true]);
  assert.match(await page.evaluate(() => document.querySelector('.as-ext .as-cd').textContent), /^还剩 4\d 秒$/);
  await click(page, '.as-ext [data-pid="p_000000000002"] input[data-keep="ack"]');
  await page.evaluate(() => { THMcp.set(THMcp.pending().filter((x) => x.id !== 'p_000000000001')); THAssist.ext(); });
  await until(page, () => document.querySelectorAll('.as-ext .as-card.open').length === 1);
  assert.equal(await page.evaluate(() => document.querySelector('.as-ext [data-pid="p_000000000002"] input[data-keep="ack"]').checked), true);
  await click(page, '.as-ext [data-pid="p_000000000002"] [data-act="confirm"]');
  await until(page, () => [...document.querySelectorAll('#toasts .toast')].some((t) => /无法执行这项操作/.test(t.textContent)));
  assert.equal(await page.evaluate(() => document.querySelector('.as-ext [data-pid="p_000000000002"] [data-act="confirm"]').disabled), false);
  await page.evaluate(() => { window.THMcp = window.THMcpSaved; THAssist.ext(); });
  await until(page, () => !document.querySelector('.as-ext .as-card'));
});

test('the new-session menu: its question, the server of the page first and marked, no server last', async () => {
  const menu = () => page.evaluate(() => [...document.querySelectorAll('.dropmenu:not(.leaving) > *')].map((el) =>
    (el.classList.contains('sep') ? '—' : el.textContent)));
  // The notices of the test before sit over the panel's head, where a click would land.
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
  await page.evaluate(() => { location.hash = `#/inst/${encodeURIComponent('二服')}/console`; });
  await until(page, () => curHash.startsWith('#/inst/'));
  await page.evaluate(() => THAssist.open());
  await click(page, '.as-panel .as-new');
  await until(page, () => document.querySelector('.dropmenu:not(.leaving) .mi'));
  const here = await menu();
  assert.equal(here[0], '新会话关联哪台服务器');
  assert.equal(here[1], '二服（当前）');
  assert.deepEqual(here.slice(-2), ['—', '不关联服务器']);
  assert.deepEqual([...here.slice(2, -2)].sort(), ['崩服', '测试服'].sort());
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.dropmenu:not(.leaving)'));
  // Away from a server's page no entry is marked.
  await page.evaluate(() => { location.hash = '#/instances'; });
  await until(page, () => curHash === '#/instances');
  await click(page, '.as-panel .as-new');
  await until(page, () => document.querySelector('.dropmenu:not(.leaving) .mi'));
  const away = await menu();
  assert.deepEqual(away.filter((t) => t.includes('（当前）')), []);
  assert.deepEqual(away.slice(-2), ['—', '不关联服务器']);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});
