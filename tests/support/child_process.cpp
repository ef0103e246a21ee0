/*
 * Starts a child with pipes on its standard streams and gives it one reader thread, which polls
 * the pipes and a pidfd, appends output to two buffers and reaps the child. Callers never read the
 * pipes themselves: they wait on a condition variable that the reader signals for new output, a
 * closed stream or the child's end. One mutex guards the buffers and the end state, another the
 * standard input, so a blocked writer does not stop output from being collected. RunQelt runs on
 * the same class: write the input, close it, wait, stop the reader, copy the results.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace qelt::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless, which the clean-up paths rely on.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Milliseconds left until deadline for poll: -1 (no bound) for the largest time point.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // A deadline that has passed gives 0, a single check; a negative number would make poll wait
  // without bound.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace

std::string QeltBinary() {
#ifdef QELT_BINARY
  return QELT_BINARY;
#else
  // Without a slash, this name makes spawn search PATH.
  return "qelt";
#endif
}

std::string FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const RunOptions& opts) {
  std::string error;
  return spawn(opts, error);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const RunOptions& opts, std::string& error) {
  const std::string binary = opts.binary.empty() ? QeltBinary() : opts.binary;
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // The pointers are taken only once argv_s is complete, since a growing vector moves its strings
  // and would leave them dangling. The same holds for envp below.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // Inherited entries that opts.env names are dropped here and added below only if they have a
  // value, so an overridden variable appears once and an unset one not at all.
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    if (!opts.env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(std::move(kv));
  }
  for (const auto& [k, v] : opts.env) {
    if (v) env_s.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Parent ends: in[1], out[0], err[0]; the wake pipe stops the reader.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err, wake}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // Close-on-exec keeps these ends out of children that other threads start at the same time; a
  // stray copy of a write end would hold back the end of output. The dup2 copies below lose the
  // flag, so the child keeps just 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    closeAll();
    return nullptr;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The change happens in the child, so the test's own directory stays as it is.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is why killGroup
  // can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset; otherwise the child could
  // start deaf to a signal the test sends.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  const bool searchPath = binary.find('/') == std::string::npos;
  int rc = (searchPath ? posix_spawnp : posix_spawn)(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    error = "spawn " + binary + ": " + std::strerror(rc);
    closeAll();
    return nullptr;
  }
  // The parent must drop the child's ends: its own copy of a write end would keep the output from
  // ever ending, and its copy of in[0] would keep a write from failing after the child has gone.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
  p->pid_ = pid;
  // Writes to standard input wait in poll, so that RunQelt's bound holds while the child reads
  // nothing.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // The output is read without blocking, so that all of it can be taken when the child ends.
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
  p->in_ = in[1];
  p->outFd_ = out[0];
  p->errFd_ = err[0];
  p->wakeR_ = wake[0];
  p->wakeW_ = wake[1];
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  // Started last, because the reader uses the descriptors set above. The raw pointer stays valid
  // since the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  // A zero bound only asks whether the reader has already reaped the child.
  if (!Wait(std::chrono::milliseconds(0))) {
    killGroup();
    Wait(std::chrono::seconds(30));
  }
  // The reader polls the descriptors closed below, so it has to be joined first.
  stopReading();
  closeFd(pidfd_);
  closeFd(wakeR_);
  closeFd(wakeW_);
}

// Holding mu_ across the check and the kill keeps the reader from reaping the child in between.
void ChildProcess::killGroup() {
  std::lock_guard lk(mu_);
  // While the leader is not reaped its group id cannot name another group.
  if (!reaped_) kill(-pid_, SIGKILL);
}

// The caller must hold mu_. WNOHANG makes this a mere attempt: while the child runs, wait4 returns
// 0 and nothing changes. wait4 is used because it also reports the child's resource usage.
void ChildProcess::reapLocked() {
  if (reaped_) return;
  int st = 0;
  rusage ru{};
  pid_t r = wait4(pid_, &st, WNOHANG, &ru);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    maxRSSKiB_ = ru.ru_maxrss;
  } else if (r < 0 && errno == ECHILD) {  // reaped behind our back: count it as killed
    reaped_ = true;
    // As a raw wait status this value decodes as ended by SIGKILL, so Wait returns -1.
    status_ = SIGKILL;
  }
  if (reaped_) cv_.notify_all();
}

void ChildProcess::readLoop() {
  char buf[65536];
  bool stopping = false;
  for (;;) {
    bool reaped;
    {
      std::lock_guard lk(mu_);
      reaped = reaped_;
    }
    // The child's end alone does not stop the loop, as a process it left behind may still write to
    // the pipes; stopReading ends it in that case.
    if (outFd_ < 0 && errFd_ < 0 && reaped) break;
    pollfd fds[4];
    nfds_t n = 0;
    int iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (outFd_ >= 0) fds[iOut = static_cast<int>(n++)] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[iErr = static_cast<int>(n++)] = {errFd_, POLLIN, 0};
    if (!reaped && pidfd_ >= 0) fds[iPid = static_cast<int>(n++)] = {pidfd_, POLLIN, 0};
    // The wake byte is never read, so the pipe stays readable. Polled again while stopping, it
    // would keep ready above 0 and the exit below would never be reached.
    if (!stopping) fds[iWake = static_cast<int>(n++)] = {wakeR_, POLLIN, 0};
    // Stopping takes only what is already there; without a pidfd the child's end is polled for.
    const int timeout = stopping ? 0 : (!reaped && pidfd_ < 0 ? 20 : -1);
    const int ready = poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // One read of what fd holds; false when there was nothing to read.
    auto readOnce = [&](int& fd, std::string& into, bool& closed) {
      if (fd < 0) return false;
      // The read happens without the lock, so callers can look at the buffers meanwhile; mu_ is
      // taken only to store the result. Zero bytes or a real error closes the stream and wakes the
      // waiters.
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return false;
      std::lock_guard lk(mu_);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else {
        closeFd(fd);
        closed = true;
      }
      cv_.notify_all();
      return got > 0;
    };
    if (!reaped && (pidfd_ < 0 || (iPid >= 0 && fds[iPid].revents != 0))) {
      // Everything the child wrote before it ended is taken before it counts as ended, so that a
      // caller woken by the end reads all of its output.
      while (readOnce(outFd_, out_, outClosed_)) {
      }
      while (readOnce(errFd_, err_, errClosed_)) {
      }
      std::lock_guard lk(mu_);
      reapLocked();
    }
    // While stopping, the timeout is 0, so no ready descriptor means that everything available has
    // been taken. Otherwise this is the 20 ms tick used without a pidfd.
    if (ready == 0) {
      if (stopping) break;
      continue;
    }
    auto drain = [&](int i, int& fd, std::string& into, bool& closed) {
      // A hang-up counts too: once the writer has gone, poll may report only POLLHUP, and the read
      // of zero bytes is what closes the descriptor. If the block above already closed it, fd is
      // -1 and readOnce does nothing.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      readOnce(fd, into, closed);
    };
    drain(iOut, outFd_, out_, outClosed_);
    drain(iErr, errFd_, err_, errClosed_);
    if (iWake >= 0 && fds[iWake].revents != 0) stopping = true;
  }
  std::lock_guard lk(mu_);
  closeFd(outFd_);
  closeFd(errFd_);
  // Marks both streams as ended however the loop was left, so ReadLine and the WaitFor calls
  // return instead of using up their bound.
  outClosed_ = errClosed_ = true;
  cv_.notify_all();
}

void ChildProcess::stopReading() {
  // Makes a second call a no-op: RunQelt stops the reader and the destructor asks again.
  if (!reader_.joinable()) return;
  const char one = 1;
  while (write(wakeW_, &one, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
}

bool ChildProcess::writeStdin(std::string_view data, Clock::time_point deadline) {
  // Held for the whole write, so data from two threads cannot mix; CloseStdin waits for it as
  // well.
  std::lock_guard lk(inMu_);
  if (in_ < 0) return false;
  // A broken pipe fails the write instead of killing the test process.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t put = write(in_, data.data() + done, data.size() - done);
    if (put > 0) {
      // A write may take only part: if 65536 of 100000 bytes go in, the next round offers the
      // other 34464.
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd pf{in_, POLLOUT, 0};
      const int ready = poll(&pf, 1, pollTimeout(deadline));
      // poll also reports a reader that has gone; the next write then fails with EPIPE and ends
      // the loop.
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      ok = false;  // the deadline passed
      break;
    }
    ok = false;
    if (errno == EPIPE) {
      timespec zero{0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);  // discard the SIGPIPE this thread just raised
    }
    break;
  }
  // Must follow the discarding of the pending SIGPIPE, which would be delivered as soon as it is
  // unblocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Has no deadline, so it can wait as long as a running child leaves a full pipe unread.
bool ChildProcess::SendRaw(const std::string& data) { return writeStdin(data, Clock::time_point::max()); }

bool ChildProcess::SendLine(const std::string& line) { return SendRaw(line + "\n"); }

void ChildProcess::CloseStdin() {
  std::lock_guard lk(inMu_);
  closeFd(in_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  size_t nl = std::string::npos;
  cv_.wait_for(lk, bound, [&] {
    nl = out_.find('\n', taken_);
    return nl != std::string::npos || outClosed_;
  });
  nl = out_.find('\n', taken_);
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(taken_, nl - taken_);
  // With "ab\ncd" in out_, the first call returns "ab" and moves taken_ to 3. The unfinished "cd"
  // is not returned, even at the end of output, but PendingStdout shows it. out_ itself is not
  // shortened, so Stdout still has everything.
  taken_ = nl + 1;
  return line;
}

std::string ChildProcess::PendingStdout() {
  std::lock_guard lk(mu_);
  return out_.substr(taken_);
}

std::string ChildProcess::Stdout() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

// Lines that ReadLine has taken are searched too. Passing an earlier Stdout().size() as from skips
// output that was already there.
bool ChildProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds bound, size_t from) {
  std::unique_lock lk(mu_);
  auto found = [&] { return out_.size() >= from && out_.find(needle, from) != std::string::npos; };
  cv_.wait_for(lk, bound, [&] { return found() || outClosed_; });
  return found();
}

bool ChildProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  auto found = [&] { return err_.find(needle) != std::string::npos; };
  cv_.wait_for(lk, bound, [&] { return found() || errClosed_; });
  return found();
}

void ChildProcess::Signal(int sig) {
  std::lock_guard lk(mu_);
  // After reaping, the pid may belong to another process; the lock keeps the check and the kill
  // together.
  if (!reaped_) kill(pid_, sig);
}

long ChildProcess::MaxRSSKiB() {
  std::lock_guard lk(mu_);
  return maxRSSKiB_;
}

// Does not reap by itself but waits for the reader to do so, and can be called again for the same
// answer.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, bound, [&] { return reaped_; })) return std::nullopt;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

RunResult RunQelt(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  return RunQelt(o);
}

RunResult RunQelt(const RunOptions& opts) {
  RunResult res;
  auto p = ChildProcess::spawn(opts, res.spawn_error);
  if (!p) return res;
  // One deadline covers both writing and waiting: of 60 seconds, an input that takes 20 to write
  // leaves 40 for the child to end.
  const auto deadline = Clock::now() + opts.timeout;
  // The result is ignored, since a child may end properly without reading all its input.
  if (opts.stdin_data && !opts.stdin_data->empty()) p->writeStdin(*opts.stdin_data, deadline);
  // Without this, a child that reads to the end of its input would run into the timeout.
  p->CloseStdin();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!p->Wait(std::max(left, std::chrono::milliseconds(0)))) {
    res.timed_out = true;
    p->killGroup();
    p->Wait(std::chrono::seconds(30));
  }
  // Once the child has ended, take what is already there: a process it left behind may hold the
  // pipes open indefinitely.
  p->stopReading();
  res.out = p->Stdout();
  res.err = p->Stderr();
  // Locked only now because Stdout and Stderr lock the same non-recursive mutex. The raw status is
  // read here since Wait folds every signal into -1; if the child was not reaped, exit_code stays
  // -1 and signal 0.
  std::lock_guard lk(p->mu_);
  if (p->reaped_ && WIFEXITED(p->status_)) res.exit_code = WEXITSTATUS(p->status_);
  if (p->reaped_ && WIFSIGNALED(p->status_)) res.signal = WTERMSIG(p->status_);
  res.max_rss_kib = p->maxRSSKiB_;
  return res;
}

}  // namespace qelt::testsupport
