/*
 * Checks how errors wrap, join and carry typed values, how a failed Result leaves a chain of calls
 * early, and how contexts spread cancellation. Error checks go by identity through the chain, with
 * ErrSentinel as the common root, while message checks fix the exact text. The context tests
 * cancel by hand, by deadline and from a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace qelt {
namespace {

const Error ErrSentinel = Error::New("sentinel");

// A typed error: Error() supplies the text and Unwrap() the next link. Is() can therefore reach
// ErrSentinel although the message "held by 42" never mentions it.
struct HeldError {
  int pid;
  std::string Error() const { return "held by " + std::to_string(pid); }
  qelt::Error Unwrap() const { return ErrSentinel; }
};

TEST(Error, WrapJoinIsAs) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  // Wrapping nil stays nil, so a caller can wrap a result without testing it first.
  EXPECT_TRUE(Error::Wrap(nil, "ctx").IsNil());

  Error w = Wrapf(ErrSentinel, "open {}", "x");
  EXPECT_EQ(w.Message(), "open x: sentinel");
  EXPECT_TRUE(errors::Is(w, ErrSentinel));
  EXPECT_FALSE(errors::Is(w, Error::New("sentinel")));  // identity, not text

  // The nil entry in the middle adds no blank line; a join of nothing but nils is itself nil.
  Error j = Error::Join({Error::New("a"), Error(), w});
  EXPECT_EQ(j.Message(), "a\nopen x: sentinel");
  EXPECT_TRUE(errors::Is(j, ErrSentinel));
  EXPECT_TRUE(Error::Join({Error(), Error()}).IsNil());

  Error t = Error::Wrap(Error::Typed(HeldError{42}), "claim");
  EXPECT_EQ(t.Message(), "claim: held by 42");
  ASSERT_NE(errors::As<HeldError>(t), nullptr);
  EXPECT_EQ(errors::As<HeldError>(t)->pid, 42);
  EXPECT_TRUE(errors::Is(t, ErrSentinel));
  EXPECT_EQ(errors::As<HeldError>(w), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("{} is odd", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  QELT_ASSIGN_OR_RETURN(int h, Half(v));
  QELT_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Error, ResultPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, then Half(3) fails, and the macro returns that error unchanged.
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
}

TEST(Context, CancelPropagatesToChildren) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().IsNil());
  auto [parent, cancel] = WithCancel(bg);
  auto [child, cancel_child] = WithCancel(parent);
  int fired = 0;
  auto reg = child.OnDone([&] { ++fired; });
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  cancel_child();  // no second firing
  EXPECT_EQ(fired, 1);
}

TEST(Context, CauseAndDeadline) {
  auto [c, cancel] = WithCancelCause(Context::Background());
  Error why = Error::New("shutting down");
  cancel(why);
  EXPECT_TRUE(errors::Is(c.Err(), ErrCanceled));
  EXPECT_TRUE(c.Cause().SameAs(why));

  auto [d, cancel_d] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(d.Deadline().has_value());
  // The sleep asks for 5 s but the 20 ms deadline ends it, and the return value says why.
  Error e = d.SleepFor(std::chrono::seconds(5));
  EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
}

TEST(Context, WaitUntilWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::mutex m;
  std::condition_variable cv;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  std::unique_lock<std::mutex> lk(m);
  // The predicate never holds and the test itself never notifies cv, so only the cancel after
  // about 10 ms or the 10 s limit can end this wait.
  bool ok = c.WaitUntil(lk, cv, Clock::now() + std::chrono::seconds(10), [] { return false; });
  lk.unlock();
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace qelt
