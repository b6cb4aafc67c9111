// Shared parts of the in-game AI and companion tab tests: scripted stand-ins for their
// APIs (views, answers and failures the test sets) and a page opened on a server's tab.
import { fakeRoutes, newPage, until, watchToasts } from '../harness.mjs';

export const ok = (data) => ({ json: { ok: true, data } });
export const refuse = (error, status = 400) => ({ status, json: { ok: false, error } });

export const TEMPLATES = [
  { id: 'time', title: '改时间', usage: 'time set day|night|noon|midnight', limit: '只能设成白天、夜晚、正午、午夜', default: true },
  { id: 'give', title: '给物品', usage: 'give 自己 <物品> [数量]', limit: '只能给提问的人，最多 64 个', default: false },
];

// A whole view as the program gives it, with `over` merged in (settings merged too).
export function gameView(over = {}) {
  const base = {
    supported: true,
    settings: {
      enabled: false, prefix: '@AI', aliases: [], allowed: [], templates: { time: true, give: false },
      cooldown: 10, perPlayer: 20, perServer: 200, budget: 200000, looseNames: false, anyThread: false, pattern: '',
    },
    defaults: { cooldown: 10, perPlayer: 20, perServer: 200, budget: 200000 },
    templates: TEMPLATES,
    ai: { enabled: true, provider: 'DeepSeek', model: 'deepseek-chat', quotaUsed: 12000, quotaLimit: 500000,
      price: { currency: 'CNY', perMillion: 2 } },
    today: { count: 3, tokens: 15000, top: [{ name: 'Steve', count: 2 }, { name: 'Alex', count: 1, companion: 2 }] },
    players: [],
    whitelistOn: false,
    onlineMode: true,
    running: true,
    local: true,
  };
  const v = { ...base, ...over };
  v.settings = { ...base.settings, ...(over.settings || {}) };
  return v;
}

// The stand-in API of server `name`: `api.view`, `api.log` and `api.result` are what it
// answers; `api.fail[route]` (a function of the body) may answer instead; every body
// sent is kept in `api.sent[route]`.
export function gameAPI(name, view = gameView(), log = []) {
  const api = { view, log, result: null, fail: {}, sent: { put: [], test: [], wl: [] }, gets: 0, logs: 0 };
  const base = `/api/instances/${encodeURIComponent(name)}/gameai`;
  const body = (req) => JSON.parse(req.postData() || '{}');
  api.routes = {
    [`GET ${base}`]: () => { api.gets++; return api.fail.get ? api.fail.get() : ok(api.view); },
    [`PUT ${base}`]: (req) => {
      const p = body(req);
      api.sent.put.push(p);
      if (api.fail.put) return api.fail.put(p);
      const s = { ...api.view.settings, ...p };
      if (p.templates) s.templates = { ...api.view.settings.templates, ...p.templates };
      api.view = { ...api.view, settings: s };
      return ok(api.view);
    },
    [`POST ${base}/test`]: (req) => {
      const p = body(req);
      api.sent.test.push(p);
      return api.fail.test ? api.fail.test(p) : ok(api.result);
    },
    [`GET ${base}/log`]: () => { api.logs++; return api.fail.log ? api.fail.log() : ok(api.log); },
    [`POST ${base}/whitelist`]: (req) => {
      const p = body(req);
      api.sent.wl.push(p);
      if (api.fail.wl) return api.fail.wl(p);
      api.view = { ...api.view, whitelistOn: true };
      return ok(api.view);
    },
  };
  return api;
}

// A page on server `name`'s tab `tab`, the stand-in API answering; resolves once
// `ready` (a selector) is there. The page collects its notices (harness `toasts`).
export async function openTab(browser, prog, name, tab, routes, ready, { width = 1280 } = {}) {
  const page = await newPage(browser);
  if (width !== 1280) await page.setViewport({ width, height: 900 });
  await watchToasts(page);
  await page.evaluateOnNewDocument(() => { window.__alerts = 0; window.alert = () => { window.__alerts++; }; });
  if (routes) await fakeRoutes(page, routes);
  await page.goto(prog.url, { waitUntil: 'load' });
  await until(page, () => curHash === '#/instances');
  await page.evaluate((h) => { location.hash = h; }, `#/inst/${encodeURIComponent(name)}/${tab}`);
  if (ready) await until(page, (sel) => document.querySelector(sel), ready);
  return page;
}

// One page for a whole suite, on which `show(name, tab, routes, ready)` opens server
// `name`'s tab `tab` as openTab does: the stand-in routes are swapped, the notices seen
// and script errors start empty, and the tab is drawn anew as a new view of the loaded
// program (its own generation, so no poll or answer of the case before reaches it).
// That costs a fraction of a new page that loads the whole interface per case. A case
// that left a dialog open or edits unsaved gets a fresh document instead.
export async function sharedTab(browser, prog) {
  const page = await newPage(browser);
  await watchToasts(page);
  await page.evaluateOnNewDocument(() => { window.__alerts = 0; window.alert = () => { window.__alerts++; }; });
  // Leaving unsaved edits for a fresh document asks the browser's question: leave.
  page.on('dialog', (d) => { if (d.type() === 'beforeunload') d.accept(); });
  const live = {};
  await fakeRoutes(page, live);
  let loaded = false;
  const show = async (name, tab, routes, ready) => {
    for (const k of Object.keys(live)) delete live[k];
    Object.assign(live, routes || {});
    const left = loaded && await page.evaluate(() =>
      !!document.querySelector('#modal-root > :not(.leaving)') || (typeof dirtyCheck === 'function' && dirtyCheck() > 0));
    if (!loaded || left) {
      await page.goto(prog.url, { waitUntil: 'load' });
      await until(page, () => curHash === '#/instances');
      loaded = true;
    }
    // A dialog closed by the case before may still be leaving.
    await until(page, () => !document.querySelector('#modal-root').children.length);
    page.errors.length = 0;
    const hash = `#/inst/${encodeURIComponent(name)}/${tab}`;
    await page.evaluate((h, sel) => {
      window.__toastsSeen.length = 0;
      window.__alerts = 0;
      document.getElementById('toasts').replaceChildren();
      for (const el of document.querySelectorAll(sel)) el.thShownBefore = true;
      if (location.hash === h) navigate();
      else location.hash = h;
    }, hash, ready);
    await until(page, ([h, sel]) => {
      const el = document.querySelector(sel);
      return curHash === h && el && !el.thShownBefore;
    }, [hash, ready]);
    return page;
  };
  return { page, show };
}

// Replaces a field's text as a user would: the field emptied, then typed into.
export async function typeInto(page, selector, text) {
  await page.locator(selector).click();
  await page.$eval(selector, (e) => { e.value = ''; e.dispatchEvent(new Event('input', { bubbles: true })); });
  if (text) await page.keyboard.type(text);
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// A whole companion view as the program gives it, with `over` merged in (and `install`,
// `settings` and `link` merged too).
export function companionView(over = {}) {
  const base = {
    inst: 'neo', serverStatus: 'running', online: ['Steve'],
    install: {
      supported: true,
      mods: [
        { id: 'tarnhold_companion', kind: 'companion', name: 'Tarnhold 伙伴', state: 'ok', version: '1.0.0', want: '1.0.0', range: '', file: 'tarnhold-companion-1.0.0.jar', files: [{ file: 'tarnhold-companion-1.0.0.jar', keep: true }] },
        { id: 'playerengine', kind: 'dependency', name: 'PlayerEngine', state: 'ok', version: '2.1', want: '2.1', range: '[2.0,3.0)', file: 'playerengine-2.1.jar', files: [{ file: 'playerengine-2.1.jar', keep: true }], page: 'https://modrinth.com/mod/playerengine' },
        { id: 'architectury', kind: 'dependency', name: 'Architectury API', state: 'ok', version: '9.2', want: '9.2', range: '>=9', file: 'architectury-9.2.jar', files: [{ file: 'architectury-9.2.jar', keep: true }], page: 'https://modrinth.com/mod/architectury-api' },
      ],
      ready: true, needed: false, download: 0,
    },
    client: [
      { id: 'tarnhold_companion', name: 'Tarnhold 伙伴', version: '1.0.0', file: 'tarnhold-companion-1.0.0.jar', required: true },
      { id: 'playerengine', name: 'PlayerEngine', version: '2.1', file: 'playerengine-2.1.jar', required: true, page: 'https://modrinth.com/mod/playerengine/version/2.1', license: 'MIT' },
      { id: 'jei', name: 'JEI', version: '15', required: false, page: 'https://modrinth.com/mod/jei' },
    ],
    settings: {
      exists: true, enabled: true, port: 25590, maxCompanions: 4, maxLimit: 16, attackDeny: ['minecraft:villager', 'minecraft:iron_golem'],
      attackDenyDefault: true, defaultDeny: ['minecraft:villager'], zones: [], maxZones: 64, pending: false, problems: [],
    },
    link: { state: 'live', mod: '1.0.0', playerEngine: '2.1', rttMs: 3 },
    companions: [],
    events: [],
    restart: false,
    ai: { enabled: true, quotaUsed: 0, quotaLimit: 0 },
    gameai: { enabled: true },
    local: true,
  };
  const v = { ...base, ...over };
  for (const k of ['install', 'settings', 'link']) v[k] = { ...base[k], ...(over[k] || {}) };
  return v;
}

// The stand-in companion API of server `name`, as gameAPI: `api.view` is the view;
// `api.answers[route]` what a POST answers; bodies sent are kept in `api.sent[route]`.
export function companionAPI(name, view = companionView()) {
  const api = { view, fail: {}, answers: {}, sent: { settings: [], install: [], spawn: [], despawn: [], stop: [], opendir: [] }, gets: 0 };
  const base = `/api/instances/${encodeURIComponent(name)}`;
  const body = (req) => JSON.parse(req.postData() || '{}');
  const post = (key) => (req) => {
    const p = body(req);
    api.sent[key].push(p);
    if (api.fail[key]) return api.fail[key](p);
    return ok(typeof api.answers[key] === 'function' ? api.answers[key](p) : api.answers[key] ?? {});
  };
  api.routes = {
    [`GET ${base}/companion`]: () => { api.gets++; return api.fail.get ? api.fail.get() : ok(api.view); },
    [`PUT ${base}/companion/settings`]: (req) => {
      const p = body(req);
      api.sent.settings.push(p);
      if (api.fail.settings) return api.fail.settings(p);
      const s = { ...api.view.settings };
      if ('enabled' in p) s.enabled = p.enabled;
      if ('maxCompanions' in p) s.maxCompanions = p.maxCompanions;
      if ('attackDeny' in p) s.attackDeny = p.attackDeny;
      if (p.denyDefault) s.attackDeny = s.defaultDeny;
      if ('zones' in p) s.zones = p.zones;
      api.view = { ...api.view, settings: s };
      return ok(api.view);
    },
    [`POST ${base}/companion/install`]: post('install'),
    [`POST ${base}/companion/spawn`]: post('spawn'),
    [`POST ${base}/companion/despawn`]: post('despawn'),
    [`POST ${base}/companion/stop`]: post('stop'),
    [`POST ${base}/opendir`]: post('opendir'),
  };
  return api;
}
