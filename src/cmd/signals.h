// Stopping a long-running command on SIGINT, SIGTERM or SIGHUP (the last one unless the process
// was started with it ignored, as by nohup): while a SignalStop lives, any of them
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
  struct sigaction oldHup_ {};
  bool hup_ = false;  // SIGHUP is ours (it was not ignored)
  std::thread thread_;
};

}  // namespace qelt::cmd
