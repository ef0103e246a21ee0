// The server's index ownership and snapshots, in process: election, follower refreshes, write-back
// publication, recovery through short-lived claims, the operation-queue poller and the throttle.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "mcp/server.h"
#include "support/eventually.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using mcp::Server;
using testsupport::Eventually;

std::unique_ptr<Server> newServer(const TempVault& v, std::ostream* diag = nullptr) {
  auto s = Server::NewOwningServer(v.root(), "qelt mcp", diag);
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

bool hasNote(const Server& s, const std::string& id) {
  auto snap = s.snapshot();
  return snap.graph && snap.graph->Node("note:" + id) != nullptr;
}

nlohmann::json search(Server& s, const std::string& query) {
  mcp::Request req{"2.0", "1", "tools/call",
                   R"({"name":"qelt_search","arguments":{"query":")" + query + R"("}})"};
  mcp::Reply r = s.dispatch(mcp::CallContext{}, req);
  EXPECT_FALSE(r.error) << r.error->Message;
  if (r.error) return {};
  return nlohmann::json::parse(nlohmann::json::parse(r.result)["content"][0]["text"].get<std::string>());
}

const char* kNewNote = "---\nid: {}\ntitle: Zeppelin mooring notes\n---\nHow the zeppelin is moored.\n";

std::string newNote(const std::string& id) {
  std::string s = kNewNote;
  s.replace(s.find("{}"), 2, id);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed(vault);
    index::setDefaultOwnerWaitLimit(400ms);
  }
  void TearDown() override { index::setDefaultOwnerWaitLimit(0ns); }
  TempVault vault;
};

TEST_F(ServerTest, FirstServerOwnsSecondFollowsAndBothAnswer) {
  auto owner = newServer(vault);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->OwnsIndex());
  ASSERT_TRUE(owner->awaitReady(Context::Background()));
  EXPECT_TRUE(hasNote(*owner, "use-sqlite"));

  auto follower = newServer(vault);
  ASSERT_TRUE(follower);
  EXPECT_FALSE(follower->OwnsIndex());
  ASSERT_TRUE(follower->awaitReady(Context::Background()));
  EXPECT_FALSE(search(*follower, "sqlite")["cards"].empty());

  // Closing the owner releases its claim; closing the follower leaves no claim behind either.
  EXPECT_TRUE(owner->Close());
  EXPECT_FALSE(index::OwnerStatus(vault.qelt()).second);
  EXPECT_TRUE(follower->Close());
}

TEST_F(ServerTest, FollowerRefreshCountsWhatTheOwnerChanged) {
  auto owner = newServer(vault);
  ASSERT_TRUE(owner && owner->awaitReady(Context::Background()));
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && follower->awaitReady(Context::Background()));

  auto same = follower->reconcileOnce(false);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->Reindexed);  // nothing changed: still a fresh retriever, no counts

  vault.Write("notes/zeppelin.md", newNote("zeppelin"));
  vault.Write("notes/deploy.md", "---\nid: deploy\ntitle: Deploy steps\n---\nDeploys run weekly now.\n");
  ASSERT_TRUE(owner->reconcileOnce(true));
  EXPECT_TRUE(hasNote(*owner, "zeppelin"));
  EXPECT_FALSE(hasNote(*follower, "zeppelin"));  // a follower's graph is a snapshot

  auto changed = follower->reconcileOnce(false);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(changed->Reindexed);
  EXPECT_EQ(changed->Added, 1);
  EXPECT_EQ(changed->Changed, 1);
  EXPECT_EQ(changed->Removed, 0);
  EXPECT_TRUE(hasNote(*follower, "zeppelin"));
}

TEST_F(ServerTest, WriteBackIsQueryableOnAnOwnerAndWaitedForOnAFollower) {
  auto owner = newServer(vault);
  ASSERT_TRUE(owner && owner->awaitReady(Context::Background()));
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && follower->awaitReady(Context::Background()));

  // The owner indexes its own write-back at once.
  vault.Write("notes/zeppelin.md", newNote("zeppelin"));
  ASSERT_TRUE(owner->publishWriteBack(Context::Background(), "zeppelin", vault.root() + "/notes/zeppelin.md"));
  EXPECT_FALSE(search(*owner, "zeppelin")["cards"].empty());

  // A follower beside a live owner that does not index: the bounded wait runs out.
  vault.Write("notes/airship.md", newNote("airship"));
  auto st = follower->publishWriteBack(Context::Background(), "airship", vault.root() + "/notes/airship.md");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), index::ErrOwnerNotIndexing)) << st.error().Message();

  // When the owner indexes meanwhile, the follower's snapshot holds the note as written.
  index::setDefaultOwnerWaitLimit(10s);
  vault.Write("notes/blimp.md", newNote("blimp"));
  std::thread indexer([&] {
    std::this_thread::sleep_for(100ms);
    (void)owner->reconcileOnce(true);
  });
  auto waited = follower->publishWriteBack(Context::Background(), "blimp", vault.root() + "/notes/blimp.md");
  indexer.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE(hasNote(*follower, "blimp"));
}

TEST_F(ServerTest, FollowerWithoutALiveOwnerRecoversThroughShortClaims) {
  auto owner = newServer(vault);
  ASSERT_TRUE(owner && owner->awaitReady(Context::Background()));
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && follower->awaitReady(Context::Background()));
  ASSERT_TRUE(owner->Close());

  // An op file queued while nobody owns the index is applied by the follower's poller, which
  // reconciles the vault in the same short-lived claim.
  vault.Write("notes/zeppelin.md", newNote("zeppelin"));
  index::Op op;
  op.Kind = "telemetry";
  op.Counts = {{"queries", 3}};
  auto queued = index::EnqueueOpIn(vault.qelt(), op);
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_TRUE(Eventually([&] { return hasNote(*follower, "zeppelin"); }));
  EXPECT_TRUE(Eventually(
      [&] {
        auto files = index::opFiles(index::OpsDir(vault.qelt()));
        return files && files->empty();
      },
      5s));
  EXPECT_FALSE(follower->OwnsIndex());  // the claim was short-lived
  EXPECT_FALSE(index::OwnerStatus(vault.qelt()).second);

  // A temporary file in the queue starts no pass.
  vault.Write(".qelt/ops/.op-tmp", "{}");
  vault.Write("notes/airship.md", newNote("airship"));
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(hasNote(*follower, "airship"));

  // A reindex request recovers too.
  auto pass = follower->reindexPass(Context::Background());
  ASSERT_FALSE(pass.err) << pass.err.Message();
  EXPECT_TRUE(hasNote(*follower, "airship"));
}

TEST_F(ServerTest, PreemptedOwnerCarriesOnAsAFollower) {
  auto server = newServer(vault);
  ASSERT_TRUE(server && server->awaitReady(Context::Background()));
  ASSERT_TRUE(server->OwnsIndex());

  // A long-running owner takes the claim over.
  auto watcher = index::AcquireOwnerLock(vault.qelt(), "qelt watch", /*preemptible=*/false);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  EXPECT_FALSE(server->OwnsIndex());
  auto pass = server->reconcileOnce(false);  // the follower path: the live owner indexes
  ASSERT_TRUE(pass) << pass.error().Message();

  // Once it is gone, a pass recovers the index but the server does not become a lasting owner.
  ASSERT_TRUE((*watcher)->Release());
  vault.Write("notes/zeppelin.md", newNote("zeppelin"));
  auto recovered = server->reconcileOnce(false);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_TRUE(hasNote(*server, "zeppelin"));
  EXPECT_FALSE(server->OwnsIndex());
  EXPECT_TRUE(server->Close());
}

TEST_F(ServerTest, RemoteReindexRequestsAreThrottled) {
  auto server = newServer(vault);
  ASSERT_TRUE(server && server->awaitReady(Context::Background()));
  bool throttled = true;
  auto first = server->reconcileThrottled(Context::Background(), /*remote=*/true, throttled);
  ASSERT_FALSE(first.err);
  EXPECT_FALSE(throttled);
  vault.Write("notes/zeppelin.md", newNote("zeppelin"));
  auto second = server->reconcileThrottled(Context::Background(), true, throttled);
  EXPECT_TRUE(throttled);
  EXPECT_EQ(second.rec.Added, first.rec.Added);
  EXPECT_FALSE(hasNote(*server, "zeppelin"));
  auto local = server->reconcileThrottled(Context::Background(), false, throttled);
  EXPECT_FALSE(throttled);
  ASSERT_FALSE(local.err);
  EXPECT_EQ(local.rec.Added, 1);
  EXPECT_TRUE(hasNote(*server, "zeppelin"));
}

}  // namespace
}  // namespace qelt::agenttest
