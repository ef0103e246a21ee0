// Drives the note tools of `qelt mcp` over standard input/output with the MCP client of
// @modelcontextprotocol/sdk and prints what it saw as one JSON object on standard output. Tool
// results are passed on as their raw text, so that the caller sees the keys in the order written.
//   node mcp_sdk_notes.mjs <qelt binary> <vault>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [qelt, vault] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: qelt, args: ['mcp', '--vault', vault], stderr: 'pipe' });
const client = new Client({ name: 'sdk-notes', version: '1.0.0' });
await client.connect(transport);

// The text of a tool result, or the protocol error the client raised for it.
async function call(name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { text: r.content[0].text };
  } catch (e) {
    return { code: e.code, message: e.message, data: e.data };
  }
}

const out = {};
out.append = await call('qelt_append_note', {
  type: 'decision',
  title: 'Zeppelin mooring masts',
  why: 'wind shear at the hangar',
});
out.search = await call('qelt_search', { query: 'zeppelin mooring masts' });
out.section = await call('qelt_fetch', { id: 'runbook', anchor: 'restart-the-owner' });
out.noSection = await call('qelt_fetch', { id: 'runbook', anchor: 'no-such-part' });
out.millis = await call('qelt_changed_since', { since: Date.now() });
out.all = await call('qelt_changed_since', { since: 0 });
out.imported = await call('qelt_search', { query: 'index lock contention' });
out.hubs = await call('qelt_god_nodes', { limit: 1 });

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
