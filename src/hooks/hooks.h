// Wiring coding-agent clients to Qelt by editing files that belong to them: the registration of the
// Qelt MCP server in one of six clients' configuration files, the session-hook entries of a
// project's `.claude/settings.json`, and the vault's onboarding marker.
//
// Every edit changes only Qelt's own members: the rest of a file (other servers, permissions,
// foreign hooks) is written back with the same values. A client's configuration file is edited in
// its own text (json_text.h, codex_toml.h), so every byte outside Qelt's entry stays as it was; the
// settings file is re-encoded with sorted keys and two-blank indentation. A removal that leaves a
// file holding nothing takes the file away, with the folders registration made for it when they
// are empty. Every write replaces the file atomically (see json_file.h), so a failed write keeps
// the old file; a file that cannot be read or parsed is never written.
//
// Plain functions on the caller's thread; no locks: a concurrent writer of the same file (the
// agent host, another install) loses to whichever writes last.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::hooks {

// The supported clients, in the order every list of them uses.
const std::vector<std::string>& Clients();
// The names joined by ", ".
std::string ClientList();

// The running executable's path, or "qelt" when the system cannot tell.
std::string ExecutablePath();

// ---- server registration ----
// Each takes the client name and the project directory (absolute; used by claude-code and vscode,
// whose files live in the project) and sets path to the configuration file concerned (empty for an
// unknown client).

// Adds the `qelt` entry that starts `bin mcp --vault <vaultAbs> --watch`. False when an entry
// named qelt is already there (left as it is, whatever it holds).
Result<bool> RegisterMCP(std::string_view client, std::string_view projectDir, std::string_view vaultAbs,
                         std::string_view bin, std::string& path);
// Whether the client's configuration holds the `qelt` entry (a missing file: no).
Result<bool> MCPRegistered(std::string_view client, std::string_view projectDir, std::string& path);
// Removes the `qelt` entry (in codex: the mcp_servers.qelt table with its sub-tables); false when
// there was none. The codex file is $CODEX_HOME/config.toml, or ~/.codex/config.toml without it.
Result<bool> UnregisterMCP(std::string_view client, std::string_view projectDir, std::string& path);

// ---- session hooks ----

struct Options {
  std::string ProjectDir;         // the project whose .claude/settings.json is edited
  std::string Vault;              // written into the commands
  std::string Bin;                // written into the commands
  bool EnforceWriteback = false;  // add the Stop hook
  bool AutoExtract = false;       // the Stop hook also starts an extraction
  bool DryRun = false;            // compute, write nothing
};

struct InstallResult {
  std::string SettingsPath;
  std::vector<std::string> Added;  // one line per group added or upgraded
  std::string Preview;             // dry run: the whole file as it would be written, no final newline
};

struct HookStatus {
  std::string SettingsPath;
  bool Installed = false;  // always equals ReadHook
  bool ReadHook = false;
  bool WriteHook = false;
  // {"installed":...,"read_hook":...,"settings_path":...,"write_hook":...}
  std::string JSON() const;
};

// Adds the SessionStart read hook and, with EnforceWriteback, the Stop write-back hook, unless the
// settings already mention them; with AutoExtract upgrades an existing Stop hook to extract. out
// holds the result built so far also when an error comes back. Writes nothing when nothing was
// added.
Status Install(const Options& o, InstallResult& out);
// Drops every Qelt hook (a group left without hooks goes with it; a hook the user put beside ours
// stays) and returns how many; the file is rewritten even when none was, and removed when nothing
// else was in it. "no settings at <path>" when the project has no settings file.
Result<int> Uninstall(std::string_view projectDir, std::string& settingsPath);
// Which Qelt hooks the project holds. On an error, out holds only the path.
Status GetStatus(std::string_view projectDir, HookStatus& out);

// The hook commands, their paths written as shell words (ShellWord).
std::string OrientCommand(std::string_view bin, std::string_view vault);
std::string StopCommand(std::string_view bin, std::string_view vault, bool extract);
// A path as one shell word for a hook command line: in double quotes when nothing in it is special
// to the shell inside them, else in single quotes.
std::string ShellWord(std::string_view s);

// ---- onboarding marker (`.qelt/onboard` in the vault) ----

// Arms the marker (creates .qelt with mode 0700 when missing; the marker gets 0600).
Status SetOnboardPending(std::string_view vaultRoot);
// Removes the marker and returns true when it was there.
bool ConsumeOnboardPending(std::string_view vaultRoot);

}  // namespace qelt::hooks
