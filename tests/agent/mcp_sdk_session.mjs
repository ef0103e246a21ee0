// A session of the MCP client of @modelcontextprotocol/sdk with `qelt mcp` over standard
// input/output, shared by the scripts that drive the tools through that client.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Starts `qelt mcp --vault vault` and connects a client named name to it.
export async function connect(name, qelt, vault) {
  const transport = new StdioClientTransport({ command: qelt, args: ['mcp', '--vault', vault], stderr: 'pipe' });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// The text of a tool result, or the protocol error the client raised for it.
export async function callText(client, name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { text: r.content[0].text };
  } catch (e) {
    return { code: e.code, message: e.message, data: e.data };
  }
}
