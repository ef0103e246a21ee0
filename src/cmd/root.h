// The program's entry: builds the command tree and runs the command named by argv.
#pragma once

namespace qelt::cmd {

// Runs the command line; returns the process exit status (0 or 1).
int Main(int argc, char** argv);

}  // namespace qelt::cmd
