// Drives the note tools of `qelt mcp` over standard input/output with the MCP client of
// @modelcontextprotocol/sdk and prints what it saw as one JSON object on standard output. Tool
// results are passed on as their raw text, so that the caller sees the keys in the order written.
//   node mcp_sdk_notes.mjs <qelt binary> <vault>
import { callText, connect } from './mcp_sdk_session.mjs';

const [qelt, vault] = process.argv.slice(2);
const client = await connect('sdk-notes', qelt, vault);
const call = (name, args) => callText(client, name, args);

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
