// The server's index ownership and snapshots, in process: election, follower refreshes, write-back
// publication, recovery through short-lived claims, the operation-queue poller and the throttle.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "index/drift.h"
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

// Whether a search finds a card of the note id.
bool found(Server& s, const std::string& query, const std::string& id) {
  const nlohmann::json result = search(s, query);
  for (const auto& c : result["cards"]) {
    if (c.value("NoteID", "") == id) return true;
  }
  return false;
}

// A file's modification time, and setting it to the nanosecond.
struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}
void setMtime(const std::string& path, struct timespec t) {
  struct timespec ts[2] = {t, t};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Edits on disk that keep what a modification-time shortcut looks at, each with a word that only
// the edited text holds and the note that must hold it afterwards.
struct QuietEdit {
  const char* what;
  std::function<void(const TempVault&)> edit;
  std::string word, id;
};
std::vector<QuietEdit> quietEdits() {
  return {
      {"same size, modification time put back to the nanosecond (rsync -t, tar)",
       [](const TempVault& v) {
         const std::string p = v.root() + "/notes/deploy.md";
         const auto t = mtimeOf(p);
         v.Write("notes/deploy.md", "---\nid: deploy\ntitle: Deploy steps\n---\nDeploys run monthly; the index is rebuilt after "
                                    "[[use-sqlite]] changes.\n");
         setMtime(p, t);
       },
       "monthly", "deploy"},
      {"saved a second time within the same second",
       [](const TempVault& v) {
         const std::string p = v.root() + "/notes/caching.md";
         auto t = mtimeOf(p);
         v.Write("notes/caching.md", "---\nid: caching\ntitle: Caching layer\n---\nThe quokka cache. See [[use-sqlite]].\n");
         t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
         setMtime(p, t);
       },
       "quokka", "caching"},
      {"renamed over another note of the same modification time",
       [](const TempVault& v) {
         v.Write("notes/walrus.md", "---\nid: walrus\ntitle: Walrus\n---\nThe walrus note, moved over deploy.\n");
         setMtime(v.root() + "/notes/walrus.md", mtimeOf(v.root() + "/notes/deploy.md"));
       },
       "walrus", "walrus"},
  };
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
  follower->FollowOwnerCommits(false);  // the counts are this pass's to tell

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

// Every pass of an owner sees an edit that keeps the file's modification time or its second; an
// edit it would skip on the time alone stayed out of the index for good.
TEST_F(ServerTest, OwnerPassesSeeEditsThatKeepTheModificationTime) {
  auto server = newServer(vault);
  ASSERT_TRUE(server && server->awaitReady(Context::Background()));
  for (const QuietEdit& e : quietEdits()) {
    SCOPED_TRACE(e.what);
    if (e.id == "walrus") {
      // Indexed first, then moved over another indexed note.
      e.edit(vault);
      ASSERT_TRUE(server->reconcileOnce(false));
      std::filesystem::rename(vault.root() + "/notes/walrus.md", vault.root() + "/notes/deploy.md");
    } else {
      e.edit(vault);
    }
    auto r = server->reconcileOnce(false);  // the watcher's tick
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(found(*server, e.word, e.id));
    auto d = index::DriftReport(server->store(), vault.root());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Any());
  }
}

// With the watcher, a note saved again in the same second as its indexed save is indexed again.
TEST_F(ServerTest, WatchingOwnerIndexesASecondSaveOfTheSameSecond) {
  auto server = newServer(vault);
  ASSERT_TRUE(server && server->awaitReady(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread watcher([&, ctx = ctx] { (void)server->Watch(ctx, 20ms, 0ns, 1h, nullptr); });
  const std::string p = vault.root() + "/notes/zeppelin.md";
  vault.Write("notes/zeppelin.md", "---\nid: zeppelin\ntitle: Zeppelin\n---\nFirst save: gondola.\n");
  EXPECT_TRUE(Eventually([&] { return found(*server, "gondola", "zeppelin"); }));
  const auto t = mtimeOf(p);
  vault.Write("notes/zeppelin.md", "---\nid: zeppelin\ntitle: Zeppelin\n---\nSecond save: rudder.\n");
  setMtime(p, t);
  EXPECT_TRUE(Eventually([&] { return found(*server, "rudder", "zeppelin"); }));
  cancel();
  watcher.join();
}

// A follower's graph follows the owner's commits, not only its full-text view: a new note and the
// links to it show up without any pass of the follower's own.
TEST_F(ServerTest, FollowerGraphFollowsTheOwnersCommits) {
  auto owner = newServer(vault);
  ASSERT_TRUE(owner && owner->awaitReady(Context::Background()));
  auto follower = newServer(vault);
  ASSERT_TRUE(follower && follower->awaitReady(Context::Background()));
  vault.Write("notes/zeppelin.md", "---\nid: zeppelin\ntitle: Zeppelin\n---\nMoored beside [[deploy]].\n");
  vault.Write("notes/caching.md", "---\nid: caching\ntitle: Caching layer\n---\nSee [[use-sqlite]] and [[zeppelin]].\n");
  ASSERT_TRUE(owner->reconcileOnce(false));
  auto neighbors = [&](const std::string& id) {
    mcp::Request req{"2.0", "1", "tools/call",
                     R"({"name":"qelt_neighbors","arguments":{"id":")" + id + R"("}})"};
    mcp::Reply r = follower->dispatch(mcp::CallContext{}, req);
    return r.error ? std::string() : r.result;
  };
  EXPECT_TRUE(Eventually([&] { return neighbors("zeppelin").find("deploy") != std::string::npos; }));
  EXPECT_NE(neighbors("caching").find("zeppelin"), std::string::npos);
  EXPECT_NE(neighbors("deploy").find("zeppelin"), std::string::npos);  // the new backlink
}

// An owner without the watcher takes in what was edited on disk when it indexes a write-back, also
// edits that keep the modification time.
TEST_F(ServerTest, OwnerWriteBackTakesInEditsOnDisk) {
  auto server = newServer(vault);
  ASSERT_TRUE(server && server->awaitReady(Context::Background()));
  int n = 0;
  for (const QuietEdit& e : quietEdits()) {
    SCOPED_TRACE(e.what);
    if (e.id == "walrus") {
      e.edit(vault);
      ASSERT_TRUE(server->reconcileOnce(false));
      std::filesystem::rename(vault.root() + "/notes/walrus.md", vault.root() + "/notes/deploy.md");
    } else {
      e.edit(vault);
    }
    const std::string id = "written-" + std::to_string(n++);
    vault.Write("notes/" + id + ".md", newNote(id));
    ASSERT_TRUE(server->publishWriteBack(Context::Background(), id, vault.root() + "/notes/" + id + ".md"));
    EXPECT_TRUE(hasNote(*server, id));
    EXPECT_TRUE(found(*server, e.word, e.id));
    auto d = index::DriftReport(server->store(), vault.root());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Any());
  }
}

}  // namespace
}  // namespace qelt::agenttest
