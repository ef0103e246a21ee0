// Drives the secret tools of `qelt mcp` over standard input/output with the MCP client of
// @modelcontextprotocol/sdk and prints what it saw as one JSON object on standard output. The broker
// settings come from this process's environment, which the server inherits.
//   node mcp_sdk_secrets.mjs <qelt binary> <vault>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [qelt, vault] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: qelt,
  args: ['mcp', '--vault', vault],
  env: process.env,
  stderr: 'pipe',
});
const client = new Client({ name: 'sdk-secrets', version: '1.0.0' });
await client.connect(transport);

// The tool result as the client sees it (its text and error flag), or the protocol error it raised.
async function call(name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { text: r.content[0].text, isError: r.isError ?? false };
  } catch (e) {
    return { code: e.code, message: e.message };
  }
}

const out = {};
out.status = await call('qelt_secret_status', {});
out.list = await call('qelt_secret_list', {});
out.use = await call('qelt_secret_use', { destination: ' https://API.Example.com/v1/chat ' });
out.denied = await call('qelt_secret_use', { destination: 'api.example.com', secret_name: 'missing' });
out.noDestination = await call('qelt_secret_use', {});

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
