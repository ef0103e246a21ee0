// Real child processes for tests: the built `qelt` (QELT_BINARY) by default, or any other program.
//
// Run to completion and capture everything:
//
//   auto r = qelt::testsupport::RunQelt({.args = {"index", dir}, .env = {{"QELT_VERSION", "9.9.9"}}});
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
// Or keep it running and talk to it while it does (servers, watchers):
//
//   auto p = qelt::testsupport::ChildProcess::Start({.args = {"mcp", "--vault", dir}});
//   ASSERT_TRUE(p);
//   p->SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   auto reply = p->ReadLine(std::chrono::seconds(10));  // nullopt on time-out or end of output
//   p->Signal(SIGINT);
//   EXPECT_EQ(p->Wait(), 0);
//
// Both start the child the same way: the test's environment with `env` applied (a nullopt value
// removes the variable), in `cwd` (the test's own directory when empty), in its own process group,
// with every signal at its default action and none blocked. No shell is involved: arguments pass
// verbatim; a `binary` without a slash is looked up in PATH. A child that outlives its handle, or
// RunQelt's timeout, is killed with its whole group and reaped.
//
// Thread safety: every call owns its child and pipes; every ChildProcess method may be called from
// any thread. One reader thread per child collects its output and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qelt::testsupport {

struct RunOptions {
  std::vector<std::string> args;                               // without the program name
  std::map<std::string, std::optional<std::string>> env;       // overrides; nullopt unsets
  std::string cwd;                                             // working directory of the child
  std::optional<std::string> stdin_data;                       // RunQelt: its whole standard input
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // RunQelt: bound on the whole run
  std::string binary;                                          // default: QELT_BINARY
};

struct RunResult {
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  int exit_code = -1;      // exit status, or -1 when killed by a signal
  int signal = 0;          // the terminating signal, 0 when it exited
  bool timed_out = false;  // killed because the timeout passed
  std::string spawn_error; // set when the child could not be started
  long max_rss_kib = 0;    // the child's peak resident memory (its own, not its children's)
};

// Runs the child to its end (standard input: stdin_data, or an empty input when unset).
RunResult RunQelt(const RunOptions& opts);
// Shorthand: arguments only.
RunResult RunQelt(std::vector<std::string> args);

// The path of the binary under test.
std::string QeltBinary();

// The full path of an executable program found in PATH, or "" when there is none.
std::string FindInPath(const std::string& program);

// The lines of captured output without their line breaks (a last line without one counts).
std::vector<std::string> SplitLines(const std::string& text);

// A child that runs while the test talks to it. Its standard input is a pipe that stays open until
// CloseStdin (or the handle's end); standard output and error are collected as they arrive.
class ChildProcess {
 public:
  // Starts the child from opts (stdin_data and timeout are RunQelt's only); nullptr when it could not
  // be started.
  static std::unique_ptr<ChildProcess> Start(const RunOptions& opts);
  // Closes standard input; kills the process group unless the child has already ended.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes line and a line break (or data as is) to standard input; false once it is closed or
  // broken. A reader that has gone fails the write instead of killing the test process.
  bool SendLine(const std::string& line);
  bool SendRaw(const std::string& data);
  void CloseStdin();

  // The next whole line of standard output that no ReadLine has taken (without its line break),
  // waiting at most bound; nullopt on time-out or at the end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound);
  // Standard output that no ReadLine has taken.
  std::string PendingStdout();
  // Everything written so far.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard output (from byte offset from on) or standard error holds needle: true,
  // or false once bound passes or the stream has ended without it.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(10),
                     size_t from = 0);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(10));

  // Sends sig to the child (not its group); nothing once it has been reaped.
  void Signal(int sig);
  // Waits at most bound for the child to end: its exit status, -1 when a signal ended it, nullopt
  // while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The child's peak resident memory in KiB once it has been reaped; 0 before.
  long MaxRSSKiB();

 private:
  friend RunResult RunQelt(const RunOptions& opts);

  ChildProcess() = default;
  static std::unique_ptr<ChildProcess> spawn(const RunOptions& opts, std::string& error);
  bool writeStdin(std::string_view data, std::chrono::steady_clock::time_point deadline);
  void killGroup();
  void readLoop();
  void reapLocked();
  // Tells the reader to take what is already readable and stop, and joins it.
  void stopReading();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none (then polled)
  int wakeR_ = -1, wakeW_ = -1;
  int outFd_ = -1, errFd_ = -1;  // owned by the reader thread

  std::mutex inMu_;  // serialises writers of standard input
  int in_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  size_t taken_ = 0;  // bytes of out_ handed out by ReadLine
  bool outClosed_ = false, errClosed_ = false;
  bool reaped_ = false;
  int status_ = 0;  // wait status once reaped
  long maxRSSKiB_ = 0;
  std::thread reader_;
};

}  // namespace qelt::testsupport
