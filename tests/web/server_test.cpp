// The server's own machinery: the drain, the retriever cache, index writes routed to an owner, and
// ServeContext over a real socket.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <latch>
#include <sstream>

#include "index/ops.h"
#include "index/owner_wait.h"
#include "support/eventually.h"
#include "support/files.h"
#include "web/drain.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;

// Tests the server beneath its routes: draining requests at shutdown, caching the retriever,
// handing index writes to an owner, and a full ServeContext run on a real socket. Timing is
// controlled with latches, promises and replaced build functions, so that a request or a build is
// known to be under way when the next step happens. The ServerCore tests each get a freshly
// indexed vault with a reader server, and set its owner wait or retriever builder before the call
// they examine.
TEST(Drain, RefusesNewRequestsAndWaitsForThoseInside) {
  auto drain = std::make_shared<web::requestDrain>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch inside(1);
  // Reports that it is inside, then blocks until release is set, so the test decides how long the
  // request stays in flight.
  auto h = drain->wrap([&](web::Request&, web::Response& w) {
    inside.count_down();
    released.wait();
    w.WriteHeader(200);
  });
  auto first = std::async(std::launch::async, [&] {
    web::Request r;
    web::Response w;
    h(r, w);
    return w.status;
  });
  // Without this wait, stop could come before the first request enters, and that request would be
  // refused as well.
  inside.wait();
  drain->stop();
  web::Request r;
  web::Response w;
  // Runs on the test thread while release is still unset, so if the drain let it through, the test
  // would hang here.
  h(r, w);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "server shutting down\n");
  // waitIdle takes a deadline, not a duration. This one must pass, since the first request is
  // still blocked.
  EXPECT_FALSE(drain->waitIdle(std::chrono::steady_clock::now() + 50ms));
  release.set_value();
  EXPECT_TRUE(drain->waitIdle(std::chrono::steady_clock::now() + 5s));
  // A request admitted before stop finishes with its own status, not 503.
  EXPECT_EQ(first.get(), 200);
}

class ServerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    ASSERT_TRUE(srv_);
  }
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
};

TEST_F(ServerCore, OneBuildPerGraphAndStaleBuildsAreNeverCached) {
  // Atomic because the builder may run on either of the async threads below.
  std::atomic<int> builds{0};
  srv_->setBuildRetriever([&](const Context& ctx, index::Store* st, index::GraphPtr g) {
    builds++;
    return retrieve::Retriever::NewContext(ctx, st, g);
  });
  auto first = srv_->retrieverContext(Context::Background());
  ASSERT_TRUE(first);
  // Publishing the very same graph still drops the cached retriever, which the pointer comparison
  // with first confirms below.
  srv_->publishGraph(srv_->currentGraph());
  builds = 0;
  auto a = std::async(std::launch::async, [&] { return srv_->retrieverContext(Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return srv_->retrieverContext(Context::Background()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Two concurrent callers share one build and receive the same retriever.
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_NE(ra->get(), first->get());

  // A publish while a build runs: that build is thrown away and the next graph built.
  auto g2 = index::LoadGraph(srv_->store());
  ASSERT_TRUE(g2);
  std::vector<index::GraphPtr> builtFor;
  srv_->setBuildRetriever([&](const Context& ctx, index::Store* st, index::GraphPtr g) {
    builtFor.push_back(g);
    // Publishes from inside the first build only, which makes that build stale before it returns.
    // Publishing from each build would leave every one of them stale.
    if (builtFor.size() == 1) srv_->publishGraph(*g2);
    return retrieve::Retriever::NewContext(ctx, st, g);
  });
  // Empties the cache; otherwise the next call would return the stored retriever and never reach
  // the new builder.
  srv_->invalidateRetriever();
  auto r = srv_->retrieverContext(Context::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(builtFor.size(), 2u);
  EXPECT_EQ(builtFor[1], *g2);
  auto again = srv_->retrieverContext(Context::Background());
  EXPECT_EQ(again->get(), r->get());
  // The count stays at two, so the second result was cached.
  EXPECT_EQ(builtFor.size(), 2u);

  // A failed build is not cached; a build with no retriever and no error is an error.
  srv_->setBuildRetriever([](const Context&, index::Store*, index::GraphPtr) -> Result<web::RetrieverPtr> {
    // A success that holds an empty pointer, which the server must turn into an error rather than
    // hand out.
    return web::RetrieverPtr();
  });
  srv_->invalidateRetriever();
  auto nil = srv_->retrieverContext(Context::Background());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "retriever build returned nil");
}

TEST_F(ServerCore, ReaderBesideAnOwnerThatDoesNotIndexLeavesTheOpQueued) {
  auto idle = HoldIdleOwner(v_);
  // The owner never takes the op, so the call lasts until this wait runs out; a short one keeps
  // the test quick.
  srv_->setOwnerWait(150ms);
  bool directRan = false;
  index::Op op;
  op.Kind = std::string(index::opKindDeletePending);
  op.ID = "candidate-1";
  auto r = srv_->resolveIndexWrites(
      Context::Background(),
      [&] {
        directRan = true;
        return Ok();
      },
      {op});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);  // ownerDown
  // The direct function is not a fallback for a reader: the write stays in the ops folder as one
  // file.
  EXPECT_FALSE(directRan);
  auto files = index::opFiles(v_.qelt() + "/ops");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1u);
}

TEST_F(ServerCore, ReaderWithoutOwnerAppliesTheOpAsABriefOwner) {
  // Far longer than a test may take: with no owner present the call must not wait at all, or the
  // test would appear to hang.
  srv_->setOwnerWait(1h);
  bool directRan = false;
  index::Op op;
  op.Kind = std::string(index::opKindTelemetry);
  op.Counts = {{"queries", 2}};
  auto r = srv_->resolveIndexWrites(
      Context::Background(),
      [&] {
        directRan = true;
        return Ok();
      },
      {op});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);  // applied
  EXPECT_FALSE(directRan);
  EXPECT_EQ(index::opFiles(v_.qelt() + "/ops")->size(), 0u);
  // The ownership taken to apply the op has been given up again.
  EXPECT_FALSE(index::OwnerStatus(v_.qelt()).second);
}

TEST_F(ServerCore, ServeContextStopsCleanlyAndRefusesNothingBeforeItsEnd) {
  // Closes the fixture's server first, because ServeContext opens the same vault itself.
  srv_.reset();
  // An already-ended context: no error, nothing opened.
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  TempVault empty;
  std::ostringstream quiet;
  EXPECT_TRUE(web::ServeContext(done, empty.root(), "127.0.0.1:0", "", "", false, {}, {.out = &quiet}));
  EXPECT_EQ(quiet.str(), "");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<std::string> bound;
  std::ostringstream out;
  auto served = std::async(std::launch::async, [&, ctx = ctx] {
    return web::ServeContext(ctx, v_.root(), "127.0.0.1:0", "s3cret", "", false, {},
                             {.out = &out, .onServing = [&](const std::string& a) { bound.set_value(a); }});
  });
  // Blocks until onServing reports the address. Port 0 lets the system choose a free port, so the
  // real one is known only now.
  const std::string addr = bound.get_future().get();
  EXPECT_NE(addr, "127.0.0.1:0");
  httplib::Client c("http://" + addr);
  // Leaves the connection open between requests, so that the stop below has an idle client to deal
  // with.
  c.set_keep_alive(true);
  auto res = c.Get("/api/status", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  // The path as sent, dots and all: answered with a redirect, never with the guarded route.
  for (std::string target : {"/assets/../api/status", "/assets//etc/passwd", "/assets/%2e%2e/api/status"}) {
    auto sneaky = c.Get(target);
    ASSERT_TRUE(sneaky) << target;
    EXPECT_EQ(sneaky->status, 301) << target;
    EXPECT_EQ(sneaky->body.find("counts"), std::string::npos) << target;
  }
  auto head = c.Head("/graph.json", {{"Authorization", "Bearer s3cret"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // The kept-alive connection stays idle while the server stops.
  const auto start = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  Status st = served.get();
  EXPECT_TRUE(st) << st.error().Message();
  // The stream is read only after served has finished, when the serving thread can no longer write
  // to it.
  EXPECT_NE(out.str().find("auth: token required (Authorization: Bearer ...)\n"), std::string::npos);
  EXPECT_NE(out.str().find("serving at http://" + addr + "/  (Ctrl-C to stop)\n"), std::string::npos);
}

}  // namespace
}  // namespace qelt::webtest
