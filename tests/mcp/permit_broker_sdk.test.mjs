// PermitBroker driven by the MCP SDK's own client, so the wire format is
// checked against code we did not write. The coordinator is faked in-process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const BROKER = process.env.PERMIT_BROKER_BIN;
assert.ok(BROKER, 'PERMIT_BROKER_BIN must name the PermitBroker executable');

const REQUEST_OPTIONS = { timeout: 10_000 };
const TEST_OPTIONS = { timeout: 60_000 };
const DENY = { behavior: 'deny', message: 'rejected by user' };
// Every name but a few exact read-only ones asks the phone: other spellings and
// tools the approver has never heard of included.
const GATED = ['Bash', 'Edit', 'Write', 'NotebookEdit', 'bash', 'MultiEdit', 'apply_patch', 'WebFetch'];

// A coordinator that records every request and answers approval requests
// for task t1 with the given verdict; with hold, only once release() is called.
async function startCoordinator(t, approved, { hold = false } = {}) {
  const requests = [];
  const held = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
      requests.push({
        method: req.method,
        url: req.url,
        authorization: req.headers.authorization,
        contentType: req.headers['content-type'],
        body,
      });
      let status = 200;
      let answer = { approved, approvalRequestId: `r${requests.length}` };
      if (req.method !== 'POST' || req.url !== '/v1/tasks/t1/tool-approval-request') {
        status = 404;
        answer = { error: 'not found' };
      } else if (req.headers.authorization !== 'Bearer tok') {
        status = 401;
        answer = { error: 'unauthorized' };
      }
      const respond = () => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer));
      };
      if (hold) held.push(respond);
      else respond();
      for (const w of waiters.splice(0)) w();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    // Resolves once at least n requests arrived.
    async arrived(n) {
      while (requests.length < n) await new Promise((resolve) => waiters.push(resolve));
    },
    release() {
      for (const respond of held.splice(0)) respond();
    },
  };
}

async function openSession(t, env) {
  const transport = new StdioClientTransport({ command: BROKER, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    stderr += c.toString('utf8');
  });
  // The client hands the agreed version to transports that want it.
  let protocolVersion;
  transport.setProtocolVersion = (v) => {
    protocolVersion = v;
  };
  const client = new Client({ name: 'tarnwick-sdk-test', version: '0.0.0' });
  await client.connect(transport, REQUEST_OPTIONS);
  // The transport keeps its child private; we need it to see how it ended.
  const child = transport._process;
  assert.equal(child?.pid, transport.pid, 'transport child process not reachable');
  let closed = false;
  t.after(() => (closed ? undefined : client.close()));
  return {
    client,
    protocolVersion: () => protocolVersion,
    async close() {
      closed = true;
      await client.close();
      // Closing only ends stdin; anything but a clean exit means the broker
      // ignored end of input and had to be signalled.
      assert.equal(child.signalCode, null, `broker was killed; stderr:\n${stderr}`);
      assert.equal(child.exitCode, 0, `broker exit code; stderr:\n${stderr}`);
    },
  };
}

async function permission(client, toolName, toolInput) {
  const result = await client.callTool(
    { name: 'request_permission', arguments: { tool_name: toolName, tool_input: toolInput } },
    undefined,
    REQUEST_OPTIONS,
  );
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

function coordinatorEnv(coordinator, taskId) {
  return { TARNWICK_SERVER_URL: coordinator.url, TARNWICK_TASK_ID: taskId, TARNWICK_TOKEN: 'tok' };
}

test('approving coordinator: handshake, tool list, free and gated tools', TEST_OPTIONS, async (t) => {
  const coordinator = await startCoordinator(t, true);
  const session = await openSession(t, coordinatorEnv(coordinator, 't1'));
  const { client } = session;

  assert.deepEqual(client.getServerVersion(), { name: 'tarnwick-approver', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(session.protocolVersion(), '2024-11-05');

  const { tools } = await client.listTools(undefined, REQUEST_OPTIONS);
  assert.equal(tools.length, 1);
  assert.equal(tools[0].name, 'request_permission');
  const schema = tools[0].inputSchema;
  assert.equal(schema.type, 'object');
  assert.equal(schema.properties.tool_name.type, 'string');
  assert.equal(schema.properties.tool_input.type, 'object');
  assert.deepEqual(schema.required, ['tool_name', 'tool_input']);

  // Non-mutating tools pass straight through, input untouched, no coordinator call.
  const readInput = { file_path: '/srv/notes/caf\u00e9.md', offset: 10, limit: 5, extra: { tags: ['a', 'b'], n: null } };
  assert.deepEqual(await permission(client, 'Read', readInput), { behavior: 'allow', updatedInput: readInput });
  assert.equal(coordinator.requests.length, 0);

  const bashInput = { command: 'ls -la "/tmp/a b"', description: 'list files', timeout: 1000 };
  assert.deepEqual(await permission(client, 'Bash', bashInput), { behavior: 'allow', updatedInput: bashInput });
  assert.equal(coordinator.requests.length, 1);
  const [req] = coordinator.requests;
  assert.equal(req.method, 'POST');
  assert.equal(req.url, '/v1/tasks/t1/tool-approval-request');
  assert.equal(req.authorization, 'Bearer tok');
  assert.match(req.contentType ?? '', /^application\/json/);
  assert.deepEqual(req.body, { toolName: 'Bash', toolInput: bashInput });

  // A method the server does not offer comes back as a protocol error, and
  // the session stays usable afterwards.
  await assert.rejects(client.listResources(undefined, REQUEST_OPTIONS), (err) => {
    assert.ok(err instanceof McpError, `expected McpError, got ${err}`);
    assert.equal(err.code, ErrorCode.MethodNotFound);
    return true;
  });
  assert.equal((await permission(client, 'Glob', { pattern: '*.cpp' })).behavior, 'allow');

  await session.close();
});

test('rejecting coordinator denies every gated tool', TEST_OPTIONS, async (t) => {
  const coordinator = await startCoordinator(t, false);
  const session = await openSession(t, coordinatorEnv(coordinator, 't1'));

  for (const [i, tool] of GATED.entries()) {
    const input = { target: `file-${i}.txt`, content: 'x' };
    assert.deepEqual(await permission(session.client, tool, input), DENY, tool);
    assert.equal(coordinator.requests.length, i + 1, `${tool} reached the coordinator`);
    const req = coordinator.requests[i];
    assert.equal(req.url, '/v1/tasks/t1/tool-approval-request', tool);
    assert.equal(req.authorization, 'Bearer tok', tool);
    assert.deepEqual(req.body, { toolName: tool, toolInput: input }, tool);
  }

  await session.close();
});

test('without a task id gated tools are denied without asking', TEST_OPTIONS, async (t) => {
  const coordinator = await startCoordinator(t, true);
  const session = await openSession(t, coordinatorEnv(coordinator, ''));

  for (const tool of GATED) {
    assert.deepEqual(await permission(session.client, tool, { command: 'true' }), DENY, tool);
  }
  assert.deepEqual(await permission(session.client, 'Read', { file_path: '/x' }), {
    behavior: 'allow',
    updatedInput: { file_path: '/x' },
  });
  assert.equal(coordinator.requests.length, 0);

  await session.close();
});

test('a pending approval holds up nothing else', TEST_OPTIONS, async (t) => {
  const coordinator = await startCoordinator(t, false, { hold: true });
  const session = await openSession(t, coordinatorEnv(coordinator, 't1'));
  const { client } = session;

  const pending = permission(client, 'Bash', { command: 'make deploy' });
  await coordinator.arrived(1);
  // Answered while the phone has not decided yet.
  const { tools } = await client.listTools(undefined, REQUEST_OPTIONS);
  assert.equal(tools.length, 1);
  await assert.rejects(client.ping(REQUEST_OPTIONS), (err) => err instanceof McpError && err.code === ErrorCode.MethodNotFound);
  assert.deepEqual(await permission(client, 'Grep', { pattern: 'x' }), { behavior: 'allow', updatedInput: { pattern: 'x' } });
  // A second gated call asks on its own.
  const second = permission(client, 'Write', { file_path: 'a.txt' });
  await coordinator.arrived(2);
  assert.deepEqual(coordinator.requests[1].body, { toolName: 'Write', toolInput: { file_path: 'a.txt' } });

  coordinator.release();
  assert.deepEqual(await pending, DENY);
  assert.deepEqual(await second, DENY);
  await session.close();
});
