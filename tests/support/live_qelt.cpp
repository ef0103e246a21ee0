/*
 * Spawns a child with pipes on its three standard streams and lets a test drive it while it runs.
 * Two reader threads move its output into string buffers under one mutex and signal a condition
 * variable on new data or end of stream, so the reading and waiting methods look at those buffers
 * and never at the pipes. Teardown closes the input, kills the process group if the child has not
 * ended, then joins the readers.
 */
#include "support/live_qelt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/run_qelt.h"

extern char** environ;

namespace qelt::testsupport {

std::unique_ptr<LiveQelt> LiveQelt::Start(const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& env,
                                          const std::string& cwd) {
  const std::string binary = QeltBinary();
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into argv_s, so it must be complete before they are taken and outlive the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    // A name listed in env is dropped from the inherited set: {"A", "1"} yields a single A=1, and
    // {"A", nullopt} leaves A unset.
    if (!env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(std::move(kv));
  }
  for (auto& [k, v] : env) {
    if (v) env_s.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child, while the dup2 copies on 0, 1
  // and 2 survive. A child holding its own write end of in would never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child leader of a new group whose id equals its pid, which lets the
  // destructor signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signals that the test blocks or ignores would otherwise stay so in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  auto p = std::unique_ptr<LiveQelt>(new LiveQelt());
  int rc = posix_spawn(&p->pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The readers see end of file only when no write end is left open, including the parent's
  // copies.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return nullptr;
  }
  p->in_ = in[1];
  p->outThread_ = std::thread([raw = p.get(), fd = out[0]] { raw->readLoop(fd, true); });
  p->errThread_ = std::thread([raw = p.get(), fd = err[0]] { raw->readLoop(fd, false); });
  return p;
}

LiveQelt::~LiveQelt() {
  CloseStdin();
  // A zero timeout still checks once, so a child that has already ended is reaped without a kill.
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(-pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void LiveQelt::readLoop(int fd, bool isStdout) {
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Locked only after read returns, so a silent child does not block the other methods.
    std::lock_guard lk(mu_);
    if (got <= 0) {
      (isStdout ? outClosed_ : errClosed_) = true;
      cv_.notify_all();
      break;
    }
    (isStdout ? out_ : err_).append(buf, static_cast<size_t>(got));
    cv_.notify_all();
  }
  close(fd);
}

bool LiveQelt::SendRaw(const std::string& data) {
  std::lock_guard lk(mu_);
  if (in_ < 0) return false;
  // A broken pipe fails the write instead of killing the test process.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t put = write(in_, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ok = false;
      // The blocked SIGPIPE is still pending on this thread; it is consumed here, or restoring the
      // old mask would deliver it.
      if (errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      break;
    }
    done += static_cast<size_t>(put);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool LiveQelt::SendLine(const std::string& line) { return SendRaw(line + "\n"); }

void LiveQelt::CloseStdin() {
  std::lock_guard lk(mu_);
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> LiveQelt::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  size_t nl = std::string::npos;
  cv_.wait_for(lk, timeout, [&] {
    // With "a\nb" buffered, one call returns "a" and keeps "b"; if output then ends, the next
    // returns nullopt and "b" stays in PendingStdout.
    nl = out_.find('\n');
    return nl != std::string::npos || outClosed_;
  });
  nl = out_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, nl);
  out_.erase(0, nl + 1);
  return line;
}

std::string LiveQelt::PendingStdout() {
  std::lock_guard lk(mu_);
  return out_;
}

bool LiveQelt::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

std::string LiveQelt::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

void LiveQelt::Signal(int sig) { kill(pid_, sig); }

std::optional<int> LiveQelt::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A child can be reaped only once, so the status is kept for later calls.
      if (!reaped_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          status_ = st;
        }
      }
      if (reaped_) {
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        return -1;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The child's end closes its output pipes; wait on that instead of spinning.
    std::unique_lock lk(mu_);
    // The 20 ms cap retries waitpid even if a descendant keeps the pipes open.
    cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return outClosed_ && errClosed_; });
  }
}

}  // namespace qelt::testsupport
