// qelt tui: the keyboard-driven terminal view of the vault.
#include "cmd/commands.h"
#include "tui/run.h"

namespace qelt::cmd {

Status runTui(Command& cmd, const Args& args) {
  QELT_ASSIGN_OR_RETURN(const std::string vault, existingVaultArg(args));
  return tui::Run(vault, cmd.OutOrStdout());
}

}  // namespace qelt::cmd
