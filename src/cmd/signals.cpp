/*
 * Turns the first stop signal into one callback on an ordinary thread, where code that is not
 * allowed in a signal handler may run. The handler writes to the eventfd published in activeFD,
 * and the thread polls it together with a second eventfd that the destructor uses to end the wait.
 * activeFD also marks which instance owns the handlers, so it is claimed before they are
 * installed.
 */
#include "cmd/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qelt::cmd {

namespace {

std::atomic<int> activeFD{-1};

void onSignal(int) {
  // write may change errno under the code that was interrupted.
  const int saved = errno;
  const int fd = activeFD.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalStop>> SignalStop::Start(std::function<void()> cancel) {
  std::unique_ptr<SignalStop> s(new SignalStop());
  s->sigFD_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->quitFD_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->sigFD_ < 0 || s->quitFD_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
  int expected = -1;
  // On this return s is destroyed too, but its descriptor was never published, so the destructor
  // leaves the running instance's handlers alone.
  if (!activeFD.compare_exchange_strong(expected, s->sigFD_)) return Fail("signal handling is already set up");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s->oldInt_);
  ::sigaction(SIGTERM, &sa, &s->oldTerm_);
  // A closed terminal (SIGHUP) stops the command as cleanly as SIGTERM, unless it was started to
  // outlive its terminal (nohup leaves SIGHUP ignored).
  ::sigaction(SIGHUP, nullptr, &s->oldHup_);
  s->hup_ = s->oldHup_.sa_handler != SIG_IGN;
  if (s->hup_) ::sigaction(SIGHUP, &sa, nullptr);
  const int sigFD = s->sigFD_;
  const int quitFD = s->quitFD_;
  s->thread_ = std::thread([sigFD, quitFD, cancel = std::move(cancel)] {
    pollfd fds[2] = {{sigFD, POLLIN, 0}, {quitFD, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        // SA_RESTART does not cover poll, so a signal handled on this thread lands here.
        if (errno == EINTR) continue;
        return;
      }
      // Tested first: when both are ready, destruction wins and cancel is not called.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        cancel();
        return;
      }
    }
  });
  return s;
}

SignalStop::~SignalStop() {
  // Handlers first: once the previous dispositions are back, nothing writes to sigFD_ any more.
  int mine = sigFD_;
  if (mine >= 0 && activeFD.compare_exchange_strong(mine, -1)) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    if (hup_) ::sigaction(SIGHUP, &oldHup_, nullptr);
  }
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(quitFD_, &one, sizeof one);
    // Joined before the descriptors close, since the thread still polls them. The callback must
    // therefore not destroy its own SignalStop.
    thread_.join();
  }
  if (sigFD_ >= 0) ::close(sigFD_);
  if (quitFD_ >= 0) ::close(quitFD_);
}

}  // namespace qelt::cmd
