// Drives `qelt mcp` with the MCP client of @modelcontextprotocol/sdk and prints what it saw as one
// JSON object on standard output.
//   node mcp_sdk_client.mjs stdio <qelt binary> <vault>
//   node mcp_sdk_client.mjs http <url>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, ...rest] = process.argv.slice(2);
const transport =
  mode === 'stdio'
    ? new StdioClientTransport({ command: rest[0], args: ['mcp', '--vault', rest[1]], stderr: 'pipe' })
    : new StreamableHTTPClientTransport(new URL(rest[0]));

const client = new Client({ name: 'sdk-e2e', version: '1.0.0' });
const out = {};
await client.connect(transport);
out.server = client.getServerVersion();
out.instructions = client.getInstructions();
out.capabilities = client.getServerCapabilities();
await client.ping();
out.pinged = true;

const tools = await client.listTools();
out.tools = tools.tools.map((t) => t.name);

const search = await client.callTool({ name: 'qelt_search', arguments: { query: 'sqlite index', budget: 150 } });
const result = JSON.parse(search.content[0].text);
out.search = { tokens: result.tokens, cards: result.cards.length, paths: result.cards.map((c) => c.Path) };

try {
  await client.callTool({ name: 'qelt_search', arguments: { query: '   ' } });
  out.blank = { code: 0 };
} catch (e) {
  out.blank = { code: e.code, message: e.message };
}

const resources = await client.listResources();
out.resources = resources.resources.map((r) => r.uri);
const contract = await client.readResource({ uri: 'qelt://contract' });
out.contractMatches = contract.contents[0].text === out.instructions;

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
