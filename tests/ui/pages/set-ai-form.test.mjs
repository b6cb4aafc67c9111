// The AI settings section's pure rules in a plain script context: the form reading, when
// a stored key is dropped, quota input, prices and the test line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ui = fileURLToPath(new URL('../../../src/web/ui/', import.meta.url));
const ctx = vm.createContext({ URL, console });
for (const f of ['core/base.js', 'widgets/format.js', 'pages/set-ai-form.js']) {
  vm.runInContext(readFileSync(ui + f, 'utf8'), ctx, { filename: f });
}
const val = (expr, args = {}) => { ctx.__a = args; return JSON.parse(vm.runInContext(`JSON.stringify(${expr})`, ctx)); };

const VIEW = {
  presets: [{ id: 'deepseek', name: 'DeepSeek', protocol: 'openai', baseUrl: 'https://api.deepseek.com' },
    { id: 'claude', name: 'Claude', protocol: 'anthropic', baseUrl: 'https://api.anthropic.com' },
    { id: 'ollama', name: 'Ollama', protocol: 'openai', baseUrl: 'http://127.0.0.1:11434/v1', noKey: true },
    { id: 'custom', name: '自定义', protocol: 'openai', baseUrl: '' }],
  provider: { preset: 'custom', protocol: 'openai', baseUrl: 'https://relay.example.com/v1', model: 'm' },
  keySet: true,
};

test('form reading', () => {
  const cases = [
    [{ preset: '', proto: 'anthropic', url: ' x ', key: '', model: ' m ', effort: 'high' }, { preset: '', proto: '', url: 'x', key: '', model: 'm', effort: '' }],
    [{ preset: 'claude', proto: 'openai', url: 'u', key: ' sk ', model: 'c', effort: 'high' }, { preset: 'claude', proto: 'anthropic', url: 'u', key: '已填', model: 'c', effort: 'high' }],
    [{ preset: 'deepseek', proto: 'anthropic', url: 'u', key: '  ', model: '', effort: 'high' }, { preset: 'deepseek', proto: 'openai', url: 'u', key: '', model: '', effort: '' }],
    [{ preset: 'custom', proto: 'anthropic', url: 'u', key: '', model: '', effort: 'max' }, { preset: 'custom', proto: 'anthropic', url: 'u', key: '', model: '', effort: 'max' }],
  ];
  for (const [f, want] of cases) assert.deepEqual(val('aiReadForm(__a.v, __a.f)', { v: VIEW, f }), want);
});

test('the stored key is kept for a path or protocol change and dropped for another site', () => {
  const base = { preset: 'custom', proto: 'openai', model: 'm' };
  const cases = [
    ['https://relay.example.com/v1', ''],
    ['https://relay.example.com/other/path', ''],
    ['HTTPS://Relay.Example.com:443/v1', ''],
    ['https://relay.example.com:8443/v1', 'site'],
    ['http://relay.example.com/v1', 'site'],
    ['https://other.example.com/v1', 'site'],
    ['relay.example.com/v1', 'site'],
    ['ftp://relay.example.com/v1', 'site'],
  ];
  for (const [url, want] of cases) assert.equal(val('aiKeyDrop(__a.v, __a.f)', { v: VIEW, f: { ...base, url } }), want, url);
  assert.equal(val('aiKeyDrop(__a.v, __a.f)', { v: VIEW, f: { ...base, proto: 'anthropic', url: 'https://relay.example.com/v1' } }), '');
  assert.equal(val('aiKeyDrop(__a.v, __a.f)', { v: VIEW, f: { ...base, preset: 'deepseek', url: 'https://relay.example.com/v1' } }), 'preset');
  assert.equal(val('aiKeyDrop(__a.v, __a.f)', { v: { ...VIEW, keySet: false }, f: { ...base, url: 'https://x.com' } }), '');
  assert.equal(val('aiKeyDrop(__a.v, __a.f)', { v: { ...VIEW, keySet: false, keyBroken: true }, f: { ...base, url: 'https://x.com' } }), 'site');
});

test('quota input in ten thousands', () => {
  const cases = [['1.5', 15000], ['', 0], ['  ', 0], ['0', 0], ['100000000', 1000000000000], ['100000001', null], ['-1', null],
    ['abc', null], ['1,5', null], ['.5', 5000], ['2e3', 20000000], ['0.00001', 0], ['Infinity', null]];
  for (const [t, want] of cases) assert.equal(val('aiQuotaValue(__a.t)', { t }), want, t);
  assert.deepEqual(val('[aiQuotaField(15000), aiQuotaField(0), aiQuotaField(1234567)]'), ['1.5', '', '123.4567']);
});

test('prices, own price checks and texts', () => {
  assert.deepEqual(val('[aiPrice(3, "USD"), aiPrice(0.123456, "CNY"), aiPrice(2.5, "EUR"), aiPrice(0, "CNY")]'), ['$3', '¥0.1235', '$2.5', '¥0']);
  const checks = [
    [{ model: '', input: '1', output: '1' }, ['model', '请填写模型名']],
    [{ model: 'm', input: '', output: '1' }, ['input', '输入和输出单价都要填（不小于 0 的数）']],
    [{ model: 'm', input: '-1', output: '' }, ['input', '输入和输出单价都要填（不小于 0 的数）']],
    [{ model: 'm', input: '1', output: 'x' }, ['output', '输入和输出单价都要填（不小于 0 的数）']],
    [{ model: 'm', input: '1', output: '2', cache: '-0.1' }, ['cache', '缓存命中单价要是不小于 0 的数']],
    [{ model: 'm', input: '0', output: '2', cache: '' }, null],
  ];
  for (const [f, want] of checks) assert.deepEqual(val('aiPriceCheck(__a.f)', { f }), want);
  assert.deepEqual(val('aiPricesWith(__a.l, {model: "a", input: 9})', { l: [{ model: 'a', input: 1 }, { model: 'b', input: 2 }] }),
    [{ model: 'b', input: 2 }, { model: 'a', input: 9 }]);
  assert.deepEqual(val('aiModelPriceText({found: true, currency: "USD", input: 3, output: 15, cacheRead: 0.3, tiered: true, note: "n"}, "m")'),
    ['公开价格：输入 $3 · 输出 $15 · 缓存命中 $0.3（每百万 token）；按输入长度分档，这里是最低一档', 'n']);
  assert.deepEqual(val('aiModelPriceText({found: false}, "m1")'), ['查不到 m1 的公开价格，只显示 token 用量；可以在下面自填单价', '']);
  assert.deepEqual(val('aiModelPriceText({local: true}, "m")'), ['本机模型，不计费', '']);
  assert.deepEqual(val('aiTestText({latencyMs: 120, tools: "yes", usage: {input: 60, output: 8}, cost: {amount: 0.001, currency: "USD"}})'),
    { text: '连接正常 · 首个回应 120 ms · 能调用工具 · 用了 68 token（约 $0.0010）', warn: false });
  assert.deepEqual(val('aiTestText({latencyMs: 5, tools: "no", usage: {}, cost: {source: "local"}})'),
    { text: '连接正常 · 首个回应 5 ms · 这个模型不支持工具调用，助手用不了 · 用了 0 token（本机模型不计费）', warn: true });
  assert.equal(val('aiUsageText({tokens: 15000, cost: {USD: 0.5}}, {tokens: 30000, cost: {}, estimated: 2, unpriced: 1})'),
    '今天已用 1.5 万 token（约 $0.50） · 本月 3 万 token · 其中 2 次按字数估算 · 1 次查不到价格（只记 token）');
});
