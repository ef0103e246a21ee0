// The hub's event stream against the stand-in hub: nudges, reconnects after the pauses, and
// cancellation that ends the stream at once.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "qeltclient/events.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/hub_stand_in.h"
#include "support/temp_vault.h"

namespace qelt::qeltclient {
namespace {

using testsupport::Eventually;
using testsupport::StandInHub;
using testsupport::TempVault;
using namespace std::chrono_literals;

TEST(EventLines, OnlyLinesBeginningWithDataNudge) {
  struct Case {
    std::string bytes;
    int want;
  };
  const Case cases[] = {
      {"data:\n", 1},        {"data: {}\n", 1},  {"data:x\n", 1},   {"data:\r\n", 1},
      {"DATA:\n", 0},        {" data:\n", 0},    {"event: x\n", 0}, {": comment\n\n", 0},
      {"id: 7\ndata\n", 0},  {"data:", 0},  // not a line until its line feed
      {"da", 0},
  };
  for (const auto& c : cases) {
    eventLineReader r;
    int n = 0;
    EXPECT_TRUE(r.Feed(c.bytes, [&] { ++n; }));
    EXPECT_EQ(n, c.want) << c.bytes;
  }
  // Lines split across reads, and a burst of them.
  eventLineReader r;
  int n = 0;
  auto count = [&] { ++n; };
  EXPECT_TRUE(r.Feed("da", count));
  EXPECT_TRUE(r.Feed("ta: 1\ndata: 2\nevent: x\ndata:", count));
  EXPECT_TRUE(r.Feed("\n", count));
  EXPECT_EQ(n, 3);
  // A line of 64 KiB (its line feed included) passes; one byte more ends the stream.
  EXPECT_TRUE(r.Feed(std::string(maxEventLine - 1, 'x') + "\n", count));
  EXPECT_FALSE(r.Feed(std::string(maxEventLine, 'x'), count));
}

// Runs StreamEvents on a thread of its own until the test cancels it.
class Stream {
 public:
  Stream(const std::string& vault, StreamOptions opts) : nudge_(std::make_shared<watch::Trigger>()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [ctx, vault, opts, n = nudge_] { return StreamEvents(ctx, vault, n, opts); });
  }
  ~Stream() { Cancel(); }
  watch::Trigger& nudge() { return *nudge_; }
  // Cancels and waits (bounded) for StreamEvents to return; true when it returned nil in time.
  bool Cancel() {
    if (!done_.valid()) return true;
    cancel_();
    if (done_.wait_for(testsupport::DefaultWait()) != std::future_status::ready) return false;
    return static_cast<bool>(done_.get());
  }

 private:
  std::shared_ptr<watch::Trigger> nudge_;
  CancelFunc cancel_;
  std::future<Status> done_;
};

class Logs {
 public:
  Logs() {
    SetLogf([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Logs() { SetLogf(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void Join(const TempVault& v, const std::string& url, const std::string& token) {
  ASSERT_TRUE(writeCredentials(v.root(), {url, token, "vault-1"}));
}

TEST(StreamEvents, NudgesAndCancelsAnOpenStream) {
  StandInHub hub;
  hub.AddToken("tok", "bob");
  TempVault v;
  Join(v, hub.URL() + "/", "tok");
  Stream s(v.root(), {});
  ASSERT_TRUE(Eventually([&] { return hub.OpenEventStreams() == 1; }));
  auto reqs = hub.RequestsTo("/v1/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/events");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_FALSE(reqs[0].Header("X-Qelt-Proto"));

  // A teammate's commit is announced; a burst leaves one pending nudge.
  hub.TeammateEdit("notes/a.md", "x");
  EXPECT_TRUE(Eventually([&] { return s.nudge().Take(); }));
  hub.SendEventLines("data: 1\ndata: 2\ndata: 3\n\n");
  EXPECT_TRUE(Eventually([&] { return s.nudge().Take(); }));
  EXPECT_FALSE(s.nudge().Take());

  EXPECT_TRUE(s.Cancel());  // at once, without an error, while the stream is open
}

TEST(StreamEvents, RejectedStreamLogsAndWaitsTheLongPause) {
  StandInHub hub;
  TempVault v;
  Join(v, hub.URL(), "revoked");
  Logs logs;
  Stream s(v.root(), {});
  ASSERT_TRUE(Eventually([&] { return !logs.Lines().empty(); }));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "qelt: hub rejected the event stream (status 401); token may be revoked, retrying in 30s"});
  EXPECT_TRUE(s.Cancel());  // during the 30 s pause
  EXPECT_EQ(hub.RequestsTo("/v1/events").size(), 1u);
}

TEST(StreamEvents, ReconnectsAfterEachPause) {
  StandInHub hub;
  TempVault v;
  Join(v, hub.URL(), "tok");  // not known to the hub yet: 401
  Logs logs;
  Stream s(v.root(), {.RetryPause = 20ms, .RejectedPause = 50ms});
  ASSERT_TRUE(Eventually([&] { return hub.RequestsTo("/v1/events").size() >= 2; }));
  EXPECT_EQ(logs.Lines().at(0),
            "qelt: hub rejected the event stream (status 401); token may be revoked, retrying in 50ms");
  hub.ForceStatus(403, "forbidden\n", "/v1/events");
  ASSERT_TRUE(Eventually([&] {
    auto l = logs.Lines();
    return !l.empty() && l.back().find("(status 403)") != std::string::npos;
  }));

  // Once accepted, a stream the hub ends, or a line over 64 KiB, is reopened without a word.
  hub.ClearForcedStatus();
  hub.AddToken("tok", "bob");
  ASSERT_TRUE(Eventually([&] { return hub.OpenEventStreams() == 1; }));
  size_t logged = logs.Lines().size();
  size_t before = hub.RequestsTo("/v1/events").size();
  hub.CloseEventStreams();
  ASSERT_TRUE(Eventually([&] { return hub.RequestsTo("/v1/events").size() == before + 1 && hub.OpenEventStreams() == 1; }));
  hub.SendEventLines(std::string(70000, 'x') + "\n");
  EXPECT_TRUE(Eventually([&] { return hub.RequestsTo("/v1/events").size() == before + 2; }));
  EXPECT_TRUE(s.Cancel());
  EXPECT_EQ(logs.Lines().size(), logged);
}

TEST(StreamEvents, RefusedConnectionRetriesSilently) {
  int port = testsupport::FreePort();
  TempVault v;
  Join(v, "http://127.0.0.1:" + std::to_string(port), "tok");
  Logs logs;
  Stream s(v.root(), {.RetryPause = 20ms});
  // The hub comes up later on that port: the stream finds it.
  StandInHub hub(port);
  hub.AddToken("tok", "bob");
  EXPECT_TRUE(Eventually([&] { return hub.OpenEventStreams() == 1; }));
  EXPECT_TRUE(s.Cancel());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(StreamEvents, NotJoined) {
  TempVault v;
  auto st = StreamEvents(Context::Background(), v.root(), std::make_shared<watch::Trigger>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>");
}

}  // namespace
}  // namespace qelt::qeltclient
