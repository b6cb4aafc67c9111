// Pure parts of the properties and launch tabs, loaded into a vm context: the catalog,
// the rows chosen for a game version, the search key, the launch presets and the Java
// choices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const UI = join(dirname(fileURLToPath(import.meta.url)), '../../../src/web/ui');
const ctx = vm.createContext({});
for (const f of ['widgets/version.js', 'widgets/search.js', 'props-catalog.js', 'pages/inst-common.js', 'pages/inst-jvm.js']) {
  vm.runInContext(readFileSync(join(UI, f), 'utf8'), ctx, { filename: f });
}
const run = (expr) => JSON.parse(JSON.stringify(vm.runInContext(expr, ctx)));

test('catalog: 78 keys in seven groups, each record complete', () => {
  const cat = run('PROPS_CATALOG');
  const groups = run('PROPS_CATALOG.GROUPS');
  assert.deepEqual(groups, ['基础与玩法', '世界生成', '玩家与权限', '性能', '网络与远程管理', '资源包', '安全与杂项']);
  assert.equal(cat.length, 78);
  assert.deepEqual(groups.map((g) => cat.filter((p) => p.group === g).length), [14, 9, 8, 11, 23, 5, 8]);
  assert.equal(new Set(cat.map((p) => p.key)).size, 78);
  for (const p of cat) {
    assert.ok(['bool', 'int', 'str', 'sel', 'gamerule-bool'].includes(p.type), p.key);
    assert.ok(p.label && p.desc && p.desc.endsWith('。'), p.key);
    assert.equal(typeof p.def, 'string', p.key);
    if (p.type === 'sel') assert.equal(p.opts.length, p.optNames.length, p.key);
    if (p.type === 'sel') assert.ok(p.opts.includes(p.def), p.key);
    if (p.type === 'bool' || p.type === 'gamerule-bool') assert.ok(['true', 'false'].includes(p.def), p.key);
    assert.equal(p.type === 'gamerule-bool', !!p.gamerule, p.key);
  }
  assert.deepEqual(cat.filter((p) => p.gamerule).map((p) => [p.key, p.gamerule, p.removed]), [
    ['pvp', 'pvp', '1.21.9'], ['allow-nether', 'allowEnteringNetherUsingPortals', '1.21.9'],
    ['enable-command-block', 'enableCommandBlocks', '1.21.9'], ['spawn-monsters', 'spawnMonsters', '1.21.9']]);
});

test('rows for a game version', () => {
  const rows = (mc) => Object.fromEntries(run(`propRowsFor(${JSON.stringify(mc)}).map((r) => [r.p.key, r.ctl])`));
  const cases = [
    { mc: '1.12.2', has: { 'level-type': 'text', 'max-build-height': 'number', 'snooper-enabled': 'switch', pvp: 'switch', 'spawn-animals': 'switch' },
      not: ['simulation-distance', 'enforce-whitelist', 'function-permission-level', 'previews-chat', 'region-file-compression'] },
    { mc: '1.16', has: { 'level-type': 'select', 'max-build-height': 'number', 'enable-status': 'switch' }, not: ['rate-limit'] },
    { mc: '1.17', has: { 'resource-pack-prompt': 'text' }, not: ['max-build-height'] },
    { mc: '1.19.2', has: { 'previews-chat': 'switch', 'snooper-enabled': undefined }, not: ['snooper-enabled', 'initial-enabled-packs'] },
    { mc: '1.19.3', has: { 'initial-enabled-packs': 'text' }, not: ['previews-chat'] },
    { mc: '1.21.1', has: { 'spawn-animals': 'switch', 'spawn-npcs': 'switch', pvp: 'switch' }, not: ['pause-when-empty-seconds'] },
    { mc: '1.21.8', has: { pvp: 'switch', 'allow-nether': 'switch', 'pause-when-empty-seconds': 'number' }, not: ['spawn-animals', 'spawn-npcs', 'enable-code-of-conduct'] },
    { mc: '1.21.9', has: { pvp: 'rule', 'allow-nether': 'rule', 'enable-command-block': 'rule', 'spawn-monsters': 'rule', 'management-server-secret': 'text' },
      not: ['spawn-animals', 'spawn-npcs', 'chat-spam-threshold-seconds'] },
    { mc: '26.2', has: { 'chat-spam-threshold-seconds': 'number', pvp: 'rule', 'level-type': 'select' }, not: ['max-build-height'] },
  ];
  for (const c of cases) {
    const got = rows(c.mc);
    for (const [k, v] of Object.entries(c.has)) if (v) assert.equal(got[k], v, `${c.mc} ${k}`);
    for (const k of c.not) assert.equal(got[k], undefined, `${c.mc} ${k}`);
  }
  // Catalog order is kept.
  const keys = run("propRowsFor('1.20.1').map((r) => r.p.key)");
  const order = run('PROPS_CATALOG.map((p) => p.key)');
  assert.deepEqual(keys, order.filter((k) => keys.includes(k)));
});

test('search key', () => {
  const cases = [['view distance', 'viewdistance'], ['View-Distance', 'viewdistance'], ['view_distance', 'viewdistance'],
    ['  rcon.port ', 'rconport'], ['视距 view-distance', '视距viewdistance'], ['a - _ . b', 'ab'], ['', ''], [null, ''], ['OP 权限', 'op权限']];
  for (const [input, want] of cases) assert.equal(run(`searchKey(${JSON.stringify(input)})`), want, String(input));
});

test('secret properties', () => {
  const cases = [['rcon.password', true], ['management-server-secret', true], ['management-server-tls-keystore-password', true],
    ['rcon.port', false], ['motd', false], ['level-seed', false]];
  for (const [k, want] of cases) assert.equal(run(`isSecretProp(${JSON.stringify(k)})`), want, k);
});

test('launch presets and arguments', () => {
  const big = run('aikarFlags(12288)');
  const small = run('aikarFlags(12287)');
  assert.equal(big.length, 20);
  const pick = (flags) => flags.filter((f) => /G1NewSize|G1MaxNewSize|RegionSize|ReservePercent|InitiatingHeap/.test(f)).map((f) => f.split('=')[1]);
  assert.deepEqual(pick(big), ['40', '50', '16M', '15', '20']);
  assert.deepEqual(pick(small), ['30', '40', '8M', '20', '15']);
  assert.equal(big[0], '-XX:+UseG1GC');
  assert.equal(big[19], '-Daikars.new.flags=true');
  assert.match(big[18], /^-Dusing\.aikars\.flags=https:\/\//);
  assert.deepEqual(run("splitJvmArgs('  -Xss1M\\n\\n -XX:+UseG1GC\\t-Da=b  ')"), ['-Xss1M', '-XX:+UseG1GC', '-Da=b']);
  assert.deepEqual(run("splitJvmArgs('')"), []);
  assert.deepEqual(run("keptLog4j(['-Dlog4j.configurationFile=log4j2_112-116.xml', '-Xss1M', '-Dlog4j2.formatMsgNoLookups=true'])"),
    ['-Dlog4j2.formatMsgNoLookups=true', '-Dlog4j.configurationFile=log4j2_112-116.xml']);
  assert.deepEqual(run("keptLog4j(['-Xss1M'])"), []);
  assert.deepEqual(run('[jvmMaxMem(8192), jvmMaxMem(3000), jvmMaxMem(0), jvmMaxMem(65536)]'), [6144, 2048, 2048, 63488]);
});

test('Java choices', () => {
  const javas = {
    portable: [{ major: 21, path: '/data/runtimes/java-21/bin/java' }],
    scanned: [{ major: 17, path: '/usr/lib/jvm/java-17/bin/java', version: '17.0.9' }],
  };
  const opts = (inst, j = javas) => run(`javaOptions(${JSON.stringify(inst)}, ${JSON.stringify(j)}, [8, 17, 21, 25])`)
    .map((o) => `${o.kind}|${o.label}${o.current ? '|cur' : ''}`);
  // The current one by path: without regard to case, "/" read as "\".
  assert.deepEqual(opts({ javaMajor: 17, javaPath: '/USR/lib/jvm/java-17\\bin/java', javaSource: 'local' }), [
    'portable|Java 21（Tarnhold 下载的）', 'local|Java 17（本机装的 17.0.9：/usr/lib/jvm/java-17/bin/java）|cur',
    'download|Java 8（本机没有，下载一份，约 50 MB）', 'download|Java 25（本机没有，下载一份，约 50 MB）']);
  // A portable server whose path moved: the portable option of its major.
  assert.equal(opts({ javaMajor: 21, javaPath: '/old/java-21/bin/java', javaSource: 'portable' })[0], 'portable|Java 21（Tarnhold 下载的）|cur');
  // Unknown runtime: a first option for it.
  assert.deepEqual(opts({ javaMajor: 11, javaPath: '/opt/j11/bin/java', javaSource: 'local' }).slice(0, 2),
    ['current|Java 11（/opt/j11/bin/java）|cur', 'portable|Java 21（Tarnhold 下载的）']);
  assert.equal(opts({ javaMajor: 11, javaPath: '', javaSource: 'local' }, null)[0], 'current|Java 11|cur');
  assert.deepEqual(opts({ javaMajor: 11, javaPath: '', javaSource: 'local' }, null).length, 5);
});
