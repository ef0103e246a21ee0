// Stopping a long-running command on SIGINT or SIGTERM: while a SignalStop lives, either signal
// calls its cancel function once (on a thread of its own) instead of ending the process; when it
// is destroyed the previous dispositions come back.
//
// One SignalStop at a time per process (a second one fails to start). The handler only writes to
// an eventfd, so it is safe whatever thread the kernel picks to run it.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace qelt::cmd {

class SignalStop {
 public:
  static Result<std::unique_ptr<SignalStop>> Start(std::function<void()> onSignal);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  SignalStop() = default;
  int sigFD_ = -1;   // written by the handler
  int quitFD_ = -1;  // written by the destructor to end the thread
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread thread_;
};

}  // namespace qelt::cmd
