// Drives qelt_health and qelt_reindex of `qelt mcp` over standard input/output with the MCP client
// of @modelcontextprotocol/sdk, editing the vault between calls, and prints what it saw as one JSON
// object on standard output (tool texts passed on raw).
//   node mcp_sdk_operator.mjs <qelt binary> <vault>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { writeFileSync, utimesSync } from 'node:fs';

const [qelt, vault] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: qelt, args: ['mcp', '--vault', vault], stderr: 'pipe', env: process.env,
});
const client = new Client({ name: 'sdk-operator', version: '1.0.0' });
await client.connect(transport);

async function guarded(f) {
  try {
    return await f();
  } catch (e) {
    return { code: e.code, message: e.message };
  }
}
const call = (name, args) =>
  guarded(async () => ({ text: (await client.callTool({ name, arguments: args })).content[0].text }));

// Writes a note with a modification time ahead of the indexed one, as an editor saving it would.
let ahead = 10;
function save(rel, text) {
  const p = `${vault}/${rel}`;
  writeFileSync(p, text);
  const t = Date.now() / 1000 + ahead++;
  utimesSync(p, t, t);
}

const out = {};
out.health = await call('qelt_health', {});
save('gotchas/retry-b.md', '---\nid: retry-b\ntype: gotcha\ntitle: Retry B\ntags: [uploads]\n---\nNo guidance now.\n');
out.stale = await call('qelt_health', {});
out.staleOverdue = await call('qelt_health', { issue: ' overdue ' });
out.reindex = await call('qelt_reindex', {});
out.afterReindex = await call('qelt_health', { issue: 'dead_ref' });
save('gotchas/cache-invalidation.md', '---\nid: cache-invalidation\ntype: gotcha\ntitle: Cache\n---\nAll fine.\n');
out.reindex2 = await call('qelt_reindex', {});
out.clean = await call('qelt_health', {});

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
