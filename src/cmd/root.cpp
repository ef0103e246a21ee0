/*
 * Builds the qelt command tree, runs the command line through it, and supplies argument helpers
 * for vault paths and listen addresses. Main sets up process-wide hooks first, then builds the
 * tree and hands it the arguments without the program name. Commands with their own builder are
 * added as they come, while rootBuilt wraps a bare run function in a definition. The helpers print
 * nothing: they return a value or an error whose text tells the user what to type.
 */
#include "cmd/root.h"

#include <sys/stat.h>

#include "base/format.h"
#include "base/path.h"
#include "buildinfo/buildinfo.h"
#include "cmd/commands.h"
#include "code/note_code_links.h"
#include "health/health.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

namespace {

// A definition that the root builds itself around a run function written elsewhere.
[[maybe_unused]] std::unique_ptr<Command> rootBuilt(std::string use, std::string short_help, std::string long_help, ArgRule args,
                                   RunFunc run) {
  return std::make_unique<Command>(CommandDef{.use = std::move(use),
                                              .short_help = std::move(short_help),
                                              .long_help = std::move(long_help),
                                              .args = std::move(args),
                                              .run = std::move(run)});
}

constexpr const char* kJoinLong =
    "Redeem a one-time invite from a qelt-hub, store the client token under <vault>/.qelt, fail closed if the "
    "team embedding config conflicts with yours, then clone the vault via a reconcile. After this, edit "
    "locally and run qelt sync.";

[[maybe_unused]] constexpr const char* kTuiLong =
    "A three-pane terminal UI over the same index + graph the agent uses: browse the notes list (hub-first), "
    "search (the same ranked cards as the agent), and preview a note with its frontmatter and neighbors. "
    "Keyboard-driven; press ? for help.";

}  // namespace

std::string versionLine() { return "qelt " + buildinfo::Ver() + " (" + buildinfo::RuntimeVersion() + ")"; }

// Anything but exactly one argument resolves the current folder, so a caller that could receive
// more words must limit them with its ArgRule; two arguments would not be reported here.
std::string vaultArg(const std::vector<std::string>& args) {
  return vault::ResolveRoot(args.size() == 1 ? args[0] : ".");
}

// The path is resolved before it is checked, and the resolved form is what the caller gets back,
// so later joins with ".qelt" do not depend on how the user typed it.
Result<std::string> existingVaultArg(const std::vector<std::string>& args) {
  std::string vault = vaultArg(args);
  QELT_TRY(vault::RequireRoot(vault));
  return vault;
}

// The vault appears twice on purpose: plain for reading, and shell-quoted inside the suggested
// command so that it can be pasted even when the path holds spaces.
Error noNotesError(std::string_view vault) {
  return Errorf("no markdown notes in {}: a vault is a folder of .md notes. Check the path, or write the first "
                "note with: qelt new note \"<title>\" --vault {}",
                vault, shellpath::Quote(vault));
}

Status requireNotesOrIndex(const Context& ctx, const std::string& vault) {
  struct stat st {};
  // An index file that can be examined settles the question without walking the vault. Any stat
  // failure, not just a missing file, falls through to the walk.
  if (::stat(path::Join({vault, ".qelt", "qelt.db"}).c_str(), &st) == 0) return Ok();
  QELT_ASSIGN_OR_RETURN(auto paths, vault::WalkContext(ctx, vault));
  if (paths.empty()) return Fail(noNotesError(vault));
  return Ok();
}

// With no argument the flag's value is used, whether typed or default. One argument is accepted
// only while --vault was not given: "--vault a b" fails and names b, even if both are the same
// folder. The result is not resolved or checked here.
Result<std::string> vaultFlagOrArg(const Command& cmd, const std::string& flagValue,
                                   const std::vector<std::string>& args) {
  if (args.empty()) return flagValue;
  if (args.size() > 1 || cmd.Changed("vault")) {
    return Fail(Errorf("{} takes the vault once, as --vault PATH (or as its one argument); got {}",
                       cmd.CommandPath(), fmtx::Quote(args.back())));
  }
  return args[0];
}

// Checks the form only and looks nothing up. An empty host passes, so ":2222" is accepted, and so
// is port 0.
Status checkListenAddr(std::string_view flag, std::string_view addr, std::string_view example) {
  auto bad = [&] {
    return Fail(Errorf("{} {} is not a host:port address to listen on (for example {})", flag, fmtx::Quote(addr),
                       example));
  };
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:2222"
  // splits into "[::1]" and "2222".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad();
  const std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // Five digits at most keep n at or below 99999, so the sum below cannot overflow an int; "65536"
  // gets past this test and is refused by the range test.
  if (port.empty() || port.size() > 5) return bad();
  int n = 0;
  for (char c : port) {
    // Digits only: signs, spaces and service names such as "ssh" are refused.
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return bad();
  // An IPv6 host must stand in brackets. "::1:2222" splits into host "::1" and port "2222", and
  // the bare colons in the host reject it, since nobody could tell where the address ends. Text
  // between brackets is not examined here.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find_first_of(":[]") != std::string_view::npos) return bad();
  return Ok();
}

std::unique_ptr<Command> versionCmd() {
  return std::make_unique<Command>(CommandDef{
      .use = "version",
      .short_help = "Print the build version and the runtime version",
      .args = NoArgs,
      .run = [](Command& cmd, const Args&) -> Status {
        cmd.OutOrStdout() << versionLine() << "\n";
        return Ok();
      },
  });
}

std::unique_ptr<Command> rootCmd() {
  auto root = std::make_unique<Command>(CommandDef{
      .use = "qelt",
      .short_help = "Qelt: a sovereign knowledge graph built for coding agents",
  });
  root->version = buildinfo::Ver();
  // The same text that the version command prints; the newline is added because versionLine leaves
  // it out.
  root->version_template = versionLine() + "\n";

  // The 33 commands, built and added in this fixed order. A command joins the tree when its code
  // exists: uncomment its line (see cmd/commands.h).
  std::vector<std::unique_ptr<Command>> cmds;
  // Takes ownership of each command; the order of the calls is the order in which AddCommands
  // receives them.
  auto add = [&](std::unique_ptr<Command> c) { cmds.push_back(std::move(c)); };
  add(versionCmd());  // 1
  add(rootBuilt("init [path]", "Bootstrap a new Qelt vault (starter index + first build)", "", MaximumNArgs(1), runInit));  // 2
  add(newCmd());  // 3
  add(indexCmd());  // 4
  add(codeCmd());  // 5
  add(embedCmd());  // 6
  add(searchCmd());  // 7
  add(evalCmd());  // 8
  add(tuneCmd());  // 9
  add(rootBuilt("status [vault]", "Show index stats from .qelt/qelt.db", "", MaximumNArgs(1), runStatus));  // 10
  add(rootBuilt("health [vault]", "Check knowledge lifecycle: dead source refs, overdue reviews, contradictions", "", MaximumNArgs(1), runHealth));  // 11
  add(flywheelCmd());  // 12
  add(ingestCmd());  // 13
  add(migrateCmd());  // 14
  add(scopeCmd());  // 15
  add(lintCmd());  // 16
  add(structureCmd());  // 17
  add(mcpCmd());  // 18
  add(watchCmd());  // 19
  // The invite needs both the hub and the token, hence at least two arguments; only the third, the
  // vault, may be left out.
  add(rootBuilt("join <hub-url> <invite-token> [vault]", "Join a team vault: redeem an invite and clone it, no git needed", kJoinLong, RangeArgs(2, 3), runJoin));  // 20
  add(syncCmd());  // 21
  add(conflictsCmd());  // 22
  add(curatorCmd());  // 23
  add(rootBuilt("tui [vault]", "Open the keyboard-driven terminal view of the vault", kTuiLong, MaximumNArgs(1), runTui));  // 24
  add(uiCmd());  // 25
  add(serveSSHCmd());  // 26
  add(installCmd());  // 27
  add(orientCmd());  // 28
  add(hooksCmd());  // 29
  add(extractCmd());  // 30
  add(guardsCmd());  // 31
  add(askCmd());  // 32
  add(rootBuilt("doctor [vault]", "Diagnose index freshness (drift), counts, and vault health", "", MaximumNArgs(1), runDoctor));  // 33
  root->AddCommands(std::move(cmds));
  return root;
}

int Main(int argc, char** argv) {
  // Both installs come before Execute, so they are in place whichever command runs.
  health::InstallHealthRefresh();
  index::InstallNoteCodeRelink();
  auto root = rootCmd();
  Args args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return root->Execute(args) ? 0 : 1;
}

}  // namespace qelt::cmd
