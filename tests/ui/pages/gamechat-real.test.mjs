// The in-game AI tab against the real program: a vanilla server running the fake game
// server, the scripted AI provider (fakeai with gamechat_weather.json) answering a
// player's question by running a command. Switching on, authorising, the whitelist,
// the recognition test and the history of a question asked in the game.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startProgram, launchBrowser, writeFakeServer, until, click, startFakeAI, apiData, untilStatus } from '../harness.mjs';
import { openTab, typeInto, text } from './ai-tabs-support.mjs';

const script = fileURLToPath(new URL('../../fixtures/fakeai/gamechat_weather.json', import.meta.url));
let prog;
let browser;
let fake;

const data = (path, opts) => apiData(prog, path, opts);
const command = (cmd) => data('/api/instances/s/command', { method: 'POST', body: { cmd } });

before(async () => {
  prog = await startProgram((dir) => writeFakeServer(dir, 's'));
  fake = await startFakeAI(script);
  browser = await launchBrowser();
  await data('/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: `${fake.origin}/v1`, key: 'sk-test-0123456789', model: 'fake-1' } });
  await data('/api/instances/s/start', { method: 'POST' });
  await untilStatus(prog, 's', 'running');
  await command('join Steve');
});
after(async () => {
  if (browser) await browser.close();
  if (prog) await prog.stop();
  if (fake) fake.stop();
});

test('switch on, authorise Steve, test a line, answer a question in the game, turn the whitelist on', async () => {
  const page = await openTab(browser, prog, 's', 'gameai', null, '#gc-on');
  const tabs = await page.$$eval('.det-tabs a', (as) => as.map((a) => a.dataset.tab));
  assert.ok(tabs.includes('gameai'));
  assert.ok(!tabs.includes('companion'));
  assert.match(await text(page, '#gc-status'), /提问会发给/);

  await click(page, '#gc-on');
  await until(page, () => window.__toastsSeen.includes('已打开游戏内 AI：玩家在聊天里说「@AI 问题」就能问'));
  assert.equal((await data('/api/instances/s/gameai')).settings.enabled, true);

  await until(page, () => document.querySelector('[data-allow="Steve"]'), undefined, 20000);
  await typeInto(page, '#gc-auth-name', 'Steve');
  await click(page, '#gc-auth');
  await until(page, () => window.__toastsSeen.includes('已允许 Steve 让 AI 执行命令（没有开启白名单，见上面的提醒）'));
  await until(page, () => /「Steve」/.test(document.querySelector('#gc-wl-card').textContent));
  assert.equal(await page.$eval('[data-allow="Steve"]', (e) => e.checked), true);

  await click(page, '#gc-sample');
  await click(page, '#gc-run');
  await until(page, () => document.querySelector('.gc-verdict'));
  assert.equal(await page.$eval('.gc-verdict', (e) => e.classList.contains('hit')), true);
  assert.ok((await text(page, '.gc-verdict')).length > 4);
  assert.match(await text(page, '.gc-dl'), /Forge \/ NeoForge.*Steve在线能执行命令/);

  await command('chat Steve @AI 把天气改成晴天');
  await until(page, () => /把天气改成晴天/.test(document.querySelector('#gc-hist').textContent), undefined, 30000);
  const row = await text(page, '#gc-hist .gc-rec:first-child');
  assert.match(row, /Steve/);
  assert.match(row, /\/weather clear/);
  assert.match(row, /好了，天晴了/);
  assert.match(await page.$eval('#gc-hist .gc-rec:first-child .gc-out', (e) => e.textContent), /Changing to clear weather/);

  await click(page, '#gc-wl-on');
  await until(page, () => document.querySelector('.gc-wl-dialog input[data-k="Steve"]'));
  assert.match(await text(page, '.gc-wl-dialog'), /服务器正在运行：会发送 whitelist add 和 whitelist on。/);
  await click(page, '.gc-wl-dialog [data-act="ok"]');
  await until(page, () => window.__toastsSeen.includes('已把 Steve 加进白名单，并开启了白名单'));
  await until(page, () => !document.querySelector('#gc-wl-card'), undefined, 20000);
  assert.deepEqual(page.errors, []);
  await page.close();
});
