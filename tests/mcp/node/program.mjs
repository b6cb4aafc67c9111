// What the MCP tests share: the program's API with its token, and a tool result's text.
import assert from 'node:assert/strict';

// One API call that must succeed; resolves to the reply's data.
export async function api(prog, method, path, body) {
  const res = await fetch(`${prog.base}${path.replace(/^\//, '')}`, {
    method,
    headers: { 'X-Token': prog.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  assert.equal(json.ok, true, `${method} ${path}: ${JSON.stringify(json)}`);
  return json.data;
}

export const text = (result) => result.content.map((c) => c.text).join('');
