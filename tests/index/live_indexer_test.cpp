// The live indexer on a real owned index: the seeding pass, incremental passes and their authority,
// queued ops, a failed seed, and the health refresh's schedule.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>

#include "index/drift.h"
#include "index/index_fixture.h"
#include "index/live_indexer.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/store.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;
using testing::TempVault;
using testing::WriteAll;

void SetMtime(const std::string& p, time_t sec) {
  struct timeval tv[2];
  tv[0] = {sec, 0};
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

class LiveIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v_.MakeQeltDir();
    auto lock = AcquireOwnerLock(v_.qelt(), "qelt watch", false);
    ASSERT_TRUE(lock) << lock.error().Message();
    lock_ = *lock;
    auto s = OpenOwned(v_.root(), lock_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    SetHealthHooks({});
    if (store_) (void)store_->Close();
    if (lock_) (void)lock_->Release();
  }
  void Put(const std::string& rel, const std::string& text, time_t mtime = 1700000000) {
    const std::string p = v_.root() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteAll(p, text);
    SetMtime(p, mtime);
  }
  Reconciliation Pass(LiveIndexer& li, bool authoritative) {
    auto r = li.Reconcile(authoritative);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Reconciliation{};
  }

  TempVault v_;
  std::shared_ptr<OwnerLock> lock_;
  std::unique_ptr<Store> store_;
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

  // An edit within the indexed second is seen only by an authoritative pass.
  Put("b.md", "---\nid: b\n---\nb edited\n");
  EXPECT_FALSE(Pass(li, false).Reindexed);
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
