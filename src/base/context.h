// Cancellation contexts.
//
// A Context is a shared handle on a cancellation state. Background() never ends. Derived contexts
// end when cancelled, when their deadline passes, or when their parent ends; the reason is Err()
// (ErrCanceled or ErrDeadlineExceeded) and Cause() (the cause given to the cancel, else Err()).
// All methods are thread-safe. Waiting code waits on the context together with its own condition:
// register a callback with OnDone() that notifies its condition variable, or use WaitFor/SleepFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace qelt {

using Clock = std::chrono::steady_clock;

class Context;
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

class Context {
 public:
  // The background context: never ends, has no deadline.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // nil while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // The cause given to a cause-cancel, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Calls fn once when the context ends (at once, on this thread, when it has already ended).
  // The returned registration unregisters on destruction; fn never runs after that returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends or d passes; returns Err() (nil when the time passed first).
  Error SleepFor(Clock::duration d) const;
  // Waits on cv (with lk held) until pred() holds, the context ends, or the deadline passes.
  // Returns true when pred() held.
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point deadline,
                 const std::function<bool()>& pred) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// The context's error, as a Status: Ok while running.
inline Status CheckContext(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(e);
  return Ok();
}

}  // namespace qelt
