// The program's entry: builds the command tree and runs the command named by argv.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.h"

namespace qelt::cmd {

// Runs the command line; returns the process exit status: 1 when the command failed, else 0.
int Main(int argc, char** argv);

// The root command `qelt` with every top-level command that this build has.
std::unique_ptr<Command> rootCmd();

// "qelt <version> (<compiler and library of the build>)", without a newline.
std::string versionLine();

}  // namespace qelt::cmd
