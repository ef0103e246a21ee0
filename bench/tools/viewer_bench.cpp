// Whole-process timings and memory of the viewers, for bench/viewer_bench.sh.
//
//   viewer_bench first-frame <qelt> <vault> <runs>
//     `qelt tui` on a 100x30 pseudo-terminal: the time from start until its first full frame
//     (the results pane's hint is drawn), beside a `qelt search` of the same vault, per run.
//   viewer_bench ssh-sessions <qelt> <vault> <sessions>
//     `qelt serve-ssh` (anonymous, loopback): its resident memory after one session and after
//     that many more, each session with a terminal and its first frame drawn.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

// posix_spawn takes the child's environment as an argument, whereas execl passes on the caller's
// by itself.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: of 4 runs, index 2, the third smallest. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds until `qelt tui` has drawn its first frame on a pseudo-terminal.
double firstFrame(const std::string& qelt, const std::string& vault) {
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  int master = -1;
  const auto t0 = Clock::now();
  // The clock is already running, so fork, exec and program start all count. The child gets the
  // pseudo-terminal as its standard streams.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execl(qelt.c_str(), qelt.c_str(), "tui", vault.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and stdio flush that belong to
    // the parent's copy.
    _exit(127);
  }
  // Keeps all output so far, because the hint may arrive split over two reads.
  std::string seen;
  char buf[65536];
  double out = -1;
  while (out < 0) {
    pollfd p{master, POLLIN, 0};
    // The 30 seconds limit one silence, not the whole wait: each chunk of output starts them
    // afresh.
    if (poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("press / to search") != std::string::npos) out = ms(Clock::now() - t0);
  }
  (void)!write(master, "q", 1);
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  return out;
}

// Times the whole process, from spawn to exit, with its output discarded so that no terminal
// drawing is counted.
double search(const std::string& qelt, const std::string& vault) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {qelt.c_str(), "search", "--vault", vault.c_str(), "cache", nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  posix_spawn(&pid, qelt.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  int st = 0;
  waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  return ms(Clock::now() - t0);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // For "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops at
    // the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Session {
  ssh_session s = nullptr;
  ssh_channel ch = nullptr;
};

// On success the session stays connected and the caller owns both handles.
bool openSession(int port, Session& out) {
  out.s = ssh_new();
  ssh_options_set(out.s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(out.s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(out.s, SSH_OPTIONS_USER, "bench");
  if (ssh_connect(out.s) != SSH_OK) return false;
  // Needs the server's --allow-anonymous, since no key or password is offered.
  if (ssh_userauth_none(out.s, nullptr) != SSH_AUTH_SUCCESS) return false;
  out.ch = ssh_channel_new(out.s);
  if (ssh_channel_open_session(out.ch) != SSH_OK) return false;
  // The terminal must be requested before the shell, which then starts on it at the size
  // firstFrame uses.
  if (ssh_channel_request_pty_size(out.ch, "xterm-256color", 100, 30) != SSH_OK) return false;
  if (ssh_channel_request_shell(out.ch) != SSH_OK) return false;
  std::string seen;
  char buf[65536];
  // One deadline for the whole frame, unlike the per-read limit in firstFrame.
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (seen.find("press / to search") == std::string::npos && Clock::now() < end) {
    // Waits at most 200 ms at a time, so the deadline is checked even when the server sends
    // nothing.
    const int n = ssh_channel_read_timeout(out.ch, buf, sizeof buf, 0, 200);
    if (n < 0) return false;
    seen.append(buf, static_cast<size_t>(std::max(n, 0)));
  }
  return seen.find("press / to search") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: viewer_bench first-frame|ssh-sessions <qelt> <vault> <runs|sessions>\n");
    return 2;
  }
  const std::string mode = argv[1], qelt = argv[2], vault = argv[3];
  const int n = std::atoi(argv[4]);
  if (mode == "first-frame") {
    std::vector<double> tui, srch;
    for (int i = 0; i < n; i++) {
      // The two commands alternate, so a slow spell of the machine weighs on both medians rather
      // than on one.
      srch.push_back(search(qelt, vault));
      tui.push_back(firstFrame(qelt, vault));
    }
    const double t = median(tui), s = median(srch);
    std::printf("%-34s %8.1fms\n%-34s %8.1fms\nratio %.2f (target: at most 1.5)\n", "qelt tui, start to first frame", t,
                "qelt search", s, t / s);
    return 0;
  }
  if (mode != "ssh-sessions") return 2;
  const int port = qelt::testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    // Keeps the server's own output out of the printed result.
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(qelt.c_str(), qelt.c_str(), "serve-ssh", vault.c_str(), "--addr", addr.c_str(), "--allow-anonymous",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ssh_init();
  // Slot 0 holds the baseline session; slots 1 to n hold the extra ones that are measured.
  std::vector<Session> sessions(static_cast<size_t>(n) + 1);
  bool ok = false;
  // The server needs time to start listening, so the first connection is tried up to 100 times,
  // with 100 ms before each try.
  for (int i = 0; i < 100 && !ok; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok = openSession(port, sessions[0]);
  }
  if (!ok) {
    std::fprintf(stderr, "could not open a first session\n");
    kill(pid, SIGKILL);
    return 1;
  }
  // Read after one full session, so what the server allocates once, at start or for its first
  // client, stays out of the per-session figure.
  const long before = rssKiB(pid);
  for (int i = 1; i <= n; i++) {
    if (!openSession(port, sessions[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "session %d failed\n", i);
      kill(pid, SIGKILL);
      return 1;
    }
  }
  // All n + 1 sessions are still open here, so their memory is held at the same time.
  const long after = rssKiB(pid);
  // With n = 10, going from 20000 to 60000 KiB gives 4000 KiB per extra session.
  std::printf("serve-ssh resident: %ld KiB with 1 session, %ld KiB with %d; %.0f KiB per extra session "
              "(target: under 5 MB)\n",
              before, after, n + 1, static_cast<double>(after - before) / n);
  // Closed only after the second reading; each channel goes before the session it was opened on.
  for (auto& s : sessions) {
    if (s.ch) ssh_channel_free(s.ch);
    if (s.s) {
      ssh_disconnect(s.s);
      ssh_free(s.s);
    }
  }
  kill(pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  return 0;
}
