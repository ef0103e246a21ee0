// Running a Program on the process's own terminal.
#pragma once

#include "base/error.h"
#include "tui/program.h"

namespace qelt::tui {

// Runs model full-screen on the terminal behind inFd and outFd until it quits: raw mode, the
// alternate screen, window-size messages at start and on every SIGWINCH. SIGTERM and SIGHUP end
// the loop as a quit would. The terminal's modes and main screen come back on every way out.
// Fails when inFd is not a terminal. One call at a time per process (signal handlers).
Status RunTerminal(Model& model, int inFd, int outFd);

}  // namespace qelt::tui
