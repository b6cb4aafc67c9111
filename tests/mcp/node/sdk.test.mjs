// The official MCP client SDK over Streamable HTTP against the real program: the tools,
// a read, a write that becomes a proposal, its confirmation in the program's API, the
// status tool woken by it, a wrong token, and the end of a session.
//   TH_PROGRAM, TH_FAKESERVER as for the page tests (tests/ui/harness.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startProgram, writeFakeServer } from '../../ui/harness.mjs';
import { api, text } from './program.mjs';

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

test('an outside AI tool reads, proposes and follows its proposal', async (t) => {
  const prog = await startProgram((dir) => writeFakeServer(dir, 'alpha'));
  t.after(() => prog.stop());

  const on = await api(prog, 'PUT', '/api/mcp', { enabled: true });
  assert.equal(on.enabled, true);
  const config = await api(prog, 'GET', '/api/mcp/config');
  assert.equal(config.snippets.length, 6);

  await assert.rejects(connect(config.url, '0'.repeat(64)), 'a wrong token is refused');

  const { client, transport } = await connect(config.url, config.token);
  const { tools } = await client.listTools();
  assert.equal(tools.at(-1).name, 'proposal_status');
  assert.ok(tools.some((tool) => tool.name === 'instance_list'));
  assert.ok(!tools.some((tool) => tool.name === 'mcp_config'), 'human-only operations are no tools');

  const list = await client.callTool({ name: 'instance_list', arguments: {} });
  assert.equal(list.isError, false);
  assert.match(text(list), /^【数据开始/);
  assert.match(text(list), /alpha/);

  const proposed = await client.callTool({ name: 'instance_start', arguments: { inst: 'alpha' } });
  assert.equal(proposed.isError, false, text(proposed));
  const id = /p_[0-9a-f]{12}/.exec(text(proposed))[0];
  assert.match(text(proposed), /^已生成提案 p_/);

  const waiting = client.callTool({ name: 'proposal_status', arguments: { id, wait: 30 } });
  await new Promise((r) => setTimeout(r, 200));
  await api(prog, 'POST', `/api/ops/proposals/${id}/confirm`, {});
  const done = await waiting;
  assert.match(text(done), new RegExp(`^提案 ${id}（.*）：用户确认了，已经执行。`));

  await transport.terminateSession();
  await client.close();
  await api(prog, 'POST', '/api/instances/alpha/stop');
});
