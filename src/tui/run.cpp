#include "tui/run.h"

#include <unistd.h>

#include <fmt/format.h>

#include "shellpath/shellpath.h"
#include "tui/app.h"
#include "tui/backend.h"
#include "tui/terminal.h"

namespace qelt::tui {

Status Run(const std::string& vaultRoot, std::ostream& out) {
  QELT_ASSIGN_OR_RETURN(std::unique_ptr<LocalBackend> be, LocalBackend::New(vaultRoot));
  App app(*be);
  if (be->Notes()->empty()) {
    // Nothing to browse is no success: the terminal view never opened.
    return Fail(Errorf("no notes indexed yet in {}. run: qelt index {}", vaultRoot, shellpath::Quote(vaultRoot)));
  }
  out.flush();
  return RunTerminal(app, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qelt::tui
