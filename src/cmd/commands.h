// The top-level commands of `qelt` and the helpers they share.
//
// How to add a top-level command:
//   1. Write it in its own family file in src/cmd/ (e.g. src/cmd/index.cpp; the folder's .cpp files
//      are built automatically). Its builder returns the complete definition: use line, help,
//      argument rule, flags and run function (see cmd/command.h). Commands only parse flags, call
//      a module and print; the work belongs in the modules.
//   2. Its builder is already declared below; keep the name and signature.
//   3. In rootCmd() in src/cmd/root.cpp, uncomment the command's line. The order of that list is
//      fixed; never reorder it.
// Six commands (init, status, health, join, tui, doctor) have definitions that the root builds
// itself; for those, write only the run function declared at the end of this file, then uncomment
// the line in rootCmd().
//
// A run function writes to cmd.OutOrStdout() / cmd.ErrOrStderr() (never std::cout directly, so that
// tests can capture it), uses cmd.Context(), and returns an error instead of printing one: the root
// prints "Error: <text>" and exits with status 1.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

namespace qelt::cmd {

// The vault directory of a command with an optional vault argument: the argument when exactly one
// is given, else ".", with a root that is itself a symbolic link resolved (vault::ResolveRoot). The
// path is not checked or cleaned.
std::string vaultArg(const std::vector<std::string>& args);

// vaultArg for a command that works on a vault that must already exist: a missing path or a file
// is refused with vault::RequireRoot's message (Qelt never makes a vault out of a typo).
Result<std::string> existingVaultArg(const std::vector<std::string>& args);

// The refusal of a command that needs notes and walked a folder that holds no markdown file.
Error noNotesError(std::string_view vault);

// For the commands that build an index in a vault: a folder that never held an index and holds no
// note is most likely the wrong one, and is refused (noNotesError) before .qelt is made in it. A
// vault whose notes were all removed keeps its index and passes.
Status requireNotesOrIndex(const Context& ctx, const std::string& vault);

// The vault of a command that takes it by its --vault flag: the flag, or a single positional
// argument when the flag was not given (the form most commands take). A positional argument beside
// the flag, or more than one, is refused: the vault would be ambiguous.
Result<std::string> vaultFlagOrArg(const Command& cmd, const std::string& flagValue, const std::vector<std::string>& args);

// Nothing when addr has the host:port form a listener takes (the host may be empty, a name, an
// address or a bracketed IPv6 address; the port a number up to 65535); else an error naming flag
// and an example address.
Status checkListenAddr(std::string_view flag, std::string_view addr, std::string_view example);

// The help paragraph on the variables that configure the model of ask, extract and guards.
extern const char* const kModelEnvHelp;

// Builders, in the root's order.
std::unique_ptr<Command> versionCmd();    //  1 root.cpp
std::unique_ptr<Command> newCmd();        //  3
std::unique_ptr<Command> indexCmd();      //  4
std::unique_ptr<Command> codeCmd();       //  5
std::unique_ptr<Command> embedCmd();      //  6
std::unique_ptr<Command> searchCmd();     //  7
std::unique_ptr<Command> evalCmd();       //  8
std::unique_ptr<Command> tuneCmd();       //  9
std::unique_ptr<Command> flywheelCmd();   // 12
std::unique_ptr<Command> ingestCmd();     // 13
std::unique_ptr<Command> migrateCmd();    // 14
std::unique_ptr<Command> scopeCmd();      // 15
std::unique_ptr<Command> lintCmd();       // 16
std::unique_ptr<Command> structureCmd();  // 17
std::unique_ptr<Command> mcpCmd();        // 18
std::unique_ptr<Command> watchCmd();      // 19
std::unique_ptr<Command> syncCmd();       // 21
std::unique_ptr<Command> conflictsCmd();  // 22
std::unique_ptr<Command> curatorCmd();    // 23
std::unique_ptr<Command> uiCmd();         // 25
std::unique_ptr<Command> serveSSHCmd();   // 26
std::unique_ptr<Command> installCmd();    // 27
std::unique_ptr<Command> orientCmd();     // 28
std::unique_ptr<Command> hooksCmd();      // 29
std::unique_ptr<Command> extractCmd();    // 30
std::unique_ptr<Command> guardsCmd();     // 31
std::unique_ptr<Command> askCmd();        // 32

// Run functions of the commands whose definitions root.cpp builds (initCmd, statusCmd, ...).
Status runInit(Command& cmd, const Args& args);    //  2 init [path]
Status runStatus(Command& cmd, const Args& args);  // 10 status [vault]
Status runHealth(Command& cmd, const Args& args);  // 11 health [vault]
Status runJoin(Command& cmd, const Args& args);    // 20 join <hub-url> <invite-token> [vault]
Status runTui(Command& cmd, const Args& args);     // 24 tui [vault]
Status runDoctor(Command& cmd, const Args& args);  // 33 doctor [vault]

}  // namespace qelt::cmd
