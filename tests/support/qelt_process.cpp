/*
 * Starts the child with both outputs on pipes and collects them in a reader thread, which appends
 * to shared strings under the mutex and wakes waiters. The end of both pipes, not the exit itself,
 * sets eof_, which releases WaitOut and Wait. Wait then reaps the child, keeps its status for
 * later calls and joins the reader.
 */
#include "support/qelt_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/run_qelt.h"

extern char** environ;

namespace qelt::testsupport {

QeltProcess::QeltProcess(const std::vector<std::string>& args, const std::string& cwd) {
  int outP[2], errP[2];
  // O_CLOEXEC keeps these descriptors out of the child; the copies made on 1 and 2 by the spawn
  // actions stay open there. On failure pid_ stays -1 and no reader starts.
  if (pipe2(outP, O_CLOEXEC) != 0) return;
  if (pipe2(errP, O_CLOEXEC) != 0) {
    close(outP[0]);
    close(outP[1]);
    return;
  }
  std::vector<std::string> argvS{QeltBinary()};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's pid its group id, so kill(-pid_) also reaches descendants that
  // stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  // Blocked and ignored signals survive exec, so both are reset; otherwise the child could inherit
  // a state in which SIGINT does nothing.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent holds a write end, the reader cannot see end of file. After a failed spawn
  // this lets the reader finish at once.
  close(outP[1]);
  close(errP[1]);
  reader_ = std::thread([this, o = outP[0], e = errP[0]] { readLoop(o, e); });
}

void QeltProcess::readLoop(int outFD, int errFD) {
  pollfd fds[2] = {{outFD, POLLIN, 0}, {errFD, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A finished pipe has fd -1, which poll skips. POLLHUP leads to a read as well, so buffered
      // bytes are taken before read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool QeltProcess::WaitOut(std::string_view needle, std::chrono::milliseconds bound, size_t from) {
  std::unique_lock<std::mutex> lk(mu_);
  // End of file stops the wait early, so the search is repeated to tell a found needle from output
  // that ended without it.
  return cv_.wait_for(lk, bound, [&] {
    return (out_.size() > from && out_.find(needle, from) != std::string::npos) || eof_;
  }) && out_.size() > from && out_.find(needle, from) != std::string::npos;
}

std::string QeltProcess::Out() {
  std::lock_guard<std::mutex> lk(mu_);
  return out_;
}

std::string QeltProcess::Err() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

void QeltProcess::Signal(int sig) {
  // After reaping, the system may give the pid to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int QeltProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    {
      // The reader sees end of file once the child (and anything it left) closed the pipes.
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, bound, [&] { return eof_; })) {
        lk.unlock();
        kill(-pid_, SIGKILL);
      }
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

QeltProcess::~QeltProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  // Also covers a failed spawn, where the reader was started without a child; destroying a
  // joinable thread would terminate the test.
  if (reader_.joinable()) reader_.join();
}

}  // namespace qelt::testsupport
