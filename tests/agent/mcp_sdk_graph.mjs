// Drives the graph and code tools and the resources of `qelt mcp` over standard input/output with
// the MCP client of @modelcontextprotocol/sdk and prints what it saw as one JSON object on standard
// output. Tool results and resource texts are passed on raw, so the caller sees the keys in the
// order written.
//   node mcp_sdk_graph.mjs <qelt binary> <vault>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [qelt, vault] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: qelt, args: ['mcp', '--vault', vault], stderr: 'pipe' });
const client = new Client({ name: 'sdk-graph', version: '1.0.0' });
await client.connect(transport);

async function guarded(f) {
  try {
    return await f();
  } catch (e) {
    return { code: e.code, message: e.message, data: e.data };
  }
}
const call = (name, args) =>
  guarded(async () => ({ text: (await client.callTool({ name, arguments: args })).content[0].text }));
const read = (uri) => guarded(async () => {
  const r = await client.readResource({ uri });
  return { text: r.contents[0].text, mimeType: r.contents[0].mimeType };
});

const out = {};
out.instructions = client.getInstructions();
out.neighbors = await call('qelt_neighbors', { id: 'use-sqlite', depth: 2 });
out.community = await call('qelt_community', { id: 'use-sqlite' });
out.overview = await call('qelt_community', {});
out.codeSearch = await call('qelt_code_search', { query: 'FlushAll' });
out.codeNeighbors = await call('qelt_code_neighbors', { id: 'code:src/store/store.go#Store.Search' });
out.codeContext = await call('qelt_code_context', { query: 'Store.Search' });
out.resources = (await client.listResources()).resources;
for (const uri of ['qelt://capabilities', 'qelt://contract', 'qelt://community', 'qelt://stats', 'qelt://nope']) {
  out[uri] = await read(uri);
}

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
