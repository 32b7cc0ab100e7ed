// The MCP peer of the server tests: the official TypeScript SDK client over streamable HTTP.
// Usage: node mcp_peer.mjs SDK_DIR PORT MODE
//   list  - connect, list the tools, call a few, print {"server", "tools", "calls"} as JSON
//   load  - 50 clients calling tools/list and get_app_status 2,000 times in all; prints
//           {"calls", "failures", "p99_ms"}
//   calls - reads [{"name", "arguments", "until"?: {"key", "values"}, "timeout_ms"?}, ...] from
//           standard input, lists the tools (so that the SDK holds every output schema), makes
//           each call in turn (repeating one with "until" every 200 ms until its answer's "key"
//           holds one of "values" or the time is up) and prints the list of results
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, port, mode] = process.argv.slice(2);
const dist = path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(pathToFileURL(path.join(dist, 'client/index.js')).href);
const { StreamableHTTPClientTransport } = await import(
  pathToFileURL(path.join(dist, 'client/streamableHttp.js')).href
);
const { ListToolsResultSchema } = await import(pathToFileURL(path.join(dist, 'types.js')).href);
const url = new URL(`http://127.0.0.1:${port}/mcp`);

async function connect() {
  const client = new Client({ name: 'peer', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(url));
  return client;
}

if (mode === 'list') {
  const client = await connect();
  const { tools } = await client.listTools();
  const calls = {};
  // The SDK checks each answer against the tool's output schema.
  for (const [name, args] of [
    ['get_app_status', {}],
    ['get_app_status', { extra: 1 }],
    ['no_such_tool', {}],
    ['get_task_status', { task_id: 'not-a-uuid' }],
    ['get_task_status', { task_id: '3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11' }],
    ['start_model_export', { project_id: '3f0c2a6e-8d1b-4c55-9a0e-2b7f4d9c1e11', format: 'ply', client_request_id: 'a' }],
  ]) {
    try {
      calls[`${name} ${JSON.stringify(args)}`] = await client.callTool({ name, arguments: args });
    } catch (e) {
      calls[`${name} ${JSON.stringify(args)}`] = { thrown: String(e) };
    }
  }
  let ping;
  try {
    ping = await client.ping();
  } catch (e) {
    ping = { thrown: String(e) };
  }
  const server = {
    version: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    ping,
  };
  await client.close();
  process.stdout.write(JSON.stringify({ server, tools, calls }));
} else if (mode === 'load') {
  // Each agent lists the tools once, so that the SDK holds every output schema and checks each
  // get_app_status answer against it. The load's own tools/list calls are checked against the
  // protocol's result schema only: the SDK's listTools compiles every output schema again on each
  // call, which made the client, not the server, what the figure measured.
  // They connect one after another: compiling the schemas blocks the client's event loop, and
  // fifty at once kept other agents' requests unsent past the server's read time-out.
  const clients = [];
  for (let i = 0; i < 50; ++i) {
    const client = await connect();
    await client.listTools();
    clients.push(client);
  }
  const latencies = [];
  let failures = 0;
  await Promise.all(
    clients.map(async (client, i) => {
      for (let k = 0; k < 40; ++k) {
        const start = performance.now();
        try {
          if ((i + k) % 2 === 0) await client.request({ method: 'tools/list' }, ListToolsResultSchema);
          else await client.callTool({ name: 'get_app_status', arguments: {} });
        } catch (e) {
          failures += 1;
        }
        latencies.push(performance.now() - start);
      }
    }),
  );
  await Promise.all(clients.map((c) => c.close()));
  latencies.sort((a, b) => a - b);
  const p99 = latencies[Math.floor(latencies.length * 0.99) - 1];
  process.stdout.write(JSON.stringify({ calls: latencies.length, failures, p99_ms: p99 }));
} else if (mode === 'calls') {
  const input = JSON.parse(fs.readFileSync(0, 'utf8'));
  const client = await connect();
  await client.listTools();
  const results = [];
  for (const c of input) {
    const deadline = Date.now() + (c.timeout_ms ?? 0);
    let result;
    for (;;) {
      try {
        // The SDK checks each answer against the tool's output schema and throws when it fails.
        result = await client.callTool({ name: c.name, arguments: c.arguments });
      } catch (e) {
        result = { thrown: String(e) };
      }
      if (!c.until || Date.now() > deadline) break;
      const value = result.structuredContent?.[c.until.key];
      if (c.until.values.includes(value)) break;
      await new Promise((done) => setTimeout(done, 200));
    }
    results.push(result);
  }
  await client.close();
  process.stdout.write(JSON.stringify(results));
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
