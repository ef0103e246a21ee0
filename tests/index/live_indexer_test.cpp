// The live indexer on a real owned index: the seeding pass, incremental passes and their authority,
// queued ops, a failed seed, and the health refresh's schedule.
#include <gtest/gtest.h>

#include "index/drift.h"
#include "index/index_fixture.h"
#include "index/live_indexer.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/store.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;

class LiveIndexerTest : public testsupport::OwnedVault {
 protected:
  // The long-running claim a watcher holds, on a working folder made beforehand.
  Result<std::shared_ptr<OwnerLock>> Claim() override {
    v_.MakeQeltDir();
    return AcquireOwnerLock(v_.qelt(), "qelt watch", false);
  }
  void TearDown() override {
    SetHealthHooks({});
    OwnedVault::TearDown();
  }
  void Put(const std::string& rel, const std::string& text, time_t mtime = 1700000000) {
    v_.Write(rel, text);
    testsupport::SetMtime(v_.Path(rel), mtime);
  }
  Reconciliation Pass(LiveIndexer& li, bool authoritative) {
    auto r = li.Reconcile(authoritative);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Reconciliation{};
  }
};

TEST_F(LiveIndexerTest, SeedsOnceThenPassesIncrementally) {
  Put("a.md", "---\nid: a\n---\n[[b]]\n");
  Put("b.md", "---\nid: b\n---\nb\n");
  Put("bad.md", "---\nid: bad\n");
  LiveIndexer li(*store_, v_.root());
  auto first = Pass(li, true);
  EXPECT_TRUE(li.Seeded());
  EXPECT_EQ(first.Added, 2);
  EXPECT_EQ(first.Changed + first.Removed, 0);
  EXPECT_TRUE(first.Reindexed);
  EXPECT_EQ(first.Dropped, 1);
  ASSERT_NE(first.Graph, nullptr);

  // Unchanged vault: nothing written, non-authoritative or not.
  EXPECT_FALSE(Pass(li, false).Reindexed);
  EXPECT_FALSE(Pass(li, true).Reindexed);

  // An edit within the indexed second is seen by the next pass, authoritative or not.
  Put("b.md", "---\nid: b\n---\nb edited\n");
  auto tick = Pass(li, false);
  EXPECT_TRUE(tick.Reindexed);
  EXPECT_EQ(tick.Changed, 1);
  Put("b.md", "---\nid: b\n---\nb again\n");
  auto auth = Pass(li, true);
  EXPECT_TRUE(auth.Reindexed);
  EXPECT_EQ(auth.Changed, 1);

  Put("c.md", "---\nid: c\n---\nnew\n");
  auto added = Pass(li, false);
  EXPECT_EQ(added.Added, 1);
  EXPECT_EQ(added.Dropped, 1);
  auto d = DriftReport(*store_, v_.root());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Any());
}

TEST_F(LiveIndexerTest, FailedSeedIsTriedAgain) {
  const std::string root = v_.root() + "/notes";  // not there yet
  LiveIndexer li(*store_, root);
  EXPECT_FALSE(li.Reconcile(true));
  EXPECT_FALSE(li.Seeded());
  Put("notes/a.md", "# A\n");
  auto r = Pass(li, false);
  EXPECT_TRUE(li.Seeded());
  EXPECT_EQ(r.Added, 1);
}

// Started on an index a full pass wrote, the first pass finds nothing to write and builds no graph;
// a pass told which files changed looks at those (and the left-out files) alone.
TEST_F(LiveIndexerTest, StartsOnAnIndexInLineWithTheVaultAndFollowsTheChangedFiles) {
  Put("a.md", "---\nid: a\n---\n[[b]]\n");
  Put("b.md", "---\nid: b\n---\nb\n");
  Put("bad.md", "---\nid: bad\n");
  ASSERT_TRUE(ReindexFull(*store_, v_.root()));
  LiveIndexer li(*store_, v_.root());
  auto first = Pass(li, true);
  EXPECT_TRUE(first.Reindexed);
  EXPECT_EQ(first.Added, 2);
  EXPECT_EQ(first.Dropped, 1);
  EXPECT_EQ(first.Graph, nullptr);

  // Changes the pass is not told of stay unseen until a pass looks at everything.
  Put("b.md", "---\nid: b\n---\nb edited\n", 1700000100);
  Put("c.md", "---\nid: c\n---\nnew\n");
  const std::vector<std::string> changed = {"c.md"};
  auto r = li.Reconcile(false, &changed);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(r->Changed, 0);
  EXPECT_EQ(r->Dropped, 1);
  auto tick = Pass(li, false);
  EXPECT_EQ(tick.Changed, 1);
  auto d = DriftReport(*store_, v_.root());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Any());
}

TEST_F(LiveIndexerTest, EveryPassAppliesQueuedOps) {
  Put("a.md", "# A\n");
  LiveIndexer li(*store_, v_.root());
  Pass(li, true);
  Op op;
  op.Kind = std::string(opKindTelemetry);
  op.Counts = {{"fetches", 2}};
  auto name = EnqueueOp(*store_, op);
  ASSERT_TRUE(name);
  EXPECT_FALSE(Pass(li, false).Reindexed);  // nothing in the vault changed
  EXPECT_FALSE(OpQueued(*store_, *name));
}

TEST_F(LiveIndexerTest, HealthIsRefreshedAtMostEveryFiveMinutes) {
  Put("a.md", "# A\n");
  int health = 0, contradictions = 0;
  bool healthFails = false;
  SetHealthHooks(HealthHooks{
      .ComputeHealth = [&](Store&, std::string_view root, std::chrono::system_clock::time_point) -> Status {
        EXPECT_EQ(root, v_.root());
        health++;
        if (healthFails) return Fail("health broke");
        return Ok();
      },
      .ComputeContradictions = [&](Store&, std::chrono::system_clock::time_point) -> Status {
        contradictions++;
        return Ok();
      },
  });
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  LiveIndexer li(*store_, v_.root());
  li.SetClock([&] { return now; });
  Pass(li, true);  // the seeding pass refreshes
  EXPECT_EQ(health, 1);
  EXPECT_EQ(contradictions, 1);
  now += 299s;
  Pass(li, false);
  EXPECT_EQ(health, 1);
  now += 1s;
  Pass(li, false);
  EXPECT_EQ(health, 2);
  EXPECT_EQ(contradictions, 2);
  // A failed refresh skips the contradictions and waits for the next interval too.
  healthFails = true;
  now += 300s;
  Pass(li, false);
  EXPECT_EQ(health, 3);
  EXPECT_EQ(contradictions, 2);
  now += 10s;
  Pass(li, false);
  EXPECT_EQ(health, 3);
}

}  // namespace
}  // namespace qelt::index
