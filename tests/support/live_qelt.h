// A long-running `qelt` child process that a test talks to while it runs: lines written to its
// standard input, lines read from its standard output, its standard error collected, signals sent.
//
//   auto p = qelt::testsupport::LiveQelt::Start({"mcp", "--vault", dir});
//   p->SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   auto reply = p->ReadLine(std::chrono::seconds(10));  // nullopt on time-out or end of output
//
// The child runs in its own process group with the test's environment plus `env`; destroying the
// handle kills the group and reaps the child. Two reader threads drain its output; every method may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qelt::testsupport {

class LiveQelt {
 public:
  static std::unique_ptr<LiveQelt> Start(const std::vector<std::string>& args,
                                         const std::map<std::string, std::optional<std::string>>& env = {},
                                         const std::string& cwd = "");
  ~LiveQelt();
  LiveQelt(const LiveQelt&) = delete;
  LiveQelt& operator=(const LiveQelt&) = delete;

  // Writes line and a line break to standard input; false once the input is closed or broken.
  bool SendLine(const std::string& line);
  bool SendRaw(const std::string& data);
  void CloseStdin();
  // The next whole line of standard output (without its line break), waiting at most timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything written to standard output that no ReadLine has taken.
  std::string PendingStdout();
  // Waits until standard error holds needle (true) or timeout passes (false).
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  std::string Stderr();
  // Sends sig to the child.
  void Signal(int sig);
  // Waits for the child to end; its exit status, -1 when killed by a signal, nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  LiveQelt() = default;
  void readLoop(int fd, bool isStdout);

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::thread outThread_;
  std::thread errThread_;
};

}  // namespace qelt::testsupport
