// Internal to the vault module: the one pattern every cancellable blocking call follows.
//
//   1. An ended context gives its error at once.
//   2. A context that can never end (Background) runs the work on the calling thread.
//   3. Otherwise the work runs on a detached worker that delivers its one result into shared state;
//      the caller waits for the result or the end of the context, whichever comes first, and returns
//      the context's error as soon as it ends. The context is checked once more after a result.
//
// The work must own everything it touches (capture by value): after an early return the caller's
// stack is gone while the worker may still run.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace qelt::vault::detail {

// Whether ctx can never end (it is the background context itself).
inline bool NeverEnds(const Context& ctx) { return ctx.state() == Context::Background().state(); }

template <class T>
Result<T> RunCancellable(const Context& ctx, std::function<Result<T>()> work) {
  if (auto e = ctx.Err()) return Fail(e);
  if (NeverEnds(ctx)) return work();

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // the one-place queue: written once, never blocks the worker
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    Result<T> r = work();
    std::lock_guard<std::mutex> lk(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(shared->mu);
  for (;;) {
    ctx.WaitUntil(lk, shared->cv, Clock::time_point::max(), [&] { return shared->result.has_value(); });
    if (auto e = ctx.Err()) return Fail(e);
    if (shared->result.has_value()) break;
  }
  return std::move(*shared->result);
}

}  // namespace qelt::vault::detail
