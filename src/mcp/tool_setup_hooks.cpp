// qelt_setup_hooks: reports, installs or removes the Claude Code session hooks of a project, with
// the questions the agent should ask its user first. It edits files on the user's machine, so only
// the local operator (standard input/output) may call it.
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/path.h"
#include "hooks/hooks.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

namespace {

// Serves three actions on a project's session hooks: install, uninstall and, for any other value,
// a status report with questions for the user. The local-operator check comes before any argument
// is read. The project directory and vault are then made absolute, because the hooks and the
// reported paths must not depend on the server's working directory. Each action builds and returns
// its own JSON object.
std::string workingDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  // getcwd ends the path with a NUL inside the larger buffer; cutting there removes the padding,
  // which would otherwise remain part of the string.
  buf.resize(std::char_traits<char>::length(buf.data()));
  return buf;
}

// A path that can't be resolved is passed on unchanged, so resolving never fails the call by
// itself.
std::string absOrAsIs(const std::string& p) {
  auto abs = path::Abs(p);
  return abs ? *abs : p;
}

// stat follows symbolic links, so a link to a directory is accepted; a path that can't be examined
// counts as no directory.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the key as well as the value, with null for an empty list, so "added" is present in every
// install result.
void addedLines(json::Writer& w, const std::vector<std::string>& added) {
  w.Key("added");
  if (added.empty()) {
    w.Null();
  } else {
    w.StringList(added);
  }
}

}  // namespace

Reply Server::toolSetupHooks(const CallContext& cc, std::string_view rawArgs) {
  // This tool changes files on the machine the server runs on, so a remote caller is refused
  // before anything is looked up.
  if (!cc.localOperator) {
    return Reply::Err(invalidParams(
        "qelt_setup_hooks is only available on a local qelt install over stdio, not over a network transport"));
  }
  ToolArgs args(rawArgs);
  std::string projectDir = args.String("project_dir");
  // Without a project_dir the server's own working directory is used. If that can't be read
  // either, the name stays empty, and install relies on the directory check below.
  if (projectDir.empty()) projectDir = workingDir();
  projectDir = absOrAsIs(projectDir);
  const std::string vault = absOrAsIs(vaultRoot_);
  const std::string action = args.String("action");

  json::Writer w;
  if (action == "install") {
    // Checked before Install is called, so a mistyped path is reported as a bad argument.
    if (!isDir(projectDir)) return Reply::Err(invalidParams("project_dir must be an existing directory"));
    const bool dryRun = args.Bool("dry_run");
    hooks::InstallResult res;
    // The tool's read_only is the inverse of EnforceWriteback: read_only=true leaves out the
    // write-back nudge and keeps the orientation.
    if (auto st = hooks::Install({.ProjectDir = projectDir,
                                  .Vault = vault,
                                  .Bin = hooks::ExecutablePath(),
                                  .EnforceWriteback = !args.Bool("read_only"),
                                  .AutoExtract = false,
                                  .DryRun = dryRun},
                                 res);
        !st) {
      return Reply::Err(invalidParams(st.error().Message()));
    }
    w.BeginObject();
    addedLines(w, res.Added);
    // Three outcomes: a dry run reports dry_run and a preview and never claims an installation;
    // added lines mean installed; nothing added means the hooks were already there.
    if (dryRun) {
      w.Key("dry_run").Bool(true);
    } else if (!res.Added.empty()) {
      w.Key("installed").Bool(true);
      w.Key("next").String("Tell the user to run /hooks in Claude Code to verify, then restart the session for it to "
                           "take effect.");
    } else {
      w.Key("note").String("already installed; nothing to do");
    }
    // Written apart from the dry_run flag to keep the keys in ascending order, since "preview"
    // sorts after "note" and before "settings_path".
    if (dryRun) w.Key("preview").String(res.Preview);
    w.Key("settings_path").String(res.SettingsPath);
    w.EndObject();
    return Reply::Ok(textResult(w.str()));
  }

  if (action == "uninstall") {
    std::string settings;
    auto removed = hooks::Uninstall(projectDir, settings);
    if (!removed) return Reply::Err(invalidParams(removed.error().Message()));
    std::string cfg;
    // Looked up after the hooks are removed, because uninstalling them doesn't unregister the MCP
    // server. The lookup is only advisory: if it fails, the result simply carries no reminder.
    auto reg = hooks::MCPRegistered("claude-code", projectDir, cfg);
    const bool still = reg && *reg;
    w.BeginObject();
    w.Key("removed").Int(*removed);
    w.Key("settings_path").String(settings);
    if (still) {
      w.Key("still_registered").String(cfg);
      w.Key("tell_the_user")
          .String("This removed the session hooks only. The Qelt MCP server is still registered in " + cfg +
                  "; they can run `qelt install --remove` (add --client <name> for claude-desktop, cursor, vscode, "
                  "windsurf or codex) to drop that too. Doing it before deleting the qelt binary avoids leaving their "
                  "agent retrying a server that no longer exists.");
    }
    w.EndObject();
    return Reply::Ok(textResult(w.str()));
  }

  // An empty or unknown action ends up here, so a misspelt one reports the status and changes
  // nothing.
  hooks::HookStatus status;
  (void)hooks::GetStatus(projectDir, status);
  w.BeginObject();
  w.Key("clarify").String(
      "These are Claude Code SESSION hooks, not git pre/post-push hooks (those are a separate layer for code pushes).");
  w.Key("how_to_apply")
      .String("After they answer: call qelt_setup_hooks action=install (read_only=true for orientation-only). Pass "
              "dry_run=true first if they want to see the exact settings.json. Then they restart the session and "
              "verify with /hooks.");
  w.Key("project_dir").String(projectDir);
  // The resolved project directory is spelled out in a question, so the user can catch a wrong
  // default before an install edits that project's settings.
  w.Key("questions_to_ask_the_user")
      .StringList({"Set up the session hooks for this project now? (recommended)",
                   "Enforce write-back too (a one-time Stop nudge per session), or read-only (just the "
                   "start-of-session orientation)?",
                   "Is " + projectDir + " the right project directory? Its .claude/settings.json will be edited."});
  w.Key("status").Raw(status.JSON());
  w.Key("vault").String(vault);
  w.Key("what_it_does")
      .String("Wires two Claude Code session hooks: SessionStart runs `qelt orient` so you begin every session having "
              "read the vault (its entry points + recent changes + how to retrieve); Stop nudges you once to write "
              "back what you learned (qelt_append_note) before finishing.");
  w.Key("why").String(
      "It turns Qelt from a tool you must remember to use into the default: every session starts informed and ends "
      "a little smarter, so knowledge compounds across sessions and teammates instead of being relearned. This is "
      "the flywheel, the real superpower.");
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
