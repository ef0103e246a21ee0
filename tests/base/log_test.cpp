/*
 * Checks log records in two ways: FormatLine is compared with exact strings for a fixed instant,
 * and the level functions are run through both outputs, a sink set with SetSink and the process's
 * standard error. The fixture pins the zone to UTC because the prefix is in local time, and clears
 * the sink after each test so that no later one writes into it. A sink gets its line without a
 * newline, while standard error gets one at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/log.h"

namespace qelt::log {
namespace {

using namespace std::chrono;

// Runs a test with TZ=UTC so the local-time prefix is predictable.
class Log : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The sink may hold references to locals of the test body, which are gone by now, so it is
    // dropped before anything can log again.
    SetSink(nullptr);
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty optional means TZ was not set at all, which TearDown restores with unsetenv rather than
  // with an empty value.
  std::optional<std::string> old_tz_;
};

// The 999 ms show that the prefix cuts the fraction off instead of rounding: the expected second
// stays 05.
const system_clock::time_point kT{seconds(1136214245) + milliseconds(999)};  // 2006-01-02 15:04:05.999 UTC

TEST_F(Log, LineShape) {
  EXPECT_EQ(FormatLine(kT, Level::Info, "index done", {}), "2006/01/02 15:04:05 INFO index done");
  EXPECT_EQ(FormatLine(kT, Level::Warn, "skip file", {{"path", "notes/a b.md"}, {"n", 3}}),
            "2006/01/02 15:04:05 WARN skip file path=\"notes/a b.md\" n=3");
  EXPECT_EQ(FormatLine(kT, Level::Error, "msg with = and \"q\"", {{"ok", true}}),
            "2006/01/02 15:04:05 ERROR msg with = and \"q\" ok=true");  // the message itself is never quoted
}

TEST_F(Log, ValueRendering) {
  struct Case {
    Attr attr;
    const char* want;
  };
  // Spaces, '=', quotes, control characters, invalid bytes and empty text force quotes, and a key
  // follows the same rule as a value. Durations are split into units: 62500 ms is 62.5 s, so
  // 1m2.5s.
  const Case cases[] = {
      {{"k", ""}, "k=\"\""},
      {{"k", "plain"}, "k=plain"},
      {{"k", "a=b"}, "k=\"a=b\""},
      {{"k", "say \"hi\""}, "k=\"say \\\"hi\\\"\""},
      {{"k", "tab\there"}, "k=\"tab\\there\""},
      {{"k", "back\\slash"}, "k=back\\slash"},  // a backslash alone needs no quotes
      {{"k", "caf\xC3\xA9"}, "k=caf\xC3\xA9"},
      {{"k", "nb\xC2\xA0sp"}, "k=\"nb\\u00a0sp\""},
      {{"k", "bad\xFF"}, "k=\"bad\\xff\""},
      {{"k", "a:b/c.md"}, "k=a:b/c.md"},
      {{"k", std::string("x y")}, "k=\"x y\""},
      {{"k", int64_t{-7}}, "k=-7"},
      {{"k", uint64_t{18446744073709551615ull}}, "k=18446744073709551615"},
      {{"k", 0.5}, "k=0.5"},
      {{"k", 1e6}, "k=1e+06"},
      {{"k", false}, "k=false"},
      {{"took", milliseconds(62500)}, "took=1m2.5s"},
      {{"took", microseconds(87)}, "took=87\xC2\xB5s"},
      {{"err", qelt::Error::New("open x: no such file")}, "err=\"open x: no such file\""},
      {{"err", qelt::Error()}, "err=<nil>"},
      {{"my key", 1}, "\"my key\"=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kT, Level::Info, "m", {c.attr}), std::string("2006/01/02 15:04:05 INFO m ") + c.want);
  }
}

TEST_F(Log, SinkReceivesInfoAndAboveOnly) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  Debug("hidden", {{"k", 1}});
  Info("shown", {{"k", 1}});
  Warn("careful");
  Error("failed", {{"err", qelt::Error::New("boom")}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO shown k=1"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN careful"), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR failed err=boom"), std::string::npos);
  // The record carries the current time, so only its length is compared; the prefix has a fixed
  // width.
  EXPECT_EQ(lines[0].size(), std::string("2006/01/02 15:04:05 INFO shown k=1").size());
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);

  // Concurrent records arrive whole.
  lines.clear();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int j = 0; j < 50; ++j) Info("tick", {{"worker", i}, {"j", j}});
    });
  // Joining first lets the count be read without the mutex: 4 workers times 50 records is 200.
  for (auto& t : ts) t.join();
  EXPECT_EQ(lines.size(), 200u);
}

TEST_F(Log, DefaultsToStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  Info("to stderr", {{"k", "v"}});
  Debug("not this");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // read returns 0 only once no write end is open, so both fds[1] and its duplicate on descriptor
  // 2 had to go before this loop.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(got.size(), std::string("2006/01/02 15:04:05 INFO to stderr k=v\n").size()) << got;
  // The date, a space and the time take 10 + 1 + 8 = 19 characters; the rest does not depend on
  // the clock.
  EXPECT_EQ(got.substr(19), " INFO to stderr k=v\n");
}

}  // namespace
}  // namespace qelt::log
