#include "tui/run.h"

#include <unistd.h>

#include "tui/app.h"
#include "tui/backend.h"
#include "tui/terminal.h"

namespace qelt::tui {

Status Run(const std::string& vaultRoot, std::ostream& out) {
  QELT_ASSIGN_OR_RETURN(std::unique_ptr<LocalBackend> be, LocalBackend::New(vaultRoot));
  App app(*be);
  if (be->Notes()->empty()) {
    out << "no notes indexed yet. run: qelt index\n";
    return Ok();
  }
  out.flush();
  return RunTerminal(app, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qelt::tui
