/*
 * Drives a Program from a real terminal. Setup switches the terminal to raw mode and routes
 * signals into a pipe, so that one poll loop can wait for keys, signals and the Escape time-out
 * together. Bytes go to Feed, size changes to Resize and elapsed time to Tick, while frames come
 * back through the sink. Destructors undo everything on each return path.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/fileutil.h"

namespace qelt::tui {

namespace {

// Write end of the running UI's pipe, or -1. It is global because a signal handler gets no
// context, and it doubles as the lock that admits one UI per process.
std::atomic<int> wakeFD{-1};

void onSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = wakeFD.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// Everything RunTerminal changes, put back in reverse order by the destructor.
class TerminalState {
 public:
  TerminalState(int inFd, int outFd) : in_(inFd), out_(outFd) {}
  ~TerminalState() { Restore(); }

  // Each completed step is recorded in a field, so after a failure halfway Restore undoes only
  // what was done.
  Status Setup() {
    if (::tcgetattr(in_, &saved_) != 0) {
      return Fail(Errorf("the terminal UI needs a terminal: {}", fileutil::ErrnoText(errno)));
    }
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("pipe: {}", fileutil::ErrnoText(errno)));
    int expected = -1;
    // On failure handlers_ is still false, so Restore closes this pipe and leaves the running UI's
    // handlers alone.
    if (!wakeFD.compare_exchange_strong(expected, pipe_[1])) return Fail("the terminal UI is already running");
    handlers_ = true;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &oldWinch_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGHUP, &sa, &oldHup_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    struct termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl-C arrives as byte 0x03 and reaches the model as a key instead of raising
    // SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSAFLUSH, &raw) != 0) {
      return Fail(Errorf("the terminal UI cannot set raw mode: {}", fileutil::ErrnoText(errno)));
    }
    raw_ = true;
    return Ok();
  }

  // May run more than once, as the flags and descriptors are reset. The old handlers come back
  // before the pipe closes, so onSignal is not left with a closed descriptor.
  void Restore() {
    if (raw_) {
      ::tcsetattr(in_, TCSAFLUSH, &saved_);
      raw_ = false;
    }
    if (handlers_) {
      ::sigaction(SIGWINCH, &oldWinch_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGHUP, &oldHup_, nullptr);
      ::sigaction(SIGINT, &oldInt_, nullptr);
      int mine = pipe_[1];
      wakeFD.compare_exchange_strong(mine, -1);
      handlers_ = false;
    }
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  int signalFD() const { return pipe_[0]; }

 private:
  int in_, out_;
  struct termios saved_ {};
  bool raw_ = false;
  bool handlers_ = false;
  int pipe_[2] = {-1, -1};
  struct sigaction oldWinch_ {}, oldTerm_ {}, oldHup_ {}, oldInt_ {};
};

std::pair<int, int> windowSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace

Status RunTerminal(Model& model, int inFd, int outFd) {
  TerminalState term(inFd, outFd);
  QELT_TRY(term.Setup());
  Status writeErr = Ok();
  Program prog(model, [&](std::string_view data) {
    // The first write error is kept and later frames are skipped; the loop condition then ends the
    // run.
    if (!writeErr) return;
    if (int e = fileutil::WriteAll(outFd, data)) writeErr = Fail(Errorf("write terminal: {}", fileutil::ErrnoText(e)));
  });
  // The alternate screen is left before the modes come back (term's destructor runs after).
  struct Leave {
    Program& p;
    ~Leave() { p.Stop(); }
  } leave{prog};
  prog.Start();
  auto [w, h] = windowSize(outFd);
  prog.Resize(w, h);
  char buf[4096];
  while (!prog.Done() && writeErr) {
    // Waits without limit unless a held ESC sets a deadline.
    int timeout = -1;
    if (auto d = prog.NextDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      // The cast truncates, so 49.6 ms left becomes 49; adding 1 keeps poll from waking just
      // before the deadline and spinning until it passes.
      timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    pollfd fds[2] = {{inFd, POLLIN, 0}, {term.signalFD(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      // SA_RESTART does not apply to poll, so a signal ends it with EINTR; the next round finds
      // the byte in the pipe.
      if (errno == EINTR) continue;
      return Fail(Errorf("poll terminal: {}", fileutil::ErrnoText(errno)));
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[16];
      const ssize_t got = ::read(term.signalFD(), sigs, sizeof sigs);
      bool resized = false;
      // Several queued size changes lead to a single Resize.
      for (ssize_t i = 0; i < got; i++) {
        if (sigs[i] == SIGWINCH) {
          resized = true;
        } else {
          return Ok();  // SIGTERM, SIGHUP or SIGINT: leave as a quit does
        }
      }
      if (resized) {
        auto [nw, nh] = windowSize(outFd);
        prog.Resize(nw, nh);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(inFd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return Ok();  // the terminal went away
      prog.Feed(std::string_view(buf, static_cast<size_t>(got)));
    }
    prog.Tick();
  }
  return writeErr;
}

}  // namespace qelt::tui
