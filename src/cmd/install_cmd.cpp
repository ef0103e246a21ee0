// qelt install: the one-shot setup of an agent client (server registration, on Claude Code the
// session-start hook and the first-run welcome) and the vault's first index; --remove undoes the
// wiring and leaves the vault alone.
#include <ostream>

#include <fmt/format.h>

#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/index_access.h"
#include "hooks/hooks.h"
#include "index/oneshot.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "shellpath/shellpath.h"

namespace qelt::cmd {

namespace {

// Printed as the command's long help. It promises an order and limits that the code below carries
// out: wiring first, then the index, hooks on claude-code alone, and removal that keeps clear of
// the vault. A change to installClaudeCode, installOther or removeInstall may need a change here
// too.
constexpr const char* kInstallLong =
    "One-shot setup of an agent client for this vault.\n\n"
    "On claude-code (the default) it registers the Qelt MCP server in the project's .mcp.json, adds the "
    "SessionStart read hook and arms a one-time welcome, so that the agent onboards the user in its next session "
    "with no further commands. The other clients (claude-desktop, cursor, vscode, windsurf, codex) get only the "
    "server registration.\n\n"
    "It then builds the vault's first index; when that fails it stops with the repair instead of reporting "
    "success.\n\n"
    "--remove drops the Qelt entry from the client's config (and, on claude-code, the session hooks). Run it "
    "before deleting the qelt executable. The vault is never touched.";

// Turns a failure met while building or reading the index into the install's own error. Its text
// says the agent is already wired up, which holds because both install functions do the wiring
// before they call indexVault; used earlier than that, the message would be false.
Error installIndexError(const std::string& vault, const Error& cause) {
  // The cause is printed in the text and also attached to the error, so a caller can still test
  // for it. Only the path inside the command to run is shell-quoted; the others are meant for
  // reading.
  return Error::WithCause(
      fmt::format("the agent is wired up, but the index for {} could not be built, so do NOT restart your agent yet: "
                  "it would start against an index that cannot open.\n"
                  "  check that {} is writable by you (a read-only mount, a synced notes folder or a directory owned "
                  "by another user all fail here)\n"
                  "  then run: qelt index {}\n"
                  "  cause: {}",
                  vault, path::Join({vault, ".qelt"}), shellpath::Quote(vault), cause.Message()),
      cause);
}

// Prints the index line of the install from the note count and the notes left out.
void printIndexed(std::ostream& out, const std::string& vault, int64_t notes, int dropped) {
  // Dropped notes are tested first, because a vault whose notes were all left out also has a count
  // of 0. With notes = 0 and dropped = 3 the user must read "3 NOT indexed", not "no notes yet".
  // The words "see above" rely on both callers having run reportDroppedNotes before this.
  if (dropped > 0) {
    out << fmt::format("  ! indexed the vault ({} notes, {} NOT indexed and invisible to the agent; see above)\n",
                       notes, dropped);
  } else if (notes > 0) {
    out << fmt::format("  + indexed the vault ({} notes)\n", notes);
  } else {
    out << fmt::format("  + indexed the vault (no notes yet: add markdown under {} and run `qelt index {}`)\n", vault,
                       shellpath::Quote(vault));
  }
}

// A live owner (a running `qelt mcp` or `qelt watch`) keeps the index: nothing to build, and
// nothing wrong. Reports what the index holds as that owner wrote it.
Result<int> reportOwnedIndex(const std::string& vault, std::ostream& out, std::ostream& err) {
  // This is a second look at the owner, taken after the attempt to open the index found it held.
  // The owner may have ended in between, so its description is used only when it is still alive,
  // and a general wording otherwise.
  const auto [owner, alive] = index::OwnerStatus(path::Join({vault, ".qelt"}));
  out << fmt::format("  . the index is kept by {}, which indexes this vault; left it to that process\n",
                     alive ? owner.Describe() : std::string("a running qelt process"));
  // Opened for reading only, since the writing side belongs to the other process. A failure from
  // here on is still an install failure, because the agent would depend on the same index.
  auto store = index::OpenReadOnly(vault);
  if (!store) return Fail(installIndexError(vault, store.error()));
  // Closes the store on each return path below. It is declared after the store it refers to, so it
  // is destroyed first and the reference is still valid when Close runs.
  struct Closer {
    index::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{**store};
  auto notes = (*store)->Count("notes");
  if (!notes) return Fail(installIndexError(vault, notes.error()));
  auto dropped = reportDroppedNotes(**store, vault, err);
  if (!dropped) return Fail(installIndexError(vault, dropped.error()));
  printIndexed(out, vault, *notes, *dropped);
  return *dropped;
}

// Builds the vault's index as a one-shot owner and returns how many notes it left out.
Result<int> indexVault(const std::string& vault, std::ostream& out, std::ostream& err) {
  auto opened = index::openOneShotRebuild(vault, "qelt install");
  // Has to come before the general failure check: a held index is a normal outcome here, and the
  // next line would turn it into an error with advice about file permissions.
  if (!opened && errors::Is(opened.error(), index::ErrOwnerHeld)) return reportOwnedIndex(vault, out, err);
  if (!opened) return Fail(installIndexError(vault, opened.error()));
  // Runs the close function handed over with the store, also when indexing or counting fails.
  // Locals are destroyed in reverse order, so this must stay below `opened`, which holds the store
  // until close has run.
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened->close};
  index::Store& store = *opened->store;
  // Told before the rebuild starts, so the user learns of the discarded file and where it was kept
  // even if the indexing below fails.
  if (opened->recovered) {
    out << fmt::format("  ! {} was corrupt and unreadable; discarded it and rebuilt from the markdown\n",
                       path::Join({vault, ".qelt", "qelt.db"}));
    out << "    your notes are intact; stored embeddings went with it, so re-run `qelt embed` if you use semantic "
           "search\n";
    out << fmt::format("    (the unreadable file is kept at {})\n", opened->corruptAside);
  }
  // The result is used only to detect failure. The number printed later is counted from the store,
  // so it reflects what was stored, not what was found on disk.
  if (auto g = index::Reindex(store, vault); !g) return Fail(installIndexError(vault, g.error()));
  auto notes = store.Count("notes");
  if (!notes) return Fail(installIndexError(vault, notes.error()));
  // Notes left out are not an error at this point, only failing to find them out is. The count
  // goes back to the caller, which picks the closing text and the exit status from it.
  auto dropped = reportDroppedNotes(store, vault, err);
  if (!dropped) return Fail(installIndexError(vault, dropped.error()));
  printIndexed(out, vault, *notes, *dropped);
  return *dropped;
}

// A failure in UnregisterMCP ends the command before the session hooks are looked at, whereas a
// failure in Uninstall is only printed and the command still succeeds.
Status removeInstall(std::ostream& out, const std::string& client, const std::string& dir) {
  out << fmt::format("Removing Qelt from {}...\n", client);
  std::string cfg;
  // The call fills cfg, which both branches then name to the user.
  QELT_ASSIGN_OR_RETURN(bool removed, hooks::UnregisterMCP(client, dir, cfg));
  if (removed) {
    out << fmt::format("  - removed the Qelt MCP server from {}\n", cfg);
  } else {
    out << fmt::format("  . no Qelt MCP server registered in {}\n", cfg);
  }
  if (client == "claude-code") {
    std::string settings;
    auto n = hooks::Uninstall(dir, settings);
    if (!n) {
      out << fmt::format("  . no session hooks to remove ({})\n", n.error().Message());
    } else if (*n == 0) {
      out << fmt::format("  . no qelt session hooks in {}\n", settings);
    } else {
      out << fmt::format("  - removed {} qelt session hook(s) from {}\n", *n, settings);
    }
  }
  out << "\nDone. Restart the client so it drops the server.\n"
         "Left alone on purpose: your vault, its notes, and its .qelt index (delete the\n"
         "vault folder yourself if you want those gone), plus every other MCP server in\n"
         "that config. Registrations for OTHER clients are separate: re-run with\n"
         "--client <name> for each one you set up.\n";
  return Ok();
}

// Filled through pointers that installCmd gives to the flag set. The two strings have no default
// here because theirs are set where the flags are declared.
struct InstallFlags {
  std::string client;
  std::string dir;
  bool noMCP = false;
  bool enforceWriteback = false;
  bool remove = false;
};

// Works in the order server registration, hooks, index, welcome, and stops at the first failure.
// An index failure therefore leaves the wiring in place, as installIndexError says, and the
// welcome unarmed. With noMCP only the registration is skipped.
Status installClaudeCode(Command& cmd, const InstallFlags& f, const std::string& vault, const std::string& dir,
                         const std::string& bin) {
  auto& out = cmd.OutOrStdout();
  if (!f.noMCP) {
    std::string cfg;
    QELT_ASSIGN_OR_RETURN(bool added, hooks::RegisterMCP(f.client, dir, vault, bin, cfg));
    // The format string is picked at run time, so fmt needs fmt::runtime; both texts must keep
    // exactly one placeholder, for cfg.
    out << fmt::format(fmt::runtime(added ? "  + registered the Qelt MCP server in {}\n"
                                          : "  . MCP server already present in {}\n"),
                       cfg);
  }
  hooks::InstallResult res;
  QELT_TRY(hooks::Install(
      {.ProjectDir = dir, .Vault = vault, .Bin = bin, .EnforceWriteback = f.enforceWriteback}, res));
  for (const auto& line : res.Added) out << "  + " << line << "\n";
  if (res.Added.empty()) out << fmt::format("  . session hooks already in {}\n", res.SettingsPath);
  QELT_ASSIGN_OR_RETURN(int dropped, indexVault(vault, out, cmd.ErrOrStderr()));
  // Must follow indexVault, so that no welcome is armed for an index that could not be built. It
  // is armed also when some notes were dropped, since onboarding can go on once they are repaired.
  QELT_TRY(hooks::SetOnboardPending(vault));
  out << "  + armed the first-run welcome\n";
  if (dropped == 0) {
    out << "\nDone. Start a new agent session (or reconnect the MCP server) and Qelt will\n"
           "greet you and finish onboarding automatically, no commands needed.\n";
    return Ok();
  }
  out << "\nThe agent is wired up, but your index is INCOMPLETE: the note(s) listed above\n"
         "are not in the index, so the agent will not see them. Fix them and run:\n";
  out << fmt::format("  qelt index {}\n", shellpath::Quote(vault));
  out << "Then start a new agent session and Qelt will finish onboarding.\n";
  // With dropped = 2 the wiring, the index and the welcome are all done, yet the command still
  // ends through droppedNotesError so that the incomplete index shows in its status.
  return droppedNotesError(dropped);
}

// Registration and index only, for clients other than claude-code. It reads neither noMCP nor
// enforceWriteback, so those flags have no effect here.
Status installOther(Command& cmd, const InstallFlags& f, const std::string& vault, const std::string& dir,
                    const std::string& bin) {
  auto& out = cmd.OutOrStdout();
  std::string cfg;
  QELT_ASSIGN_OR_RETURN(bool added, hooks::RegisterMCP(f.client, dir, vault, bin, cfg));
  out << fmt::format(fmt::runtime(added ? "  + registered the Qelt MCP server for {} in {}\n"
                                        : "  . MCP server already registered for {} in {}\n"),
                     f.client, cfg);
  QELT_ASSIGN_OR_RETURN(int dropped, indexVault(vault, out, cmd.ErrOrStderr()));
  if (dropped == 0) {
    out << fmt::format("\nDone. Restart {} so it loads the MCP server.\n", f.client);
  } else {
    out << fmt::format("\nThe MCP server is registered for {}, but your index is INCOMPLETE: the note(s)\n", f.client);
    out << "listed above are not in the index, so the agent will not see them. Fix them and run:\n";
    out << fmt::format("  qelt index {}\n", shellpath::Quote(vault));
    out << fmt::format("Then restart {} so it loads the MCP server.\n", f.client);
  }
  out << "Note: the auto-onboard + write-back hooks are Claude Code only. Here the agent\n"
         "uses Qelt via the MCP server's instructions, just ask it to use Qelt, or run\n"
         "`qelt hooks install` if you also use Claude Code in this project.\n";
  // Reached with dropped == 0 as well, so droppedNotesError settles the status for both outcomes.
  return droppedNotesError(dropped);
}

}  // namespace

std::unique_ptr<Command> installCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "install [vault]",
      .short_help = "One-shot setup: register the MCP server (and, on Claude Code, the auto-onboard hook). --remove "
                    "undoes it",
      .long_help = kInstallLong,
      .args = MaximumNArgs(1),
  });
  // The flag set keeps raw pointers into this struct, and the run function captures the shared
  // pointer, which keeps the struct alive after installCmd returns.
  auto f = std::make_shared<InstallFlags>();
  c->Flags().StringVar(&f->client, "client", "claude-code", "agent client: " + hooks::ClientList());
  c->Flags().StringVar(&f->dir, "dir", ".", "project dir (used for claude-code .mcp.json/.claude and vscode .vscode)");
  c->Flags().BoolVar(&f->noMCP, "no-mcp", false, "skip registering the MCP server (claude-code only)");
  c->Flags().BoolVar(&f->enforceWriteback, "enforce-writeback", false,
                     "also install the Stop write-back nudge now (claude-code; default: the agent asks during "
                     "onboarding)");
  c->Flags().BoolVar(&f->remove, "remove", false,
                     "undo the install: drop the qelt MCP entry from this client's config (and, on claude-code, the "
                     "session hooks). Your vault is untouched");
  c->run = [f](Command& cmd, const Args& args) -> Status {
    QELT_ASSIGN_OR_RETURN(std::string dir, path::Abs(f->dir));
    // Removal never touches the vault, so it works also once the vault is gone.
    if (f->remove) return removeInstall(cmd.OutOrStdout(), f->client, dir);
    QELT_ASSIGN_OR_RETURN(const std::string given, existingVaultArg(args));
    // The path is handed on to the registration, and the client may start the server from another
    // directory, where a relative path such as `notes` would name a different folder.
    QELT_ASSIGN_OR_RETURN(std::string vault, path::Abs(given));
    const std::string bin = hooks::ExecutablePath();
    cmd.OutOrStdout() << fmt::format("Setting up Qelt for {}...\n", f->client);
    if (f->client == "claude-code") return installClaudeCode(cmd, *f, vault, dir, bin);
    return installOther(cmd, *f, vault, dir, bin);
  };
  return c;
}

}  // namespace qelt::cmd
