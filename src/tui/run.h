// `qelt tui`: the terminal UI of one vault on the local terminal.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace qelt::tui {

// Builds the vault's LocalBackend (its error comes back unchanged, before any screen is drawn),
// prints "no notes indexed yet. run: qelt index" to out and succeeds when there are no notes, and
// otherwise runs the UI on standard input and output until the user quits. The store is closed on
// every path.
Status Run(const std::string& vaultRoot, std::ostream& out);

}  // namespace qelt::tui
