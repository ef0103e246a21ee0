// The drain of a serving web app: counts the requests inside the handler and, once stopping,
// answers new ones 503 "server shutting down" without calling the handler. Thread-safe; shared by
// the HTTP server's handler (which may outlive ServeContext's frame) through a shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "web/http.h"

namespace qelt::web {

class requestDrain : public std::enable_shared_from_this<requestDrain> {
 public:
  // next, behind the drain.
  Handler wrap(Handler next);
  // From now on new requests get 503.
  void stop();
  // Waits until no request is inside the handler, at most until deadline; true when none is.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  void waitIdle();
  int active();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace qelt::web
