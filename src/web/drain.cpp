/*
 * Each request is counted under the mutex before the handler runs and uncounted after it, so
 * calling stop and then waitIdle returns once the last admitted request has left.
 */
#include "web/drain.h"

namespace qelt::web {

Handler requestDrain::wrap(Handler next) {
  return [self = shared_from_this(), next = std::move(next)](Request& r, Response& w) {
    {
      std::lock_guard lk(self->mu_);
      if (self->stopping_) {
        httpError(w, 503, "server shutting down");
        return;
      }
      self->active_++;
    }
    // The decrement sits in a destructor so that a throwing handler is still uncounted; otherwise
    // waitIdle could wait forever.
    struct Leave {
      requestDrain& d;
      ~Leave() {
        std::lock_guard lk(d.mu_);
        d.active_--;
        if (d.active_ == 0) d.cv_.notify_all();
      }
    } leave{*self};
    next(r, w);
  };
}

void requestDrain::stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

bool requestDrain::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return active_ == 0; });
}

void requestDrain::waitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

int requestDrain::active() {
  std::lock_guard lk(mu_);
  return active_;
}

}  // namespace qelt::web
