// A cheap cancellation test for hot loops of the graph module.
//
// CancelWatch registers one callback on the context that raises an atomic flag when the context
// ends, so a loop can test for the end once per node, edge or adjacency entry with a relaxed load
// instead of taking the context's mutex each time. Cause() is the error an operation returns: the
// cause recorded with the cancellation when there is one, else the context's own error.
// A watch belongs to one operation on one thread; it unregisters its callback when destroyed.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace qelt::graph {

class CancelWatch {
 public:
  explicit CancelWatch(const Context& ctx) : ctx_(ctx), ended_(std::make_shared<std::atomic<bool>>(false)) {
    auto flag = ended_;
    reg_ = ctx_.OnDone([flag] { flag->store(true, std::memory_order_relaxed); });
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  bool Ended() const { return ended_->load(std::memory_order_relaxed); }
  Error Cause() const {
    Error c = ctx_.Cause();
    return c ? c : ctx_.Err();
  }
  // Ok while the context runs; its cause once it has ended.
  Status Check() const {
    if (Ended()) return Fail(Cause());
    return Ok();
  }

 private:
  Context ctx_;
  std::shared_ptr<std::atomic<bool>> ended_;
  Context::Registration reg_;
};

// The cancellation test of a single point: the context's cause once it has ended.
inline Status ContextCause(const Context& ctx) {
  if (!ctx.Done()) return Ok();
  Error c = ctx.Cause();
  return Fail(c ? c : ctx.Err());
}

}  // namespace qelt::graph
