/*
 * Checks how queued op files are drained into the index database. A test writes JSON ops into the
 * vault's queue, runs a drain and then compares what it left behind: the applied count, stored
 * rows, log lines or files still queued. SQL triggers that abort an insert stand for a database
 * failure, so a well-formed op can be made to fail. The tests keep two outcomes apart: an op that
 * makes no sense is dropped and the drain goes on, while an op that cannot be stored stops it.
 */
#include "index/drain.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "index/ops.h"
#include "index/pending.h"
#include "index/usage.h"
#include "ops_support.h"

namespace qelt::index {
namespace {

using testing::LogCapture;

class DrainTest : public testing::OwnedVault {
 protected:
  // Zero padding makes the names sort as text in the order of n, so Name(2) comes before Name(10).
  // The last digit repeats every ten, but the padded number keeps the names distinct.
  static std::string Name(int n) { return fmt::format("{:020d}-0000000{}.json", n, n % 10); }
};

TEST_F(DrainTest, AppliesKnownKindsAndDropsTheRestWithWarnings) {
  // These rows exist beforehand so that the drain has to add to them: 5 queries plus 3 make 8. w1
  // was authored at 1000, so a gap of 600 puts its reuse at 1600.
  Exec("INSERT INTO metrics(key,value) VALUES('queries',5);"
       "INSERT INTO note_reuse(note_id,authored_at,source) VALUES('w1',1000,'agent');");
  WriteOp(Name(1), R"({"kind":"telemetry","at":1,"counts":{"queries":3,"fetch:w1":1},)"
                   R"("reuse":[{"note_id":"w1","gap_sec":600,"at":1600}]})");
  WriteOp(Name(2), R"({"kind":"add_pending","at":2,"pending":{"id":"","type":" Gotcha ","title":"Cold Cache",)"
                   R"("do":"warm the cache first","dont":"build fails on cold cache","why":"","confidence":"high",)"
                   R"("source":"t.jsonl","created_at":0}})");
  WriteOp(Name(3), R"({"kind":"Telemetry","at":3,"counts":{"queries":100}})");  // kinds are exact
  WriteOp(Name(4), "this is not an op");

  LogCapture logs;
  // Starts at -1 so that a drain which never sets the count is noticed.
  int applied = -1;
  auto st = DrainOps(S(), applied);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(applied, 2);
  EXPECT_TRUE(testing::OpsEntries(v_).empty());

  EXPECT_EQ(logs.Matching({"WARN", "qelt: dropping an op of unknown kind", "file=" + Name(3), "kind=Telemetry"}).size(),
            1u);
  EXPECT_EQ(logs.Matching({"WARN", "qelt: dropping a malformed op file", "file=" + Name(4), "err="}).size(), 1u);
  EXPECT_EQ(logs.Lines().size(), 2u);

  EXPECT_EQ(StoredInt("SELECT value FROM metrics WHERE key='queries'"), 8);
  EXPECT_EQ(StoredInt("SELECT value FROM metrics WHERE key='fetch:w1'"), 1);
  EXPECT_EQ(StoredInt("SELECT reuse_count FROM note_reuse WHERE note_id='w1'"), 1);
  EXPECT_EQ(StoredInt("SELECT first_reuse FROM note_reuse WHERE note_id='w1'"), 1600);

  // The op came with an empty id. A fixed one can be expected here only if it is made without the
  // clock or chance.
  auto p = GetPending(S(), "pending-44fdd6bae453e64f");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Type, " Gotcha ") << "stored as given";
  EXPECT_EQ(p->Dont, "build fails on cold cache");
  EXPECT_GT(p->CreatedAt, 1600000000);

  // Nothing is left to apply.
  ASSERT_TRUE(DrainOps(S(), applied));
  EXPECT_EQ(applied, 0);
}

TEST_F(DrainTest, CountsOnlyWhatWasApplied) {
  // No queue folder at all.
  int applied = -1;
  ASSERT_TRUE(DrainOps(S(), applied));
  EXPECT_EQ(applied, 0);

  LogCapture logs;
  WriteOp(Name(1), R"({"kind":"telemetry","at":1})");  // nothing to write, still counted
  WriteOp(Name(2), R"({"kind":"add_pending","at":2})");
  WriteOp(Name(3), R"({"kind":"record_writeback","at":3,"note_id":"n1","source":"agent"})");
  WriteOp(Name(4), R"({"kind":"record_writeback","at":4,"note_id":"n1","source":"web"})");  // replay: no change
  WriteOp(Name(5), R"({"kind":"delete_pending","at":5,"id":"pending-absent"})");
  ASSERT_TRUE(DrainOps(S(), applied));
  // Four of the five files count, including the delete of an absent id and the replay that changed
  // nothing. Only the op without a payload is left out.
  EXPECT_EQ(applied, 4);
  EXPECT_EQ(logs.Matching({"WARN", "qelt: dropping an add-pending op with no payload", "file=" + Name(2)}).size(), 1u);
  EXPECT_TRUE(testing::OpsEntries(v_).empty());
  EXPECT_EQ(StoredInt("SELECT count(*) FROM note_reuse WHERE note_id='n1' AND source='agent'"), 1);
  EXPECT_EQ(StoredInt("SELECT count(*) FROM metrics"), 0);
}

TEST_F(DrainTest, AFailedApplyStopsTheDrainAndKeepsTheRest) {
  Exec("CREATE TRIGGER no_pending BEFORE INSERT ON pending_notes BEGIN SELECT RAISE(ABORT,'no candidates'); END;");
  WriteOp(Name(1), R"({"kind":"add_pending","at":1,"pending":{"type":"note","title":"a"}})");
  WriteOp(Name(2), R"({"kind":"record_writeback","at":2,"note_id":"n1","source":"agent"})");
  int applied = -1;
  auto st = DrainOps(S(), applied);
  ASSERT_FALSE(st);
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(st.error().Message(), "applying op " + Name(1) + " (add_pending): no candidates");
  // The failed op's file stays, and the one behind it is not applied ahead of it.
  EXPECT_EQ(testing::OpsEntries(v_), (std::vector<std::string>{Name(1), Name(2)}));

  // Once the cause is gone the next drain applies both.
  Exec("DROP TRIGGER no_pending;");
  ASSERT_TRUE(DrainOps(S(), applied));
  EXPECT_EQ(applied, 2);
}

// Applying telemetry adds to counters, so a second run would count twice, whereas replaying a
// record_writeback changes nothing. That is why this file is gone after a failure while the failed
// add_pending above stayed queued.
TEST_F(DrainTest, AFailedTelemetryApplyIsNotRetried) {
  Exec("CREATE TRIGGER no_metrics BEFORE INSERT ON metrics BEGIN SELECT RAISE(ABORT,'no counters'); END;");
  WriteOp(Name(1), R"({"kind":"telemetry","at":1,"counts":{"queries":1}})");
  WriteOp(Name(2), R"({"kind":"record_writeback","at":2,"note_id":"n1"})");
  int applied = -1;
  auto st = DrainOps(S(), applied);
  ASSERT_FALSE(st);
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(st.error().Message(), "applying op " + Name(1) + " (telemetry): no counters");
  // The telemetry op was claimed before it was applied: at most once.
  EXPECT_EQ(testing::OpsEntries(v_), (std::vector<std::string>{Name(2)}));
}

TEST_F(DrainTest, OnlyAStoreThatMayWriteDrains) {
  WriteOp(Name(1), R"({"kind":"telemetry","at":1,"counts":{"queries":1}})");
  MarkComplete();
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  int applied = -1;
  auto st = DrainOps(**ro, applied);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  EXPECT_EQ(applied, 0);
  // A telemetry file is removed before it is applied, so finding it still here shows that the
  // refusal came before the claim.
  EXPECT_EQ(testing::OpsEntries(v_), (std::vector<std::string>{Name(1)}));

  // S() may write, so it is the context, cancelled before the drain begins, that has to stop this
  // one.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  st = DrainOpsContext(S(), ctx, applied);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_EQ(testing::OpsEntries(v_), (std::vector<std::string>{Name(1)}));
}

// Two stores on one claim have a drain gate each, so their drains race for the same files; the
// claim by removal still applies every telemetry op exactly once.
TEST_F(DrainTest, RacingDrainsApplyTelemetryOnce) {
  for (int i = 1; i <= 60; ++i) WriteOp(Name(i), R"({"kind":"telemetry","at":1,"counts":{"queries":1}})");
  auto second = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(second) << second.error().Message();
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  // Each store appears twice, so the four threads cover drains sharing one gate as well as drains
  // behind separate gates.
  for (Store* s : {store_.get(), second->get(), store_.get(), second->get()}) {
    ts.emplace_back([&total, s] {
      int n = 0;
      // Losing a file to another drain is not an error, so every thread must succeed.
      EXPECT_TRUE(DrainOps(*s, n));
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  // The summed counts catch an op reported twice or missed; the stored value catches one applied
  // twice or lost.
  EXPECT_EQ(total.load(), 60);
  EXPECT_EQ(StoredInt("SELECT value FROM metrics WHERE key='queries'"), 60);
}

TEST_F(DrainTest, IndexCommandLines) {
  std::ostringstream out, err;
  EXPECT_EQ(DrainOpsAfterIndex(S(), out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  WriteOp(Name(1), R"({"kind":"delete_pending","at":1,"id":"x"})");
  WriteOp(Name(2), R"({"kind":"telemetry","at":1,"counts":{"writes":1}})");
  EXPECT_EQ(DrainOpsAfterIndex(S(), out, err), 2);
  EXPECT_EQ(out.str(), "applied: 2 queued op(s) from read-only surfaces (review-queue changes, usage counters)\n");
  EXPECT_EQ(err.str(), "");

  out.str("");
  Exec("CREATE TRIGGER no_writebacks BEFORE INSERT ON note_reuse BEGIN SELECT RAISE(ABORT,'nope'); END;");
  WriteOp(Name(3), R"({"kind":"record_writeback","at":1,"note_id":"n"})");
  // A failed apply becomes a warning on err, and the return value is still the number applied,
  // here 0.
  EXPECT_EQ(DrainOpsAfterIndex(S(), out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "warning: could not apply the queued index ops: applying op " + Name(3) +
                           " (record_writeback): nope\n");
}

}  // namespace
}  // namespace qelt::index
