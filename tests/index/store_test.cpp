/*
 * Exercises the index store on real database files: the connection pool, serialized writes,
 * consistent reads, ownership, read-only opens, recovery from corruption and truncation of the
 * write-ahead log. StoreTest supplies a temporary vault whose owner claim is already held, and an
 * owning open needs that claim. Tests that bring in another owner therefore release the fixture's
 * claim first. Writes go through a function run inside a transaction, and the tests judge them by
 * the returned status together with the rows left in the metrics table.
 */
#include "index/store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "index/errors.h"
#include "index/oneshot.h"
#include "index/owner_lock.h"
#include "index/schema.h"
#include "index/schema.h"
#include "index_fixture.h"
#include "support/owned_vault.h"
#include "support/temp_vault.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;

// Returns the statement's status instead of asserting, so a write function can hand a failure back
// to Store::Write and have the transaction rolled back.
Status InsertMetric(sql::Tx& tx, const std::string& key, int64_t v) {
  return tx.Exec("INSERT INTO metrics(key,value) VALUES(?,?)", key, v);
}

class StoreTest : public testsupport::ClaimedVault {
 protected:
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A failed open
  // is recorded and gives null, so callers must check the pointer before using it.
  std::unique_ptr<Store> Open() {
    auto s = OpenOwned(v_.root(), lock_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// After a burst of readers the pool closes the connections that have sat idle for the given time,
// all but the few most recently returned; the pool goes on opening new ones as needed.
TEST(ConnectionPool, IdleConnectionsBeyondTheKeptFewAreClosed) {
  testsupport::TempVault v;
  sql::Pool pool(sql::Pool::Config{v.Path("p.db"), sql::kReadWrite | sql::kCreate, {"journal_mode=WAL"}, 0});
  {
    // Holding all six at the same time forces six separate connections; acquiring and returning
    // them in turn could reuse one. The end of the block gives them back together.
    std::vector<sql::Pool::Conn> lent;
    for (int i = 0; i < 6; i++) {
      auto c = pool.Acquire();
      ASSERT_TRUE(c) << c.error().Message();
      lent.push_back(std::move(*c));
    }
  }
  EXPECT_EQ(pool.CloseIdle(std::chrono::hours(1), 0), 0u);  // none idle that long
  // Six are idle and two may stay, so four are closed. The repeated call finds only those two and
  // closes none.
  EXPECT_EQ(pool.CloseIdle(std::chrono::seconds(0), 2), 4u);
  EXPECT_EQ(pool.CloseIdle(std::chrono::seconds(0), 2), 0u);
  std::vector<sql::Pool::Conn> again;
  // Three are wanted and only two are left idle, so at least one has to be opened anew. The
  // statement run on each shows that no closed connection was handed out.
  for (int i = 0; i < 3; i++) {
    auto c = pool.Acquire();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE((*c)->ExecScript("SELECT 1"));
    again.push_back(std::move(*c));
  }
  again.clear();
  // Keeping none closes all three that were just returned, so the extra connection went back to
  // the pool too.
  EXPECT_EQ(pool.CloseIdle(std::chrono::seconds(0), 0), 3u);
}

TEST_F(StoreTest, FileModesAreNarrowedOnEveryOpen) {
  chmod(v_.qelt().c_str(), 0755);
  auto s = Open();
  ASSERT_TRUE(s);
  // The commit makes sure that the -wal and -shm files exist for the checks below. Row and
  // completion mark are written in one transaction, so neither is stored without the other.
  ASSERT_TRUE(s->Write([](sql::Tx& tx) -> Status {
    QELT_TRY(InsertMetric(tx, "k", 1));
    return markIndexComplete(tx.Conn());
  }));
  EXPECT_EQ(testing::PermOf(v_.qelt()), 0700);
  // Checked while the store is open, since SQLite normally removes both side files when the last
  // connection closes. The empty suffix stands for the database itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(testing::Exists(v_.db() + suffix)) << suffix;
    EXPECT_EQ(testing::PermOf(v_.db() + suffix), 0600) << suffix;
  }
  ASSERT_TRUE(s->Close());

  // Loosened by hand, narrowed again by the next opens, read-only ones included.
  chmod(v_.qelt().c_str(), 0755);
  chmod(v_.db().c_str(), 0644);
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(testing::PermOf(v_.qelt()), 0700);
  EXPECT_EQ(testing::PermOf(v_.db()), 0600);
}

TEST_F(StoreTest, WritesFromManyThreadsRunOneAtATimeOnTheWriter) {
  auto s = Open();
  ASSERT_TRUE(s);
  // active counts the write functions running at this moment and maxActive keeps the highest count
  // seen; any overlap would lift it to 2.
  std::atomic<int> active{0}, maxActive{0};
  std::mutex idsMu;
  std::set<std::thread::id> writerIds;
  auto writeMany = [&](int who) {
    for (int i = 0; i < 5; ++i) {
      auto st = s->Write([&, who, i](sql::Tx& tx) -> Status {
        int now = ++active;
        int seen = maxActive.load();
        // Raises the maximum without a lock. When the exchange fails it loads the current value
        // into seen, and the loop ends once that value is at least now.
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> lk(idsMu);
          writerIds.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(5ms);  // widen the window in which a second writer would overlap
        // The thread number in the key keeps the two threads' rows apart, t1-0 to t1-4 and t2-0 to
        // t2-4, which gives the ten rows counted at the end.
        auto r = InsertMetric(tx, fmt::format("t{}-{}", who, i), i);
        --active;
        return r;
      });
      ASSERT_TRUE(st) << st.error().Message();
    }
  };
  std::thread a(writeMany, 1), b(writeMany, 2);
  a.join();
  b.join();
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(writerIds.size(), 1u);
  EXPECT_FALSE(writerIds.count(a.get_id()));
  EXPECT_EQ(*s->Count("metrics"), 10);
}

TEST_F(StoreTest, ReadsOnSeveralConnectionsSeeOneStateWhileAWriterCommits) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Commits as fast as it can, so that the readers below are likely to start between two commits.
  // It runs until stop is set, so stop has to be set before the join.
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      ASSERT_TRUE(s->Write([&](sql::Tx& tx) { return InsertMetric(tx, fmt::format("w{}", i), i); }));
      written++;
    }
  });
  int rounds = 0;
  // Goes on until there have been 200 rounds and 50 commits. Rounds alone could finish before the
  // writer had changed much, and the equal counts would then prove little.
  for (; rounds < 200 || written < 50; rounds++) {
    std::array<int64_t, 3> counts{};
    std::vector<std::function<Status(sql::DB&)>> reads;
    for (size_t i = 0; i < counts.size(); i++) {
      // i is captured by value, so each function fills its own slot of counts. A changed count is
      // returned as an error and reaches the test through the status of the whole call.
      reads.push_back([&, i](sql::DB& db) -> Status {
        QELT_ASSIGN_OR_RETURN(counts[i], db.QueryInt64("SELECT count(*) FROM metrics"));
        // A second look inside the same transaction sees the same rows.
        QELT_ASSIGN_OR_RETURN(int64_t again, db.QueryInt64("SELECT count(*) FROM metrics"));
        if (again != counts[i]) return Fail(Errorf("count moved from {} to {}", counts[i], again));
        return Ok();
      });
    }
    // The functions run as one group and must share one snapshot: if a commit slipped in between
    // the starts of two reads, their counts would differ.
    auto st = s->ReadTxEachContext(Context::Background(), reads);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(counts[0], counts[1]) << "round " << rounds;
    ASSERT_EQ(counts[0], counts[2]) << "round " << rounds;
  }
  stop = true;
  writer.join();
}

TEST_F(StoreTest, WriteAfterTheClaimWasTakenOverFails) {
  // The fixture's own claim has to go first, so that the preemptible one can be taken. Only a
  // claim marked preemptible can be taken over while its holder is alive, as happens below.
  ASSERT_TRUE(lock_->Release());
  auto mcp = AcquireOwnerLock(v_.qelt(), "qelt mcp", /*preemptible=*/true);
  ASSERT_TRUE(mcp);
  auto s = OpenOwned(v_.root(), *mcp);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write([](sql::Tx& tx) { return InsertMetric(tx, "before", 1); }));
  EXPECT_FALSE((*s)->ReadOnly());

  auto watch = AcquireOwnerLock(v_.qelt(), "qelt watch", /*preemptible=*/false);
  ASSERT_TRUE(watch) << watch.error().Message();
  bool ran = false;
  // The flag shows that the claim is checked before the write function runs, so a store that lost
  // it does not even begin the caller's work.
  auto st = (*s)->Write([&](sql::Tx& tx) {
    ran = true;
    return InsertMetric(tx, "after", 1);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  EXPECT_FALSE(ran);
  // The refused write also switches the store to read-only. Reads go on working, and the count
  // still shows just the row written before the takeover.
  EXPECT_TRUE((*s)->ReadOnly());
  EXPECT_EQ(*(*s)->Count("metrics"), 1);

  // Nor can a taken-over claim open the index for writing.
  auto again = OpenOwned(v_.root(), *mcp);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrReadOnly));
}

// The same across processes: another process preempts between two of our transactions.
TEST_F(StoreTest, WriteAfterAnotherProcessTookTheClaimFails) {
  ASSERT_TRUE(lock_->Release());
  auto mcp = AcquireOwnerLock(v_.qelt(), "qelt mcp", /*preemptible=*/true);
  ASSERT_TRUE(mcp);
  auto s = OpenOwned(v_.root(), *mcp);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write([](sql::Tx& tx) { return InsertMetric(tx, "before", 1); }));

  // The child only takes the claim and reports through its exit code. It must not touch the store,
  // whose SQLite connections may not be used across a fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto watch = acquireOwnerLock(v_.qelt(), "qelt watch", false, true);
    // _exit skips destructors and exit handlers, so the child neither gives up its claim nor runs
    // cleanup for objects copied from the parent.
    _exit(watch ? 0 : 1);  // leaves its record behind, as a killed owner would
  }
  int status = 0;
  // Waiting makes sure that the takeover is complete before the next write. The process has ended
  // by then, yet its record in the lock file is enough to make the older claim lose.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(DecodeOwnerInfo(testing::ReadAll(v_.lock())).PID, child);

  auto st = (*s)->Write([](sql::Tx& tx) { return InsertMetric(tx, "after", 1); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  EXPECT_EQ(*(*s)->Count("metrics"), 1);
}

TEST_F(StoreTest, WriteResults) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A failing write function leaves nothing and its error comes back unchanged.
  const Error mine = Error::New("mine");
  // The insert succeeds before the error is returned, so the count of 0 below shows a rollback and
  // not an insert that never happened.
  auto st = s->Write([&](sql::Tx& tx) -> Status {
    QELT_TRY(InsertMetric(tx, "rolled-back", 1));
    return Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(mine));
  EXPECT_EQ(*s->Count("metrics"), 0);

  // A fault inside it is caught, rolled back, and the writer goes on.
  st = s->Write([](sql::Tx& tx) -> Status {
    (void)InsertMetric(tx, "faulted", 1);
    // The exception must not escape on the writer. It comes back as a status with the text of
    // what() after a fixed prefix, and the next write succeeds.
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "index write panicked: boom");
  EXPECT_EQ(*s->Count("metrics"), 0);
  ASSERT_TRUE(s->Write([](sql::Tx& tx) { return InsertMetric(tx, "next", 1); }));
  EXPECT_EQ(*s->Count("metrics"), 1);

  // An ended context runs nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  // The context ended before the call, so the function must not run at all; the flag tells this
  // apart from work that ran and was rolled back.
  st = s->WriteContext(ctx, [&](sql::Tx&) {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_FALSE(ran);

  // After Close: "store is closed", and Close keeps its first result.
  ASSERT_TRUE(s->Close());
  st = s->Write([](sql::Tx&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store is closed");
  EXPECT_TRUE(s->Close());
}

TEST_F(StoreTest, ContextEndsALongStatementAndABusyBegin) {
  auto s = Open();
  ASSERT_TRUE(s);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    auto start = std::chrono::steady_clock::now();
    auto st = s->ReadContext(ctx, [](sql::DB& db) -> Status {
      // The recursion has no end condition, so the count would never finish by itself. Only
      // interrupting the running statement can bring the read back.
      auto n = db.QueryInt64("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
      if (!n) return Fail(n.error());
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
    // The bound is loose on purpose for slow machines: it separates an interrupted statement from
    // one that runs on, and does not measure how quickly the interrupt arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // Another connection holds SQLite's write lock: the begin is retried until the context ends.
    auto other = sql::DB::Open(v_.db(), sql::kReadWrite);
    ASSERT_TRUE(other);
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
    // write and leave the store free to go ahead.
    ASSERT_TRUE(other->ExecScript("BEGIN IMMEDIATE"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto st = s->WriteContext(ctx, [](sql::Tx& tx) { return InsertMetric(tx, "blocked", 1); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
    ASSERT_TRUE(other->ExecScript("COMMIT"));
    // After the lock is freed an ordinary write works, so the timed-out begin left no half-open
    // transaction on the writer.
    ASSERT_TRUE(s->Write([](sql::Tx& tx) { return InsertMetric(tx, "free", 1); }));
  }
}

TEST_F(StoreTest, ReadOnlyStore) {
  auto missing = OpenReadOnly(v_.root() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoIndexYet));
  EXPECT_EQ(missing.error().Message(),
            "no index yet at " + v_.root() +
                "/nowhere/.qelt/qelt.db: start the owning writer first (`qelt watch` or `qelt sync --watch`), or run "
                "`qelt index` once");
  // A read-only open that finds no index must not create the directory or the database as a side
  // effect.
  EXPECT_FALSE(testing::Exists(v_.root() + "/nowhere"));

  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write([](sql::Tx& tx) -> Status {
      // review_by is stored as NULL to check that NoteDates returns it as an empty string, as the
      // ReviewBy check below expects.
      QELT_TRY(tx.Exec(
          "INSERT INTO notes(id,path,type,title,retrieval_hash,frontmatter,mtime,updated,review_by) "
          "VALUES('a','a.md','note','A','h','{}',1,'2024-01-02',NULL)"));
      return markIndexComplete(tx.Conn());
    }));
  }
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_TRUE((*ro)->ReadOnly());
  auto st = (*ro)->Write([](sql::Tx&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  std::map<std::string, NoteDate> dates;
  ASSERT_TRUE((*ro)->NoteDates(dates));
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(dates["a"].Updated, "2024-01-02");
  EXPECT_EQ(dates["a"].ReviewBy, "");
  ASSERT_TRUE((*ro)->Close());
  st = (*ro)->Write([](sql::Tx&) { return Ok(); });
  // For a read-only store the refusal comes before the closed check: even after Close the error is
  // ErrReadOnly and not "store is closed", as it is for a writable one.
  EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
}

TEST_F(StoreTest, CountTakesOnlyTheIndexTables) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->Count("notes"), 0);
  EXPECT_EQ(*s->Count("vectors"), 0);
  // A table name cannot be bound as a parameter, so Count accepts only known names. The match is
  // exact: NOTES is refused though SQLite ignores case in names, and so is sqlite_schema, which
  // does exist.
  for (const char* bad : {"sqlite_schema", "notes; DROP TABLE notes", "notes WHERE 1", "", "NOTES"}) {
    auto n = s->Count(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_NE(n.error().Message().find("is not a table of the index"), std::string::npos);
  }
  EXPECT_EQ(*s->Count("notes"), 0);
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
// the low eight bits of each number.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Opens the file on a connection of its own, independent of the store. A failed open, a failed
// query and any answer other than "ok" all count as false.
bool QuickCheckOK(const std::string& path) {
  auto db = sql::DB::Open(path, sql::kReadOnly);
  if (!db) return false;
  auto r = db->QueryText("PRAGMA quick_check");
  return r && *r == "ok";
}

TEST_F(StoreTest, RandomBytesAreMovedAsideByARebuildOpen) {
  ASSERT_TRUE(lock_->Release());
  const std::string junk = RandomBytes(8192);
  testing::WriteAll(v_.db(), junk);

  // Other owning opens report it and touch nothing.
  {
    // Holding the claim shows that ownership alone does not permit replacing the file; that takes
    // a rebuild open. The block ends this claim before the rebuild takes its own.
    auto lock = AcquireOneShotOwnerLock(v_.qelt(), "qelt embed");
    ASSERT_TRUE(lock);
    auto s = OpenOwned(v_.root(), *lock);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrIndexCorrupt));
    EXPECT_TRUE(s.error().Message().starts_with("index database is corrupt: ")) << s.error().Message();
    auto ro = OpenReadOnly(v_.root());
    ASSERT_FALSE(ro);
    EXPECT_TRUE(errors::Is(ro.error(), ErrIndexCorrupt)) << ro.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print eight kilobytes of binary
    // data.
    EXPECT_TRUE(testing::ReadAll(v_.db()) == junk);
  }

  auto open = openOneShotRebuild(v_.root(), "qelt index");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_TRUE(open->recovered);
  ASSERT_TRUE(open->corruptAside.starts_with(v_.db() + ".corrupt-")) << open->corruptAside;
  EXPECT_TRUE(testing::ReadAll(open->corruptAside) == junk) << "the corrupt file was not kept";
  // Masks out the owner's bits and requires the group and other bits to be zero, so the copy set
  // aside is no more open than the index.
  EXPECT_EQ(testing::PermOf(open->corruptAside) & 0077, 0);
  ASSERT_TRUE(open->store->Write([](sql::Tx& tx) { return InsertMetric(tx, "k", 1); }));
  open->close();
  // The second call must do nothing, so that callers may close explicitly and again on a later
  // path.
  open->close();
  EXPECT_FALSE(testing::Exists(v_.lock())) << "close did not release the claim";
  EXPECT_TRUE(QuickCheckOK(v_.db()));

  // The warning has to name the data that a rebuild from the notes cannot bring back, and say
  // where the old file went.
  const std::string w = CorruptIndexReplacedWarning(v_.db(), open->corruptAside);
  for (const char* what : {"embeddings", "usage counters", "reuse measures", "pending candidate notes",
                           ".corrupt-", "Notes are intact"}) {
    EXPECT_NE(w.find(what), std::string::npos) << what << " missing from: " << w;
  }
}

TEST_F(StoreTest, AFileThatOpensButFailsItsCheckIsReplaced) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write([](sql::Tx& tx) -> Status {
      // Three thousand rows make the file large enough to damage its later pages while leaving the
      // start, with header and schema, alone.
      for (int i = 0; i < 3000; ++i) {
        QELT_TRY(tx.Exec("INSERT INTO metrics(key,value) VALUES(?,?)", fmt::format("key-{:05}", i), i));
      }
      return Ok();
    }));
    // Closing moves the log's contents into the main file. Otherwise the bytes read below could
    // lack the rows, and a leftover log could hide the damage.
    ASSERT_TRUE(s->Close());
  }
  // Scribble over pages past the schema so the file still opens.
  std::string bytes = testing::ReadAll(v_.db());
  ASSERT_GT(bytes.size(), 40000u);
  // Overwrites from 20000 to 4096 bytes before the end. As the file has more than 40000 bytes,
  // over 20000 at the front stay untouched, which is why the plain open below still succeeds.
  for (size_t i = bytes.size() - 20000; i < bytes.size() - 4096; ++i) bytes[i] = static_cast<char>(i * 7);
  testing::WriteAll(v_.db(), bytes);

  auto s = Open();
  ASSERT_TRUE(s);
  auto check = s->CheckIntegrity(v_.root());
  ASSERT_FALSE(check);
  EXPECT_TRUE(errors::Is(check.error(), ErrIndexCorrupt));
  ASSERT_TRUE(s->Close());

  auto r = OpenRebuildOwned(v_.root(), lock_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->recovered);
  // Recovery starts an empty index and does not salvage rows: the 3000 metrics are gone, and the
  // new file passes the check that the old one failed.
  EXPECT_EQ(*r->store->Count("metrics"), 0);
  EXPECT_TRUE(r->store->CheckIntegrity(v_.root()));
}

TEST_F(StoreTest, OneShotRebuildAgainstALiveOwner) {
  ASSERT_TRUE(lock_->Release());
  auto mcp = AcquireOwnerLock(v_.qelt(), "qelt mcp --watch", /*preemptible=*/true);
  ASSERT_TRUE(mcp);
  // The live claim is preemptible, yet a one-shot rebuild does not take it over; it fails and
  // names the owner's command, process id and host. The owner is this very process, hence getpid()
  // in the expected text.
  auto open = openOneShotRebuild(v_.root(), "qelt index");
  ASSERT_FALSE(open);
  EXPECT_TRUE(errors::Is(open.error(), ErrOwnerHeld));
  EXPECT_EQ(open.error().Message(),
            fmt::format("another qelt process already owns this vault's index: qelt mcp --watch (pid {} on {}). Stop "
                        "it, or run this surface read-only beside it",
                        getpid(), testing::Hostname()));
  ASSERT_TRUE((*mcp)->Release());

  // A failed open gives the claim back at once.
  {
    // Builds a valid database by hand whose schema version is above the one supported. It must be
    // refused, not treated as corrupt and replaced.
    auto db = sql::DB::Open(v_.db(), sql::kReadWrite | sql::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->ExecScript("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                               "INSERT INTO meta VALUES('schema_version','8')"));
  }
  auto refused = openOneShotRebuild(v_.root(), "qelt index");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrSchemaTooNew));
  EXPECT_FALSE(testing::Exists(v_.lock()));
}

TEST_F(StoreTest, CheckpointTruncatesOnlyALargeLog) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Keep the log from being checkpointed while it grows.
  auto reader = sql::DB::Open(v_.db(), sql::kReadOnly);
  ASSERT_TRUE(reader);
  // BEGIN alone takes no snapshot; the SELECT does. That open read keeps a checkpoint from
  // resetting the log while the large write goes in.
  ASSERT_TRUE(reader->ExecScript("BEGIN; SELECT count(*) FROM metrics;"));
  ASSERT_TRUE(s->Write([](sql::Tx& tx) -> Status {
    // Eighteen blobs of 1 MiB come to 18874368 bytes, enough to pass walSizeLimit, which the
    // assertion after the write confirms.
    const std::string blob(1 << 20, 'x');
    for (int i = 0; i < 18; ++i) {
      QELT_TRY(tx.Exec("INSERT INTO vectors(node_id,chunk_ix,model,dim,embedding) VALUES(?,0,'m',1,?)",
                       fmt::format("n{}", i), blob));
    }
    return Ok();
  }));
  ASSERT_GT(s->walBytes(), walSizeLimit);
  ASSERT_TRUE(reader->ExecScript("COMMIT"));
  ASSERT_TRUE(reader->Close());
  // Has to come after the reader's COMMIT, as a checkpoint cannot truncate the log while a reader
  // still depends on it. Calling the tick directly makes the result available at once.
  s->checkpointTick();
  EXPECT_EQ(s->walBytes(), 0);
}

}  // namespace
}  // namespace qelt::index
