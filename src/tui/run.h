// `qelt tui`: the terminal UI of one vault on the local terminal.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace qelt::tui {

// Builds the vault's LocalBackend (its error comes back unchanged, before any screen is drawn),
// fails with "no notes indexed yet in <vault>. run: qelt index <vault>" when there are no notes,
// and otherwise runs the UI on standard input and output until the user quits. The store is closed
// on every path.
Status Run(const std::string& vaultRoot, std::ostream& out);

}  // namespace qelt::tui
