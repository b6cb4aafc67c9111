// The pure helpers of the players, backups, schedules and resources tabs, as tables: the
// script is loaded into a plain context, as the page loads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const ctx = vm.createContext({});
vm.runInContext(readFileSync(join(here, '../../../src/web/ui/pages/inst-tab-util.js'), 'utf8'), ctx);
const call = (fn, ...args) => ctx[fn](...args);

test('parseHM accepts the usual ways of writing a time and writes two digits each', () => {
  const cases = [
    ['4:00', '04:00'], ['0400', '04:00'], ['400', '04:00'], ['21：30', '21:30'], ['930', '09:30'],
    [' 7.5 ', '07:05'], ['0:0', '00:00'], ['23:59', '23:59'], ['2359', '23:59'], ['00:00', '00:00'],
    ['24:00', null], ['12:60', null], ['1:2:3', null], ['', null], ['  ', null], ['ab:cd', null],
    ['12', null], ['12345', null], ['2400', null], ['1260', null], ['123:4', null], ['12:345', null],
    ['-1:00', null], ['１２:００', null], ['4 :00', null], [null, null], [undefined, null],
  ];
  for (const [input, want] of cases) assert.equal(call('parseHM', input), want, `parseHM(${JSON.stringify(input)})`);
});

test('the number of backups kept is rounded into 1..1000, and nonsense is the default', () => {
  const cases = [['0', 10], ['1500', 1000], ['2.6', 3], ['', 10], ['abc', 10], ['  5 ', 5], ['1', 1],
    ['1000', 1000], ['-3', 1], ['0.4', 10], ['0.5', 1], ['1e3', 1000], [null, 10], ['Infinity', 10]];
  for (const [input, want] of cases) assert.equal(call('backupKeepOf', input), want, `backupKeepOf(${JSON.stringify(input)})`);
});

test('player action notices, with the note for a server that is not stopped', () => {
  const note = '（名单文件稍后由服务器刷新）';
  const cases = [
    ['whitelist-add', true, 'stopped', '已把 Steve 加入白名单'],
    ['whitelist-add', false, 'running', '无法把 Steve 加入白名单'],
    ['whitelist-remove', true, 'running', `已把 Steve 移出白名单${note}`],
    ['whitelist-remove', false, 'stopped', '无法把 Steve 移出白名单'],
    ['op', true, 'starting', `已把 Steve 设为管理员${note}`],
    ['op', false, 'running', '无法把 Steve 设为管理员'],
    ['deop', true, 'stopped', '已取消 Steve 的管理员'],
    ['deop', false, 'stopped', '无法取消 Steve 的管理员'],
    ['kick', true, 'running', `已踢出 Steve${note}`],
    ['kick', false, 'running', '无法踢出 Steve'],
    ['ban', true, 'stopped', '已封禁 Steve'],
    ['ban', false, 'stopped', '无法封禁 Steve'],
    ['pardon', true, 'stopping', `已解除 Steve 的封禁${note}`],
    ['pardon', false, 'stopped', '无法解除 Steve 的封禁'],
    ['ban-ip', true, 'stopped', '已执行 ban-ip Steve'],
    ['ban-ip', false, 'stopped', '无法执行 ban-ip Steve'],
    ['toString', true, 'stopped', '已执行 toString Steve'],
  ];
  for (const [action, ok, status, want] of cases) {
    assert.equal(call('playerActText', action, 'Steve', ok, status), want, `${action} ${ok} ${status}`);
  }
});

test('quick times: minutes from now, today or tomorrow', () => {
  const at = (h, m) => new Date(2026, 4, 10, h, m, 30);
  const cases = [
    [at(10, 0), 5, '10:05', '今天'], [at(23, 50), 5, '23:55', '今天'], [at(23, 50), 10, '00:00', '明天'],
    [at(23, 45), 30, '00:15', '明天'], [at(9, 58), 30, '10:28', '今天'], [at(0, 0), 10, '00:10', '今天'],
  ];
  for (const [now, min, hm, day] of cases) {
    assert.deepEqual({ ...call('quickTime', now, min) }, { hm, day }, `${now.toTimeString()} + ${min}`);
  }
});

test('download counts, type names and the add-on noun of each core', () => {
  const dl = [[0, '0k'], [499, '0k'], [500, '1k'], [12345, '12k'], [999499, '999k'], [999999, '1000k'],
    [1000000, '1.0M'], [2345678, '2.3M'], [undefined, '0k'], ['x', '0k']];
  for (const [n, want] of dl) assert.equal(call('fmtDownloads', n), want, `fmtDownloads(${n})`);
  assert.deepEqual([['restart'], ['command'], ['backup'], ['shutdown'], ['constructor']].map(([t]) => call('schedTypeName', t)),
    ['定时重启', '定时命令', '定时备份', 'shutdown', 'constructor']);
  const nouns = ['paper', 'purpur', 'leaves', 'folia', 'velocity', 'waterfall', 'fabric', 'forge', 'neoforge', 'mohist', 'banner']
    .map((c) => `${c}=${call('resNoun', c)}`);
  assert.deepEqual(nouns, ['paper=插件', 'purpur=插件', 'leaves=插件', 'folia=插件', 'velocity=插件', 'waterfall=插件',
    'fabric=模组', 'forge=模组', 'neoforge=模组', 'mohist=模组', 'banner=模组']);
});
