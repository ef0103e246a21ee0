// Runs the built `qelt` (QELT_BINARY) as a real child process and captures what it does.
//
//   auto r = qelt::testsupport::RunQelt({.args = {"index", dir}, .env = {{"QELT_VERSION", "9.9.9"}}});
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
// The child gets the test's environment with `env` applied (a nullopt value removes the variable),
// starts in `cwd` (the test's own directory when empty), reads `stdin_data` as its standard input
// (an empty input when unset) and runs in its own process group. When `timeout` passes first the
// whole group is killed and `timed_out` is set. No shell is involved: arguments pass verbatim.
// Thread-safe; every call owns its pipes and child.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelt::testsupport {

struct RunOptions {
  std::vector<std::string> args;                               // without the program name
  std::map<std::string, std::optional<std::string>> env;       // overrides; nullopt unsets
  std::string cwd;                                             // working directory of the child
  std::optional<std::string> stdin_data;                       // standard input
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::string binary;                                          // default: QELT_BINARY
};

struct RunResult {
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  int exit_code = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;          // the terminating signal, 0 when it exited
  bool timed_out = false;  // killed because the timeout passed
  std::string spawn_error; // set when the child could not be started
};

RunResult RunQelt(const RunOptions& opts);
// Shorthand: arguments only.
RunResult RunQelt(std::vector<std::string> args);

// The path of the binary under test.
std::string QeltBinary();

}  // namespace qelt::testsupport
