// A stand-in for the coding-agent clients and their host, written from what Qelt relies on of them:
// each client reads its own configuration file and starts the `qelt` entry's `command` with its
// `args` as an MCP server over standard input/output; Claude Code's host runs the project's
// SessionStart and Stop hook command lines with `sh -c` and reads their JSON output. HOME decides
// where the per-user client files are. Prints what it saw as one JSON object on standard output.
//
//   node agent_host.mjs server <client> <projectDir> [calls.json]
//       starts the registered server, lists its tools and makes the calls ([{name, arguments}])
//   node agent_host.mjs session-start <projectDir> <startup|resume>
//       runs the SessionStart groups whose matcher matches; reports each additionalContext
//   node agent_host.mjs stop <projectDir> <sessionId> <transcriptPath>
//       runs the Stop groups with the hook input on standard input; reports each decision
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const home = process.env.HOME || homedir();
const clients = {
  'claude-code': (p) => ({ file: join(p, '.mcp.json'), key: 'mcpServers' }),
  'claude-desktop': () => ({ file: join(home, '.config/Claude/claude_desktop_config.json'), key: 'mcpServers' }),
  cursor: () => ({ file: join(home, '.cursor/mcp.json'), key: 'mcpServers' }),
  vscode: (p) => ({ file: join(p, '.vscode/mcp.json'), key: 'servers' }),
  windsurf: () => ({ file: join(home, '.codeium/windsurf/mcp_config.json'), key: 'mcpServers' }),
  codex: () => ({ file: join(home, '.codex/config.toml'), key: 'mcp_servers', toml: true }),
};

// The `qelt` entry as the client reads it; codex's TOML through Python's tomllib, a strict reader.
function serverEntry(client, projectDir) {
  const c = clients[client](projectDir);
  const cfg = c.toml
    ? JSON.parse(
        execFileSync('python3', [
          '-c',
          'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],"rb"))))',
          c.file,
        ]).toString(),
      )
    : JSON.parse(readFileSync(c.file, 'utf8'));
  const entry = cfg[c.key]?.qelt;
  if (!entry) throw new Error(`no qelt entry in ${c.file}`);
  return entry;
}

async function runServer(client, projectDir, callsFile) {
  const entry = serverEntry(client, projectDir);
  const transport = new StdioClientTransport({ command: entry.command, args: entry.args, stderr: 'pipe' });
  const mcp = new Client({ name: 'agent-host', version: '1.0.0' });
  await mcp.connect(transport);
  const out = { command: entry.command, args: entry.args, type: entry.type ?? null };
  out.tools = (await mcp.listTools()).tools.map((t) => t.name);
  out.calls = [];
  const calls = callsFile ? JSON.parse(readFileSync(callsFile, 'utf8')) : [];
  for (const call of calls) {
    try {
      const r = await mcp.callTool(call);
      out.calls.push({ result: JSON.parse(r.content[0].text) });
    } catch (e) {
      out.calls.push({ code: e.code, message: e.message });
    }
  }
  await mcp.close();
  return out;
}

function hookGroups(projectDir, event) {
  const settings = JSON.parse(readFileSync(join(projectDir, '.claude/settings.json'), 'utf8'));
  return settings.hooks?.[event] ?? [];
}

function runHook(command, projectDir, input) {
  const r = spawnSync('sh', ['-c', command], { cwd: projectDir, input: input ?? '', env: process.env });
  const stdout = r.stdout.toString();
  let parsed = null;
  try {
    parsed = stdout.trim() ? JSON.parse(stdout) : null;
  } catch {
    parsed = null;
  }
  return { command, code: r.status, stdout, stderr: r.stderr.toString(), json: parsed };
}

function sessionStart(projectDir, source) {
  const runs = [];
  for (const g of hookGroups(projectDir, 'SessionStart')) {
    if (g.matcher && g.matcher !== source) continue;
    for (const h of g.hooks ?? []) {
      if (h.type !== 'command') continue;
      const r = runHook(h.command, projectDir);
      r.additionalContext = r.json?.hookSpecificOutput?.additionalContext ?? null;
      runs.push(r);
    }
  }
  return { runs };
}

function stop(projectDir, sessionId, transcriptPath) {
  const input = JSON.stringify({
    session_id: sessionId,
    transcript_path: transcriptPath,
    hook_event_name: 'Stop',
    stop_hook_active: false,
  });
  const runs = [];
  for (const g of hookGroups(projectDir, 'Stop')) {
    for (const h of g.hooks ?? []) {
      if (h.type !== 'command') continue;
      const r = runHook(h.command, projectDir, input);
      r.decision = r.json?.decision ?? null;
      r.reason = r.json?.reason ?? null;
      r.additionalContext = r.json?.hookSpecificOutput?.additionalContext ?? null;
      runs.push(r);
    }
  }
  return { runs };
}

const [mode, ...rest] = process.argv.slice(2);
let out;
if (mode === 'server') out = await runServer(rest[0], rest[1], rest[2]);
else if (mode === 'session-start') out = sessionStart(rest[0], rest[1] ?? 'startup');
else if (mode === 'stop') out = stop(rest[0], rest[1], rest[2]);
else throw new Error(`unknown mode ${mode}`);
process.stdout.write(JSON.stringify(out) + '\n');
