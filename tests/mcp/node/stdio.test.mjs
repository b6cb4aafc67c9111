// The official MCP client SDK over standard input and output: it starts the program's
// copy with -mcp as its child, the way desktop AI tools do, and the bridge relays to the
// running program from the same folder. The SDK hands a child only a few variables of
// its environment, so the test's key folder is given to it by name.
//   TH_PROGRAM, TH_FAKESERVER as for the page tests (tests/ui/harness.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startProgram, writeFakeServer } from '../../ui/harness.mjs';
import { api, text } from './program.mjs';

// The program seals its MCP token under this folder's key; the bridge must open it.
const keys = mkdtempSync(join(tmpdir(), 'th-keys-'));
process.env.XDG_CONFIG_HOME = keys;
test.after(() => rmSync(keys, { recursive: true, force: true }));

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', clientInfo: { name: 't' } },
});

// One run of `<dir>/tarnhold -mcp` over piped input.
function bridgeOnce(dir, input) {
  return spawnSync(join(dir, 'tarnhold'), ['-mcp'], {
    cwd: dir, input, encoding: 'utf8', timeout: 60000,
    env: { ...getDefaultEnvironment(), XDG_CONFIG_HOME: keys },
  });
}

test('an AI tool that starts the program with -mcp works through the running program', async (t) => {
  const prog = await startProgram((dir) => writeFakeServer(dir, 'alpha'));
  t.after(() => prog.stop());
  await api(prog, 'PUT', '/api/mcp', { enabled: true });

  // One message on standard input: one answer line, exit code 0.
  const once = bridgeOnce(prog.dir, `${initialize}\n`);
  assert.equal(once.status, 0, once.stderr);
  const lines = once.stdout.split('\n').filter(Boolean);
  assert.equal(lines.length, 1, once.stdout);
  assert.equal(JSON.parse(lines[0]).result.protocolVersion, '2025-06-18');

  const transport = new StdioClientTransport({
    command: join(prog.dir, 'tarnhold'),
    args: ['-mcp'],
    cwd: prog.dir,
    env: { XDG_CONFIG_HOME: keys },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'stdio-test', version: '2.0.0' });
  await client.connect(transport);

  const { tools } = await client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'instance_list'));
  assert.equal(tools.at(-1).name, 'proposal_status');

  const list = await client.callTool({ name: 'instance_list', arguments: {} });
  assert.equal(list.isError, false);
  assert.match(text(list), /alpha/);

  const proposed = await client.callTool({ name: 'instance_start', arguments: { inst: 'alpha' } });
  assert.equal(proposed.isError, false, text(proposed));
  const id = /p_[0-9a-f]{12}/.exec(text(proposed))[0];
  const waiting = await api(prog, 'GET', '/api/mcp');
  assert.equal(waiting.pending, 1);
  const seen = waiting.clients.find((c) => c.name === 'stdio-test');
  assert.ok(seen, JSON.stringify(waiting.clients));
  assert.equal(seen.transport, 'stdio');

  const status = client.callTool({ name: 'proposal_status', arguments: { id, wait: 30 } });
  await api(prog, 'POST', `/api/ops/proposals/${id}/confirm`, {});
  assert.match(text(await status), new RegExp(`^提案 ${id}（.*）：用户确认了，已经执行。`));

  await client.close();
  await api(prog, 'POST', '/api/instances/alpha/stop');
});

test('without a running program every request gets -31000 and one diagnostic', () => {
  const dir = mkdtempSync(join(tmpdir(), 'th-bridge-'));
  try {
    copyFileSync(process.env.TH_PROGRAM, join(dir, 'tarnhold'));
    const run = bridgeOnce(dir, `${initialize}\n${initialize.replace('"id":1', '"id":2')}`);
    assert.equal(run.status, 0, run.stderr);
    const lines = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    lines.sort((a, b) => a.id - b.id);
    assert.deepEqual(lines.map((l) => [l.id, l.error.code]), [[1, -31000], [2, -31000]]);
    const diagnostics = run.stderr.split('\n').filter((l) => l.includes('没有运行时文件'));
    assert.equal(diagnostics.length, 1, run.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
