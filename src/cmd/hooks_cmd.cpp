// qelt hooks: the Claude Code session hooks of a project (install, uninstall) and the Stop hook
// itself (stop-check, run by the agent host).
#include <ostream>

#include <fmt/format.h>

#include "base/path.h"
#include "cmd/commands.h"
#include "hooks/hooks.h"
#include "hooks/stop_check.h"
#include "shellpath/shellpath.h"

namespace qelt::cmd {

namespace {

// Builds the `qelt hooks` command tree: hooksCmd makes the parent and hands it three subcommands,
// each a Command whose run closure does the work. The closures hold pointers to flag values and
// read them only when they run, so they see what was parsed rather than the defaults. Install and
// uninstall edit a project's settings through the hooks library and print what changed, while
// stop-check hands its streams straight to hooks::StopCheck.
constexpr const char* kHooksLong =
    "Install the Claude Code SessionStart and Stop hooks into a project's .claude/settings.json: SessionStart "
    "runs `qelt orient`, so every session starts having read the vault, and Stop runs `qelt hooks stop-check`, "
    "which nudges the agent once to write back what it learned. These are session-lifecycle hooks, not git "
    "pre-push or post-push hooks.";

constexpr const char* kUninstallLong =
    "Remove the qelt SessionStart and Stop entries from the project's .claude/settings.json. The MCP server "
    "registration is NOT touched: it lives in another file (a global one for most clients); run "
    "`qelt install --remove` to drop that.";

// The optional argument is the vault, while the project that gets the hooks comes from --dir.
// Hooks for a vault elsewhere therefore need both, as in `install ~/vault --dir ~/app`.
std::unique_ptr<Command> hooksInstallCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "install [vault]",
      .short_help = "Wire SessionStart (read Qelt) + Stop (nudge write-back) into .claude/settings.json",
      .args = MaximumNArgs(1),
  });
  std::string* dir = c->Flags().String("dir", ".", "project dir whose .claude/settings.json to edit");
  bool* readOnly =
      c->Flags().Bool("read-only", false, "only the SessionStart read hook; skip the Stop write-back nudge");
  bool* extract = c->Flags().Bool("extract", false,
                                  "Stop hook auto-extracts session learnings into the review queue when the agent "
                                  "did not write back (spawns the BYOAI LLM per such session)");
  bool* dryRun = c->Flags().Bool("dry-run", false, "print what would be written without changing anything");
  c->run = [dir, readOnly, extract, dryRun](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(const std::string given, existingVaultArg(args));
    // Both paths are resolved against the directory this command runs in, before Install sees
    // them. A path that cannot be made absolute ends the command with nothing installed.
    QELT_ASSIGN_OR_RETURN(std::string vault, path::Abs(given));
    QELT_ASSIGN_OR_RETURN(std::string project, path::Abs(*dir));
    hooks::InstallResult res;
    // --read-only is inverted here: the default false asks for the write-back hook, and true
    // leaves it out.
    QELT_TRY(hooks::Install({.ProjectDir = project,
                             .Vault = vault,
                             .Bin = hooks::ExecutablePath(),
                             .EnforceWriteback = !*readOnly,
                             .AutoExtract = *extract,
                             .DryRun = *dryRun},
                            res));
    auto& out = cmd.OutOrStdout();
    // The dry run is tested first, so its preview is printed whatever res.Added holds. Outside a
    // dry run, an empty Added is what tells a repeated install from a new one.
    if (*dryRun) {
      out << fmt::format("# dry run: would write {}\n\n{}\n", res.SettingsPath, res.Preview);
    } else if (!res.Added.empty()) {
      out << fmt::format("installed into {}:\n", res.SettingsPath);
      for (const auto& line : res.Added) out << "  + " << line << "\n";
      out << "\nRun /hooks in Claude Code to verify, then start a new session.\n";
    } else {
      out << "qelt hooks already installed (nothing to do).\n";
    }
    return Ok();
  };
  return c;
}

// ArbitraryArgs lets a stray word reach run, where the refusal can quote it back as a --dir value.
// The check comes before Uninstall, so a refused call removes nothing.
std::unique_ptr<Command> hooksUninstallCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "uninstall",
      .short_help = "Remove the qelt session hooks from .claude/settings.json (NOT the MCP registration)",
      .long_help = kUninstallLong,
      .args = ArbitraryArgs,
  });
  std::string* dir = c->Flags().String("dir", ".", "project dir");
  c->run = [dir](Command& cmd, const Args& args) -> Status {
    // The project is --dir; a word here would be taken for it but never used.
    if (!args.empty()) {
      return Fail(Errorf("hooks uninstall takes no arguments: pass the project as --dir {}",
                         shellpath::Quote(args[0])));
    }
    std::string project = *dir;
    // A failed Abs is tolerated and the path is used as given, unlike in install, where it ends
    // the command.
    if (auto abs = path::Abs(project)) project = *abs;
    std::string settings;
    QELT_ASSIGN_OR_RETURN(int removed, hooks::Uninstall(project, settings));
    auto& out = cmd.OutOrStdout();
    out << fmt::format("removed {} qelt hook(s) from {}\n", removed, settings);
    std::string cfg;
    // This notice is optional: a failed lookup is dropped, because the hooks are already removed
    // by now and the command still succeeds. cfg is an output, filled with the file named in the
    // message.
    if (auto reg = hooks::MCPRegistered("claude-code", project, cfg); reg && *reg) {
      out << fmt::format("still registered: the Qelt MCP server in {}.\n", cfg);
      out << "Session hooks and the MCP registration are separate files. Run `qelt install --remove`\n";
      out << "to drop it (add --client <name> for claude-desktop, cursor, vscode, windsurf or codex).\n";
    }
    return Ok();
  };
  return c;
}

std::unique_ptr<Command> stopCheckCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "stop-check",
      .short_help = "Internal: a Stop hook that nudges write-back to Qelt once per session",
      .hidden = true,
      .args = ArbitraryArgs,
  });
  std::string* vault =
      c->Flags().String("vault", "", "vault to queue auto-extracted candidates into (enables the fallback extractor)");
  bool* extract = c->Flags().Bool(
      "extract", false, "auto-extract session learnings into the review queue when the agent did not write back");
  c->run = [vault, extract](Command& cmd, const Args&) -> Status {
    // The command returns Ok once StopCheck returns, so no outcome of the check becomes a command
    // error. Stdout is handed over to the check, so nothing else may be printed there.
    hooks::StopCheck(cmd.InOrStdin(), cmd.OutOrStdout(), {.Vault = *vault, .Extract = *extract});
    return Ok();
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> hooksCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "hooks",
      .short_help = "Set up Claude Code session hooks: read Qelt at session start, nudge write-back at end",
      .long_help = kHooksLong,
  });
  // Each AddCommand takes ownership of its subcommand, and with it the flags and the run closure
  // that points at them.
  c->AddCommand(hooksInstallCmd());
  c->AddCommand(hooksUninstallCmd());
  c->AddCommand(stopCheckCmd());
  return c;
}

}  // namespace qelt::cmd
