/*
 * Each context handle points at one shared State, which ends once and then runs the callbacks
 * registered on it. A derived context hangs on its parent through such a callback, so ending a
 * parent passes its error and cause down the tree; the link uses weak pointers, and neither side
 * keeps the other alive. One timer thread ends contexts at their deadlines through the same Cancel
 * as an explicit cancel, and the first call decides the error. The state's mutex guards its
 * fields, while each callback has its own mutex.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace qelt {

namespace {

struct Entry {
  // Recursive because a callback may destroy its own registration while it runs, and that
  // destructor locks this mutex again on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex m;  // held while fn runs; a Registration's destructor waits on it
  std::function<void()> fn;
  bool removed = false;
};

}  // namespace

struct Context::State {
  std::mutex mu;
  bool done = false;
  // done, readable without the lock: hot loops ask a context whether it ended once per item, from
  // many threads at once, and most contexts (Background among them) never end.
  std::atomic<bool> ended{false};
  bool never = false;  // Background
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> callbacks;
  Registration parent_reg;  // keeps the link to the parent alive

  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::shared_ptr<Entry>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      ended.store(true, std::memory_order_release);
      // The callbacks are taken out under the lock and run after it is released, since they may
      // call Err or OnDone on this same context, which lock mu. Ids only grow and the map is
      // ordered by them, so callbacks run in the order they were registered.
      cbs.swap(callbacks);
    }
    for (auto& [id, entry] : cbs) {
      std::lock_guard<std::recursive_mutex> lk(entry->m);
      if (!entry->removed && entry->fn) {
        entry->removed = true;
        entry->fn();
      }
    }
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
  std::shared_ptr<Entry> entry;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The old registration moves into tmp and is unregistered when the block ends, which waits for
    // its callback if that is running on another thread.
    Registration tmp(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  {
    std::lock_guard<std::recursive_mutex> lk(impl_->entry->m);
    // The flag stops a callback that Cancel has already taken out of the map but not yet reached;
    // erasing the id below finds nothing in that case.
    impl_->entry->removed = true;
  }
  if (auto s = impl_->state.lock()) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->callbacks.erase(impl_->id);
  }
}

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lk(mu_);
    // The queue holds weak pointers, so a context dropped early is not kept alive until its
    // deadline; its entry stays until then and is skipped.
    queue_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // Wakes at the earliest deadline or when Add notifies. Either way the loop reads the front
        // of the queue again, so a deadline 2 s away is noticed during a wait for one 10 s away.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = it->second;
      queue_.erase(it);
      // Cancel runs callbacks on this thread, and one that creates a context with a deadline calls
      // Add, which locks mu_.
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded, Error());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> Derive(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  const auto& ps = parent.state();
  {
    std::lock_guard<std::mutex> lk(ps->mu);
    s->deadline = ps->deadline;
  }
  if (!ps->never) {
    std::weak_ptr<Context::State> w = s;
    std::weak_ptr<Context::State> wp = ps;
    s->parent_reg = parent.OnDone([w, wp] {
      auto child = w.lock();
      auto par = wp.lock();
      if (!child || !par) return;
      Error e, c;
      {
        std::lock_guard<std::mutex> lk(par->mu);
        e = par->err;
        c = par->cause;
      }
      child->Cancel(e, c);
    });
  }
  return s;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const { return s_->ended.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!s_->ended.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_->ended.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->deadline;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (s_->never) return reg;
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  uint64_t id;
  {
    // Checking done and adding the entry under one lock leaves no gap: either Cancel finds the
    // entry in the map, or done is seen here and fn runs below.
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done) {
      id = s_->next_id++;
      s_->callbacks.emplace(id, entry);
      reg.impl_ = std::make_shared<Registration::Impl>();
      reg.impl_->state = s_;
      reg.impl_->id = id;
      reg.impl_->entry = entry;
      return reg;
    }
  }
  entry->fn();
  return reg;
}

Error Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  WaitUntil(lk, cv, Clock::now() + d, [] { return false; });
  return Err();
}

bool Context::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point deadline,
                        const std::function<bool()>& pred) const {
  if (pred()) return true;
  std::mutex* m = lk.mutex();
  const auto waiter = std::this_thread::get_id();
  // Taking the waiter's mutex before notifying closes the lost-wakeup window; when the callback
  // runs at once inside OnDone it runs on this thread, which already holds it.
  auto reg = OnDone([m, &cv, waiter] {
    if (std::this_thread::get_id() == waiter) {
      cv.notify_all();
      return;
    }
    std::lock_guard<std::mutex> g(*m);
    cv.notify_all();
  });
  bool ok = false;
  for (;;) {
    if (pred()) {
      ok = true;
      break;
    }
    if (Done()) break;
    if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      ok = pred();
      break;
    }
  }
  // A callback running on another thread may be waiting for our mutex while holding its entry;
  // drop the mutex before unregistering so the two never wait on each other.
  lk.unlock();
  reg = Registration();
  lk.lock();
  return ok;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Derive(parent);
  std::weak_ptr<Context::State> w = s;
  // The cancel function holds only a weak pointer, so keeping it does not keep the state alive,
  // and calling it after the state is gone does nothing.
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(ErrCanceled, Error());
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = Derive(parent);
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w](Error cause) {
            if (auto st = w.lock()) st->Cancel(ErrCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = Derive(parent);
  {
    std::lock_guard<std::mutex> lk(s->mu);
    // A child never reports a later deadline than its parent: with 10 s left on the parent, asking
    // for 5 s gives 5 s, while asking for 20 s keeps 10 s.
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded, Error());
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(ErrCanceled, Error());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace qelt
