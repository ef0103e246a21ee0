// qelt tui: the keyboard-driven terminal view of the vault.
#include "cmd/commands.h"
#include "tui/run.h"

namespace qelt::cmd {

Status runTui(Command& cmd, const Args& args) { return tui::Run(vaultArg(args), cmd.OutOrStdout()); }

}  // namespace qelt::cmd
