// The new-server wizard with a draft cart against the real program on the test host: the
// game maker's services, the Fabric metadata service and Modrinth are local fakes
// (create-support.mjs, ../fake-fabric.mjs, ../fake-modrinth.mjs). A Fabric server is
// created from start to end with one mod put into the draft cart on the mods step; once
// the server is built the wizard installs what it showed, and the page follows the
// install task, which puts the mod's jar into the new server's mods folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, until, click, apiData, eventually } from '../harness.mjs';
import { startFakeModrinth } from '../fake-modrinth.mjs';
import { startFakeFabric } from '../fake-fabric.mjs';
import { startVanillaSource, waitForJava, openPage, recordRequests, textOf, chooseCore } from './create-support.mjs';

const env = {};

const data = (path, opts) => apiData(env.prog, path, opts);

before(async () => {
  env.source = await startVanillaSource();
  env.fabric = await startFakeFabric();
  env.modrinth = await startFakeModrinth({
    projects: [
      { id: 'AAlamp01', slug: 'trail-lamps', title: 'Trail Lamps', description: 'Lamps along the paths', downloads: 5000 },
      { id: 'AAsign02', slug: 'way-signs', title: 'Way Signs', description: 'Signs at the crossings', downloads: 3000 },
    ],
    versions: [
      { id: 'VVlamp01', project: 'AAlamp01', number: '2.1.0' },
      { id: 'VVsign02', project: 'AAsign02', number: '1.4.0' },
    ],
  });
  env.prog = await startProgram(null, { seams: { endpoints: {
    version_service: env.source.base, ...env.fabric.seams(), ...env.modrinth.seams(),
  } } });
  await waitForJava(env.prog);
  env.browser = await launchBrowser();
});
after(async () => {
  if (env.browser) await env.browser.close();
  if (env.prog) await env.prog.stop();
  for (const fake of [env.modrinth, env.fabric]) if (fake) await fake.stop();
  if (env.source) await env.source.close();
});

test('fabric with one draft item: the server is built, then the wizard ends on the install task', async () => {
  const page = await openPage(env, '#/create/new');
  const sent = recordRequests(page, /^\/api\/(instances|modcart)(\/|$)/);
  await chooseCore(page, 'fabric');
  // Versions from the Fabric service, in the game maker's order; the latest is chosen.
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.deepEqual(await page.$$eval('.ver-row', (r) => r.map((x) => x.dataset.id)), ['1.20.4', '1.20.1']);
  await click(page, '.ver-row[data-id="1.20.1"]');
  await until(page, () => wiz.mc === '1.20.1' && !document.querySelector('#wiz-next').disabled);
  await click(page, '#wiz-next');
  // Loader builds: the first stable one is recommended and chosen.
  await until(page, () => document.querySelector('.ver-row.on'));
  assert.equal(await page.evaluate(() => wiz.build), '0.16.9');
  await click(page, '#wiz-next');

  // The mods step: the draft panel lists the fake's hits; one goes into the cart.
  await until(page, () => document.querySelectorAll('#wiz-mods .mc-hit').length === 2);
  await click(page, '.mc-hit[data-id="AAlamp01"] .mc-add');
  await until(page, () => document.querySelector('.mc-hit[data-id="AAlamp01"] .mc-add')?.textContent === '已在清单');
  await until(page, () => document.querySelectorAll('.mc-item').length === 1);
  assert.match(await textOf(page, '.mc-item'), /Trail Lamps/);
  assert.equal((await data('/api/modcart')).count, 1);
  await click(page, '#wiz-next');

  await until(page, () => document.querySelector('#wiz-name'));
  await page.$eval('#wiz-name', (i) => { i.value = ''; });
  await page.type('#wiz-name', 'fabwiz');
  await click(page, '#wiz-eula');
  await click(page, '#wiz-next');
  // The wizard waits for the server, then installs the cart it showed and opens that task.
  await until(page, () => /^#\/task\/./.test(location.hash), undefined, 120000);
  await until(page, () => document.querySelector('.task-page .page-head h1')?.textContent === '正在安装待装清单');
  const created = sent.find((r) => r.method === 'POST' && r.path === '/api/instances');
  assert.equal(created.body.core, 'fabric');
  assert.equal(created.body.mc, '1.20.1');
  const install = sent.filter((r) => r.method === 'POST' && r.path === '/api/instances/fabwiz/modcart/install');
  assert.deepEqual(install.map((r) => r.body), [{ includeDraft: true, expect: ['AAlamp01'], expectLocal: [] }]);
  const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/task/'.length));
  assert.equal((await data(`/api/tasks/${encodeURIComponent(id)}`)).kind, 'mods');

  // The server was made from the fake Fabric service, and the mod lands in its mods folder.
  assert.ok(env.fabric.requests.includes('GET /v2/versions/loader/1.20.1/0.16.9/1.0.1/server/jar'), env.fabric.requests.join('\n'));
  const inst = (await data('/api/instances')).find((i) => i.name === 'fabwiz');
  assert.deepEqual([inst?.core, inst?.mc], ['fabric', '1.20.1']);
  const mods = join(env.prog.dir, 'servers', 'fabwiz', 'mods');
  await eventually(() => existsSync(mods) && readdirSync(mods).length >= 1, 'the jar in mods/');
  assert.deepEqual(readdirSync(mods), ['AAlamp01-2.1.0.jar']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
