// A tmux server of a test's own, to drive full-screen programs on a real terminal: start a command
// in a detached session of a given size, type keys, read the screen. Header-only; each object uses
// a socket name of its own and kills its server when it goes away.
//
//   Tmux t;
//   ASSERT_TRUE(t.Start(100, 30, {QeltBinary(), "tui", vault}));
//   ASSERT_TRUE(t.WaitFor("notes"));
//   t.Keys({"/", "retry", "Enter"});
//   auto lines = t.Lines();
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"

namespace qelt::testsupport {

class Tmux {
 public:
  Tmux() {
    static std::atomic<int> n{0};
    socket_ = "qelt-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs a tmux command against this server.
  RunResult Run(std::vector<std::string> args) const {
    std::vector<std::string> full{"-L", socket_};
    full.insert(full.end(), args.begin(), args.end());
    return RunQelt({.args = full, .env = {{"TMUX", std::nullopt}}, .timeout = std::chrono::seconds(20),
                    .binary = "tmux"});
  }

  // Starts command (run by the shell, as tmux does) in a new session of width x height.
  bool Start(int width, int height, const std::string& command, const std::string& session = "main") {
    auto r = Run({"new-session", "-d", "-s", session, "-x", std::to_string(width), "-y", std::to_string(height),
                  command});
    return r.exit_code == 0;
  }

  void Keys(const std::vector<std::string>& keys, const std::string& session = "main") const {
    std::vector<std::string> args{"send-keys", "-t", session};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Literal text, typed key by key.
  void Type(const std::string& text, const std::string& session = "main") const {
    Run({"send-keys", "-t", session, "-l", text});
  }

  // The visible screen; with colour, SGR sequences included (capture-pane -e).
  std::string Screen(bool colour = false, const std::string& session = "main") const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", session};
    if (colour) args.insert(args.begin() + 2, "-e");
    return Run(args).out;
  }
  std::vector<std::string> Lines(const std::string& session = "main") const {
    return SplitLines(Screen(false, session));
  }

  // A tmux format of the session's pane, such as "#{alternate_on}".
  std::string Display(const std::string& format, const std::string& session = "main") const {
    auto out = Run({"display-message", "-p", "-t", session, format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool WaitFor(const std::string& needle, std::chrono::milliseconds bound = DefaultWait(),
               const std::string& session = "main") const {
    return Eventually([&] { return Screen(false, session).find(needle) != std::string::npos; }, bound);
  }
  bool WaitGone(const std::string& needle, std::chrono::milliseconds bound = DefaultWait(),
                const std::string& session = "main") const {
    return Eventually([&] { return Screen(false, session).find(needle) == std::string::npos; }, bound);
  }

  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
};

// The display columns at which needle starts in line (UTF-8, one cell per rune).
inline std::vector<int> ColumnsOf(const std::string& line, const std::string& needle) {
  std::vector<int> out;
  int col = 0;
  for (size_t i = 0; i < line.size(); col++) {
    if (line.compare(i, needle.size(), needle) == 0) out.push_back(col);
    const unsigned char c = static_cast<unsigned char>(line[i]);
    i += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  }
  return out;
}

}  // namespace qelt::testsupport
