/*
 * Checks the path of usage counters and note-reuse events from an in-memory buffer to the
 * database. Recording only adds to a store's buffer; a flush on a timer, on close or before a
 * metric is read takes the batch out. An owning store writes that batch to its tables, while a
 * reader, or an owner whose claim was taken over, queues it as an op file that an owner later
 * drains. The tests therefore look in two places, the stored row and the ops directory. The flush
 * interval is set before the store under test is opened, short to see the timer work and an hour
 * long to rule it out.
 */
#include "index/telemetry.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "index/drain.h"
#include "index/ops.h"
#include "index/usage.h"
#include "ops_support.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FlushIntervalScope;
using testing::LogCapture;

class TelemetryTest : public testing::OwnedVault {
 protected:
  // The readers here open an index that holds no notes: one written complete.
  void SetUp() override {
    OwnedVault::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the vault is used.
    if (!HasFatalFailure()) MarkComplete();
  }
  // The stored counter, read without flushing this process's buffer first.
  int64_t Stored(const std::string& key) {
    // A missing row reads as 0, the same as a stored zero. The key is pasted into the SQL, so it
    // must not contain a quote.
    return StoredInt("SELECT COALESCE((SELECT value FROM metrics WHERE key='" + key + "'),0)");
  }
  // Reading leaves the op files in place, so repeated calls see the same ops until something
  // drains them.
  std::vector<Op> QueuedOps() {
    std::vector<Op> out;
    auto names = opFiles(v_.qelt() + "/ops");
    EXPECT_TRUE(names);
    for (const auto& n : *names) {
      auto op = DecodeOp(testing::ReadAll(OpPath(n)));
      EXPECT_TRUE(op) << n;
      if (op) out.push_back(*op);
    }
    return out;
  }
};

TEST(TelemetryBufferTest, SumsByKeyAndTakesEverythingOnce) {
  TelemetryBuffer b;
  b.Record("queries", 1, nullptr);
  b.Record("fetches", 1, nullptr);
  b.Record("queries", 1, nullptr);
  // An empty key is not counted: the 5 appears nowhere in the batch. With an event, as in the next
  // Record, the call carries the event alone.
  b.Record("", 5, nullptr);
  ReuseEvent e1{"a", 600, 10}, e2{"b", 600, 11};
  b.Record("", 0, &e1);
  b.Record("fetch:b", 1, &e2);
  TelemetryBatch batch = b.Take();
  // Counts come out sorted by key, and "fetch:b" precedes "fetches" because ':' sorts before 'e'.
  // The two separate "queries" calls add up to 2.
  EXPECT_EQ(batch.counts, (std::vector<std::pair<std::string, int64_t>>{{"fetch:b", 1}, {"fetches", 1}, {"queries", 2}}));
  ASSERT_EQ(batch.reuse.size(), 2u);
  EXPECT_EQ(batch.reuse[0].NoteID, "a");
  EXPECT_EQ(batch.reuse[1].NoteID, "b");
  EXPECT_TRUE(b.Take().empty());
}

TEST_F(TelemetryTest, ReuseCountsOnlyAfterTheGap) {
  ASSERT_TRUE(S().Write([](sql::Tx& tx) {
    return tx.Exec("INSERT INTO note_reuse(note_id,authored_at,source) VALUES('w',1000,'agent')");
  }));
  // Builds the batch by hand instead of going through the buffer, so each event's time is a fixed
  // number that can be set against authored_at 1000.
  auto apply = [&](std::vector<ReuseEvent> events) {
    TelemetryBatch b;
    b.reuse = std::move(events);
    ASSERT_TRUE(S().Write(telemetryTxContext(Context::Background(), std::move(b))));
  };
  // The -1 stands for NULL, which tells "never reused" apart from a real time.
  auto row = [&] {
    return std::tuple{StoredInt("SELECT reuse_count FROM note_reuse WHERE note_id='w'"),
                      StoredInt("SELECT COALESCE(first_reuse,-1) FROM note_reuse WHERE note_id='w'"),
                      StoredInt("SELECT COALESCE(last_reuse,-1) FROM note_reuse WHERE note_id='w'")};
  };
  // 1599 - 1000 = 599, one short of the 600 gap. The event for "nobody" matches no row and must
  // not create one, which the final row count confirms.
  apply({{"w", 600, 1599}, {"nobody", 0, 5000}});
  EXPECT_EQ(row(), std::tuple(0, -1, -1)) << "599 s after the write-back is too soon";
  // 1600 - 1000 = 600: the gap itself is enough. The first counted reuse sets both times; the one
  // at 9000 moves only last_reuse.
  apply({{"w", 600, 1600}});
  EXPECT_EQ(row(), std::tuple(1, 1600, 1600));
  apply({{"w", 600, 9000}});
  EXPECT_EQ(row(), std::tuple(2, 1600, 9000));
  EXPECT_EQ(StoredInt("SELECT count(*) FROM note_reuse"), 1);
}

TEST_F(TelemetryTest, OwnerFlushesOnItsOwnWithinTheInterval) {
  FlushIntervalScope fast(50ms);
  // The writer picks up the new period after its current tick; reopen to start from it.
  ASSERT_TRUE(store_->Close());
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s);
  store_ = std::move(*s);

  IncrMetric(S(), "queries", 1);
  IncrMetric(S(), "queries", 1);
  IncrMetric(S(), "fetches", 1);
  EXPECT_TRUE(Eventually([&] { return Stored("queries") == 2 && Stored("fetches") == 1; }));
  EXPECT_TRUE(QueuedOps().empty()) << "an owner that may write never queues";
}

TEST_F(TelemetryTest, ReportsFlushFirstAndAnEndedContextLeavesTheBuffer) {
  IncrMetric(S(), "writes", 3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the flush, so the batch must stay in the buffer: the table still shows 0, and
  // Metric, which flushes before it reads, then finds all 3.
  cancel();
  flushTelemetryContext(S(), ctx);
  EXPECT_EQ(Stored("writes"), 0);
  auto v = Metric(S(), "writes");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(*Metric(S(), "never-recorded"), 0);
}

TEST_F(TelemetryTest, OwnerWritesWhatIsLeftWhenItCloses) {
  // With an hour between flushes, only Close can account for the stored value.
  FlushIntervalScope slow(std::chrono::hours(1));
  ASSERT_TRUE(store_->Close());
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s);
  IncrMetric(**s, "writes", 2);
  ASSERT_TRUE((*s)->Close());
  auto reopened = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  EXPECT_EQ(Stored("writes"), 2);
  EXPECT_TRUE(QueuedOps().empty());
}

TEST_F(TelemetryTest, ReaderForwardsItsCountersWithinTheInterval) {
  FlushIntervalScope fast(100ms);
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  IncrMetric(**ro, "queries", 2);
  RecordReuse(**ro, "w", 600);
  ASSERT_TRUE(Eventually([&] { return !QueuedOps().empty(); }));
  auto ops = QueuedOps();
  // The counter and the reuse event travel together in a single op.
  ASSERT_EQ(ops.size(), 1u) << "one op per batch";
  EXPECT_EQ(ops[0].Kind, "telemetry");
  EXPECT_EQ(ops[0].Counts, (std::map<std::string, int64_t>{{"queries", 2}}));
  ASSERT_EQ(ops[0].Reuse.size(), 1u);
  EXPECT_EQ(ops[0].Reuse[0].NoteID, "w");
  EXPECT_EQ(ops[0].Reuse[0].GapSec, 600);
  EXPECT_GT(ops[0].At, 0);
  EXPECT_EQ(Stored("queries"), 0) << "a reader never writes the database";
  // With nothing recorded the forwarder queues nothing more.
  std::this_thread::sleep_for(300ms);
  // The 300 ms wait spans three flush intervals, enough for an empty batch to show up if one were
  // queued.
  EXPECT_EQ(QueuedOps().size(), 1u);
}

TEST_F(TelemetryTest, ReaderQueuesWhatIsLeftWhenItCloses) {
  FlushIntervalScope slow(std::chrono::hours(1));
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  IncrMetric(**ro, "fetches", 4);
  IncrMetric(**ro, "fetch:n1", 4);
  ASSERT_TRUE((*ro)->Close());
  auto ops = QueuedOps();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Counts, (std::map<std::string, int64_t>{{"fetch:n1", 4}, {"fetches", 4}}));

  // A reader that recorded nothing leaves no op behind.
  auto idle = OpenReadOnly(v_.root());
  ASSERT_TRUE(idle);
  ASSERT_TRUE((*idle)->Close());
  EXPECT_EQ(QueuedOps().size(), 1u);
}

// Close must forward what was recorded while an earlier forward was still writing its op file.
TEST_F(TelemetryTest, CloseDuringAForwardLosesNothing) {
  // Each round records for at least 20 x 200 us = 4 ms, several intervals long, so Close often
  // meets a forward in progress.
  FlushIntervalScope busy(std::chrono::milliseconds(1));  // a forward is nearly always under way
  int64_t recorded = 0;
  for (int round = 0; round < 30; ++round) {
    auto ro = OpenReadOnly(v_.root());
    ASSERT_TRUE(ro);
    for (int i = 0; i < 20; ++i) {
      IncrMetric(**ro, "queries", 1);
      ++recorded;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE((*ro)->Close());
  }
  int64_t queued = 0;
  // Nothing drains here, so the ops of all 30 rounds add up to 600. "queries" is the only counter
  // recorded, so at() throws if an op lacks it.
  for (const Op& op : QueuedOps()) queued += op.Counts.at("queries");
  EXPECT_EQ(queued, recorded);
}

// Counters recorded by readers reach the owner's tables whole: every forwarded batch is applied
// once by the drain, none lost and none counted twice.
TEST_F(TelemetryTest, NoCounterIsLostOnTheWayToTheOwner) {
  FlushIntervalScope fast(20ms);
  constexpr int kReaders = 3, kRecords = 200;
  std::vector<std::thread> ts;
  for (int r = 0; r < kReaders; ++r) {
    ts.emplace_back([&] {
      auto ro = OpenReadOnly(v_.root());
      ASSERT_TRUE(ro);
      for (int i = 0; i < kRecords; ++i) {
        IncrMetric(**ro, "queries", 1);
        // Pauses at i = 0, 50, 100 and 150, each longer than the 20 ms interval.
        if (i % 50 == 0) std::this_thread::sleep_for(30ms);  // let a few forwards happen mid-stream
      }
      ASSERT_TRUE((*ro)->Close());
    });
  }
  // The owner drains while the readers forward.
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop) {
      int n = 0;
      EXPECT_TRUE(DrainOps(S(), n));
      std::this_thread::sleep_for(10ms);
    }
  });
  // The order matters: joined readers have closed and queued their last batches, then the drainer
  // stops, and the final drain collects what arrived after its last round.
  for (auto& t : ts) t.join();
  stop = true;
  drainer.join();
  int n = 0;
  ASSERT_TRUE(DrainOps(S(), n));
  EXPECT_TRUE(testing::OpsEntries(v_).empty());
  EXPECT_EQ(Stored("queries"), kReaders * kRecords);
}

TEST_F(TelemetryTest, AnOwnerWhoseClaimWasTakenOverQueuesInstead) {
  FlushIntervalScope fast(50ms);
  ASSERT_TRUE(store_->Close());
  // The fixture's own claim has to go before a preemptible one can be acquired in its place.
  ASSERT_TRUE(lock_->Release());
  auto mcp = AcquireOwnerLock(v_.qelt(), "qelt mcp", /*preemptible=*/true);
  ASSERT_TRUE(mcp);
  auto s = OpenOwned(v_.root(), *mcp);
  ASSERT_TRUE(s);
  store_ = std::move(*s);
  // Takes the claim from the preemptible holder while the store opened under it stays open; that
  // store must now queue rather than write.
  auto watch = AcquireOwnerLock(v_.qelt(), "qelt watch", /*preemptible=*/false);
  ASSERT_TRUE(watch) << watch.error().Message();

  IncrMetric(S(), "queries", 7);
  ASSERT_TRUE(Eventually([&] { return !QueuedOps().empty(); }));
  auto ops = QueuedOps();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Counts.at("queries"), 7);
  EXPECT_EQ(Stored("queries"), 0);
}

// Losing counters is a fault worth seeing: a batch that cannot be queued is reported as a warning.
TEST_F(TelemetryTest, ABatchThatCannotBeQueuedIsReported) {
  FlushIntervalScope slow(std::chrono::hours(1));
  const std::string dir = v_.qelt() + "/ops";
  ASSERT_TRUE(fileutil::MkdirAll(dir, 0700));
  // Fills the queue to exactly its cap before the reader opens, so the reader's one batch finds no
  // room.
  for (int i = 0; i < opsQueueCap; ++i) testing::WriteAll(fmt::format("{}/{:020d}-00000000.json", dir, i), "{}");
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro);
  LogCapture logs;
  IncrMetric(**ro, "queries", 1);
  // Close still succeeds although the batch could not be queued; the warning is the only sign of
  // the loss.
  ASSERT_TRUE((*ro)->Close());
  auto warned = logs.Matching({"WARN", "qelt: could not queue usage counters for the owning writer", "err="});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("op queue is full"), std::string::npos) << warned[0];
}

// A write that fails after the take loses the batch, with the flush warning.
TEST_F(TelemetryTest, AFailedFlushIsReported) {
  // The trigger makes each insert into metrics abort with the message "full", which the warning
  // must carry as its err value.
  ASSERT_TRUE(S().Write([](sql::Tx& tx) {
    return tx.ExecScript("CREATE TRIGGER no_metrics BEFORE INSERT ON metrics BEGIN SELECT RAISE(ABORT,'full'); END;");
  }));
  LogCapture logs;
  IncrMetric(S(), "queries", 1);
  flushTelemetry(S());
  EXPECT_EQ(logs.Matching({"WARN", "qelt: telemetry flush failed; this batch of counters is lost", "err=full"}).size(),
            1u);
  // A failed write by a store that still holds its claim is not diverted to the op queue.
  EXPECT_TRUE(QueuedOps().empty());
}

}  // namespace
}  // namespace qelt::index
