/*
 * Runs a command to its end, feeding its standard input and collecting both outputs, and reports
 * an exit code, a signal, a timeout or a spawn error. A single poll loop serves the three pipes,
 * so a full pipe in one direction does not stall the others. The loop ends when both outputs
 * close, when the child has exited and nothing is left to read, when the deadline passes and the
 * group is killed, or when poll fails. The child is then reaped if the loop has not done so.
 */
#include "support/run_qelt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

extern char** environ;

namespace qelt::testsupport {

namespace {

// Owns both ends, with -1 for a closed one. CloseFd sets that mark, so the destructor does not
// close a descriptor twice, and early returns release what was opened.
struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A write to a pipe whose reader has gone fails with EPIPE instead of killing the test process.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The signal goes to the writing thread, so blocking it here keeps it pending. It must be
  // discarded before the old mask returns, or it would be delivered then.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t put = write(fd, data, len);
  // The calls that follow may change errno, and the caller needs the value from write to tell
  // EAGAIN from a real failure.
  int saved = errno;
  if (put < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // discard the SIGPIPE this thread just raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

std::string QeltBinary() {
#ifdef QELT_BINARY
  return QELT_BINARY;
#else
  return "qelt";
#endif
}

RunResult RunQelt(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  return RunQelt(o);
}

RunResult RunQelt(const RunOptions& opts) {
  RunResult res;
  const std::string binary = opts.binary.empty() ? QeltBinary() : opts.binary;

  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // A variable named in opts.env is dropped here and added below only if it has a value: A
    // without a value and B with "1" unset A and leave a single B=1.
    if (!opts.env.contains(key)) env_s.push_back(std::move(kv));
  }
  for (auto& [k, v] : opts.env)
    if (v) env_s.push_back(k + "=" + *v);
  std::vector<char*> envp;
  // The pointers refer into env_s, so they are taken after its last push_back, which could move
  // the strings.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    res.spawn_error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.spawn_error = "spawn " + binary + ": " + std::strerror(rc);
    return res;
  }
  // The child has its own copies. Keeping the write ends of the outputs open here would hold back
  // end of file on them.
  CloseFd(in.r);
  CloseFd(out.w);
  CloseFd(err.w);

  const std::string input = opts.stdin_data.value_or("");
  size_t written = 0;
  // With no input the child sees end of file at once. Otherwise writes must not block, as the
  // child may itself be waiting for its output to be read.
  if (input.empty()) CloseFd(in.w);
  else fcntl(in.w, F_SETFL, fcntl(in.w, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[65536];
  int status = 0;
  bool reaped = false;
  while (out.r >= 0 || err.r >= 0) {
    // Checked before the deadline, so a child that has already exited is not reported as timed
    // out.
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!reaped && left.count() <= 0) {
      res.timed_out = true;
      kill(-pid, SIGKILL);  // the group still exists: its leader is not reaped yet
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // Closed pipes take no slot and keep index -1: with standard output closed, standard error
    // gets slot 0 and input slot 1.
    if (out.r >= 0) fds[out_i = n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[err_i = n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[in_i = n++] = {in.w, POLLOUT, 0};
    // Once the child has exited, take what is already there: a process it left behind may hold
    // the pipes open indefinitely.
    int wait_ms = reaped ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 100));
    // The wait is capped at 100 ms so that the child's exit is noticed even while another process
    // keeps the pipes open and silent.
    int pr = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0 && reaped) break;
    auto drain = [&](int i, int& fd, std::string& into) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) CloseFd(fd);
    };
    drain(out_i, out.r, res.out);
    drain(err_i, err.r, res.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take only part: if 65536 of 100000 bytes go through, the remaining 34464 wait
      // for a later turn.
      ssize_t put = WriteNoSigpipe(in.w, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) CloseFd(in.w);
    }
  }
  // Closed before the blocking wait, so a child still reading its input gets end of file and can
  // finish.
  CloseFd(in.w);
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace qelt::testsupport
