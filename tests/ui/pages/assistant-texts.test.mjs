// The assistant's pure page functions, loaded into a plain script context: the Markdown
// renderer (nothing a model writes may become markup), card countdowns, times, the
// usage and argument texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ui = fileURLToPath(new URL('../../../src/web/ui/', import.meta.url));
const ctx = vm.createContext({ URL, URLSearchParams, console });
for (const f of ['core/base.js', 'widgets/format.js', 'assistant/markdown.js', 'assistant/texts.js']) {
  vm.runInContext(readFileSync(ui + f, 'utf8'), ctx, { filename: f });
}
const run = (expr, args = {}) => { ctx.__a = args; return vm.runInContext(expr, ctx); };
// A value of the script context as a plain value of this one.
const val = (expr, args) => JSON.parse(run(`JSON.stringify(${expr})`, args));
const md = (text) => run('asstMarkdown(__a.t)', { t: text });

test('markdown: hostile input stays text', () => {
  const cases = [
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror="alert(1)">', '<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>'],
    ['[点我](javascript:alert(1))', '<p>[点我](javascript:alert(1))</p>'],
    ['[x](data:text/html;base64,PHNjcmlwdD4=)', '<p>[x](data:text/html;base64,PHNjcmlwdD4=)</p>'],
    ['[x](JAVASCRIPT:alert(1))', '<p>[x](JAVASCRIPT:alert(1))</p>'],
    ['[a](https://e.com/"onmouseover="x)', '<p><a href="https://e.com/&quot;onmouseover=&quot;x" target="_blank" rel="noopener noreferrer">a</a></p>'],
    ["[a](https://e.com/'x'<b>)", '<p><a href="https://e.com/&#39;x&#39;&lt;b&gt;" target="_blank" rel="noopener noreferrer">a</a></p>'],
    ['[a](https://e.com/(x))', '<p><a href="https://e.com/(x" target="_blank" rel="noopener noreferrer">a</a>)</p>'],
    ['`<b>x</b>`', '<p><code>&lt;b&gt;x&lt;/b&gt;</code></p>'],
    ['```html\n<script>x</script>\n**no**\n```', '<pre class="md-code"><code>&lt;script&gt;x&lt;/script&gt;\n**no**</code></pre>'],
    ['> <i>q</i>\n> **b**', '<blockquote><p>&lt;i&gt;q&lt;/i&gt;<br><strong>b</strong></p></blockquote>'],
    ['a\u0000b', '<p>ab</p>'],
  ];
  for (const [input, want] of cases) {
    const got = md(input);
    assert.equal(got, want, input);
  }
  for (const [input] of cases) {
    const got = md(input);
    assert.ok(!/<(script|img|iframe|i>)/i.test(got), got);
    assert.ok(!/href="(?!https?:)/i.test(got), got);
  }
});

test('markdown: blocks', () => {
  const cases = [
    ['# 标题\n正文', '<div class="md-h" role="heading" aria-level="4">标题</div><p>正文</p>'],
    ['###### 六级', '<div class="md-h" role="heading" aria-level="4">六级</div>'],
    ['一行\n两行\n\n三行', '<p>一行<br>两行</p><p>三行</p>'],
    ['---', '<hr>'],
    ['* * *', '<hr>'],
    ['- a\n- b\n  - c\n  - d\n- e', '<ul><li>a</li><li>b<ul><li>c</li><li>d</li></ul></li><li>e</li></ul>'],
    ['3. x\n4. y', '<ol start="3"><li>x</li><li>y</li></ol>'],
    ['1、甲\n2、乙', '<ol><li>甲</li><li>乙</li></ol>'],
    ['- a\n\n- b', '<ul><li>a</li><li>b</li></ul>'],
    ['- a\n  接着\n\n后面', '<ul><li>a<br>接着</li></ul><p>后面</p>'],
    ['- a\n\tb', '<ul><li>a<br>b</li></ul>'],
    ['• 点', '<ul><li>点</li></ul>'],
    ['| a | b |\n|---|:-:|\n| 1 |\n| 2 | 3 | 4 |', '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody>' +
      '<tr><td>1</td><td></td></tr><tr><td>2</td><td>3</td></tr></tbody></table></div>'],
    ['**粗** __也粗__ ~~删~~', '<p><strong>粗</strong> <strong>也粗</strong> <del>删</del></p>'],
    ['见 [文档](https://e.com/a?b=1&c=2)', '<p>见 <a href="https://e.com/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">文档</a></p>'],
    ['a\r\nb', '<p>a<br>b</p>'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(md(input), want, input);
});

test('countdown texts', () => {
  const now = Date.parse('2026-03-01T10:00:00Z');
  const at = (s) => new Date(now + s * 1000).toISOString();
  const cases = [[45, '还剩 45 秒'], [600, '5 分钟内有效'], [-20, '可能已过期'], [0, '可能已过期'], [-31, '5 分钟内有效'],
    [59, '还剩 59 秒'], [60, '1 分钟内有效'], [61, '2 分钟内有效'], [300, '5 分钟内有效'], [400, '7 分钟内有效'], [401, '5 分钟内有效']];
  for (const [s, want] of cases) assert.equal(run('asstCountdown(__a.e, __a.n)', { e: at(s), n: now }), want, String(s));
  assert.equal(run('asstCountdown("nonsense", 0)'), '5 分钟内有效');
});

test('when', () => {
  const now = new Date(2026, 2, 9, 18, 0, 0);
  const cases = [[new Date(2026, 2, 9, 7, 5).toISOString(), '07:05'], [new Date(2026, 2, 8, 23, 59).toISOString(), '03-08 23:59'],
    [new Date(2025, 11, 31, 0, 1).toISOString(), '12-31 00:01'], ['', ''], ['不是时间', ''], [undefined, '']];
  for (const [t, want] of cases) assert.equal(run('asstWhen(__a.t, __a.n)', { t, n: now }), want, String(t));
});

test('arguments, usage and status texts', () => {
  assert.equal(run('asstArgs({inst: "<b>", n: 3, o: {a: 1}})'),
    '<div class="as-arg"><b>inst</b>: &lt;b&gt;</div><div class="as-arg"><b>n</b>: 3</div><div class="as-arg"><b>o</b>: {\n &quot;a&quot;: 1\n}</div>');
  const long = run('asstArgs({t: "字".repeat(700)})');
  assert.ok(long.endsWith(`${'字'.repeat(3)}…（共 700 字）</div>`), long.slice(-40));
  assert.equal(run('asstArgs({})'), '');
  const cases = [
    [{ input: 120, output: 18, cacheRead: 100 }, null, '输入 220（缓存命中 100） · 输出 18 token'],
    [{ input: 9000, output: 20, cacheWrite: 2000 }, { amount: 0.0123, currency: 'USD', source: 'public' }, '输入 1.1 万 · 输出 20 token · 约 $0.01'],
    [{ input: 5, output: 5, estimated: true }, { amount: 0, source: 'local' }, '输入 5 · 输出 5 token · 本机模型不计费（按字数估算）'],
  ];
  for (const [u, c, want] of cases) assert.equal(run('asstUsage(__a.u, __a.c)', { u, c }), want);
  assert.deepEqual(val('asstStatus("done")'), ['check', '完成']);
  assert.deepEqual(val('asstStatus("weird")'), ['info', 'weird']);
  assert.deepEqual(val('[asstQuota({used: 8000, limit: 10000}), asstQuota({used: 5})]'),
    [['今天已用 8,000 / 1 万 token', true], ['今天已用 5 token（不限额度）', false]]);
});
