// Calls the tools of `qelt mcp` with arguments of the wrong JSON type (and without a required one)
// through the MCP client of @modelcontextprotocol/sdk, and prints, per case, the protocol error the
// client raised (or the text of the result) as one JSON object on standard output.
//   node mcp_sdk_args.mjs <qelt binary> <vault>
import { callText, connect } from './mcp_sdk_session.mjs';

const [qelt, vault] = process.argv.slice(2);
const client = await connect('sdk-args', qelt, vault);
const call = (name, args) => callText(client, name, args);

const cases = {
  limitAsText: ['qelt_search', { query: 'sqlite index', limit: '2' }],
  budgetAsBool: ['qelt_search', { query: 'sqlite index', budget: true }],
  sinceAsDate: ['qelt_changed_since', { since: '2026-01-01' }],
  sinceWithFraction: ['qelt_changed_since', { since: 1.5 }],
  sinceMissing: ['qelt_changed_since', {}],
  appendWithoutType: ['qelt_append_note', { title: 'Untyped write-back' }],
  tagsNotStrings: ['qelt_append_note', { type: 'note', title: 'Tagged', tags: ['a', 7] }],
  idAsNumber: ['qelt_fetch', { id: 12 }],
  dryRunAsText: ['qelt_setup_hooks', { action: 'status', dry_run: 'yes' }],
  // What the schema allows still works: a whole number written with a zero fraction is a whole number.
  limitWhole: ['qelt_search', { query: 'sqlite index', limit: 1.0 }],
};
const out = {};
for (const [key, [name, args]] of Object.entries(cases)) out[key] = await call(name, args);
const tools = await client.listTools();
out.appendSchema = tools.tools.find((t) => t.name === 'qelt_append_note').inputSchema;

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
