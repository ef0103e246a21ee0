// Drift between vault and index, the full and incremental reconcile passes, the note cache, the
// owner waits and the reconcile through the owner, on real index files in temporary vaults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "index/claim_ids.h"
#include "index/compact_note.h"
#include "index/drift.h"
#include "index/rows.h"
#include "index/dropped.h"
#include "index/index_fixture.h"
#include "index/load_graph.h"
#include "index/note_cache.h"
#include "index/oneshot_reconcile.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"
#include "index/pipeline.h"
#include "index/reconcile.h"
#include "index/retrieval_hash.h"
#include "index/store.h"
#include "support/graph_equal.h"
#include "support/index_dump.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadAll;
using testing::TempVault;
using testing::WriteAll;
using testsupport::SetMtime;

using Paths = std::vector<std::string>;

std::string Note(const std::string& id, const std::string& body) {
  return "---\nid: " + id + "\ntitle: " + id + "\n---\n" + body + "\n";
}

class ReconcileTest : public testsupport::OwnedVault {
 protected:
  void SetUp() override {
    v_.MakeQeltDir();
    OwnedVault::SetUp();
  }
  void Put(const std::string& rel, const std::string& text) { v_.Write(rel, text); }
  // Rewrites an indexed file as a later save would: in another second than the indexed one.
  void Edit(const std::string& rel, const std::string& text) {
    Put(rel, text);
    SetMtime(P(rel), ::time(nullptr) + 10 + edits_++);
  }
  int edits_ = 0;
  std::string P(const std::string& rel) const { return v_.root() + "/" + rel; }

  FullPassResult Full() {
    auto r = ReindexFull(S(), v_.root());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : FullPassResult{};
  }
  Drift DriftNow() {
    auto d = DriftReport(S(), v_.root());
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : Drift{};
  }
  DriftDelta Delta(bool fast) {
    auto d = DriftDeltaReport(S(), v_.root(), fast);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : DriftDelta{};
  }
  // Every row of the tables a pass writes, as text, in a fixed order.
  std::vector<std::string> Dump() { return testsupport::IndexDump(v_.root()); }
};

TEST_F(ReconcileTest, MatchingIndexHasNoDriftAndIsNotWritten) {
  Put("a.md", Note("a", "[[b]]"));
  Put("sub/b.md", Note("b", "text"));
  Full();
  const Drift d = DriftNow();
  EXPECT_FALSE(d.Any());
  EXPECT_TRUE(d.Added.empty() && d.Changed.empty() && d.Removed.empty());
  auto r = Reconcile(S(), v_.root());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Reindexed);
  EXPECT_FALSE(r->Any());
  EXPECT_EQ(r->Graph, nullptr);
  EXPECT_EQ(r->Dropped, 0);
}

TEST_F(ReconcileTest, BothReportsSeeAddsEditsAndDeletesButNotTouches) {
  Put("a.md", Note("a", "one"));
  Put("b.md", Note("b", "one"));
  Put("c.md", Note("c", "one"));
  Full();
  Put("new.md", Note("new", "fresh"));
  Edit("a.md", Note("a", "edited body"));
  ::unlink(P("c.md").c_str());
  SetMtime(P("b.md"), ::time(nullptr) + 5);  // touched, content the same

  const Drift d = DriftNow();
  EXPECT_EQ(d.Added, Paths{"new.md"});
  EXPECT_EQ(d.Changed, Paths{"a.md"});
  EXPECT_EQ(d.Removed, Paths{"c.md"});
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    DriftDelta delta = Delta(fast);
    EXPECT_EQ(delta.Drift.Added, d.Added);
    EXPECT_EQ(delta.Drift.Changed, d.Changed);
    EXPECT_EQ(delta.Drift.Removed, d.Removed);
    Paths ups;
    for (const auto& n : delta.Upserts) ups.push_back(n->Path);
    EXPECT_EQ(ups, (Paths{"a.md", "new.md"}));
    EXPECT_EQ(delta.RemovedIDs, Paths{"c"});
    EXPECT_TRUE(delta.Dropped.empty());
  }
}

TEST_F(ReconcileTest, MovesAndIdChanges) {
  Put("a.md", Note("keep", "x"));
  Put("b.md", Note("old-id", "x"));
  Full();
  std::filesystem::rename(P("a.md"), P("a2.md"));
  Edit("b.md", Note("new-id", "x"));
  DriftDelta delta = Delta(false);
  EXPECT_EQ(delta.Drift.Added, Paths{"a2.md"});
  EXPECT_EQ(delta.Drift.Changed, Paths{"b.md"});
  EXPECT_EQ(delta.Drift.Removed, Paths{"a.md"});
  // The moved note is updated under its id, not deleted; the replaced id goes.
  EXPECT_EQ(delta.RemovedIDs, Paths{"old-id"});
  ASSERT_EQ(delta.Upserts.size(), 2u);
  EXPECT_EQ(delta.Upserts[0]->Path, "a2.md");
  EXPECT_EQ(delta.Upserts[0]->EffectiveID(), "keep");
}

TEST_F(ReconcileTest, DuplicatesAndNotesThatStopParsing) {
  Put("b.md", Note("x", "indexed"));
  Put("bad.md", Note("bad", "fine for now"));
  Full();
  // An earlier file borrows the indexed id; an indexed file breaks; a new file never parsed.
  Put("a.md", Note("x", "borrower"));
  Edit("bad.md", "---\nid: bad\n");
  Put("worse.md", "---\ntitle: never closed\n");

  const Drift d = DriftNow();
  EXPECT_TRUE(d.Added.empty());
  EXPECT_EQ(d.Removed, Paths{"bad.md"});
  DriftDelta delta = Delta(true);
  EXPECT_TRUE(delta.Drift.Added.empty());
  EXPECT_EQ(delta.Drift.Removed, Paths{"bad.md"});
  EXPECT_EQ(delta.RemovedIDs, Paths{"bad"});
  ASSERT_EQ(delta.Dropped.size(), 3u);
  EXPECT_EQ(delta.Dropped[0].Path, "a.md");
  EXPECT_TRUE(errors::Is(delta.Dropped[0].Err, ErrDuplicateNoteID));
  EXPECT_NE(delta.Dropped[0].Err.Message().find("\"b.md\""), std::string::npos) << delta.Dropped[0].Err.Message();
  EXPECT_EQ(delta.Dropped[1].Path, "bad.md");
  EXPECT_EQ(delta.Dropped[2].Path, "worse.md");
  EXPECT_FALSE(errors::Is(delta.Dropped[2].Err, ErrDuplicateNoteID));
}

TEST_F(ReconcileTest, NeitherIndexedFirstClaimantWins) {
  Put("z.md", Note("z", "z"));
  Full();
  Put("m.md", Note("dup", "first"));
  Put("n.md", Note("dup", "second"));
  DriftDelta delta = Delta(false);
  EXPECT_EQ(delta.Drift.Added, Paths{"m.md"});
  ASSERT_EQ(delta.Dropped.size(), 1u);
  EXPECT_EQ(delta.Dropped[0].Path, "n.md");
}

// The stamp shortcut of a long-running owner: a file it read cleanly and whose stamp is unchanged
// is not read again; every edit that keeps the modification time, or even the second, is read.
TEST_F(ReconcileTest, StampShortcut) {
  Put("a.md", Note("a", "one"));
  Put("b.md", Note("b", "one"));
  Put("c.md", Note("c", "one"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  // Files written a moment ago cannot be trusted from their stamps; a read taken readAfter past a
  // file's last change (as it would be, seconds later) can.
  auto stored = [&](const std::string& rel) {
    std::string hash;
    EXPECT_TRUE(S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT retrieval_hash FROM notes WHERE path=?", rel));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (row) hash = q.Text(0);
      return Ok();
    }));
    return hash;
  };
  auto readAfter = [&](std::chrono::nanoseconds after) {
    std::vector<FileRead> reads;
    for (const char* rel : {"a.md", "b.md", "c.md"}) {
      struct stat st;
      if (::stat(P(rel).c_str(), &st) != 0) continue;
      const vault::FileStamp stamp = vault::StampOf(st);
      reads.push_back(FileRead{rel, stamp, std::max(stamp.mtimeNs, stamp.ctimeNs) + after.count(), stored(rel)});
    }
    cache.Remember(reads);
  };
  auto reread = [](const DriftDelta& d) {
    Paths out;
    for (const auto& f : d.Reread) out.push_back(f.path);
    return out;
  };
  auto fastDelta = [&](const Paths* mustRead = nullptr) {
    auto d = DriftDeltaReport(S(), v_.root(), true, cache, mustRead);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : DriftDelta{};
  };

  readAfter(3s);
  EXPECT_TRUE(reread(fastDelta()).empty());  // nothing read
  // A read taken within the window of the file system's clock proves nothing: read again.
  readAfter(1s);
  EXPECT_EQ(reread(fastDelta()), (Paths{"a.md", "b.md", "c.md"}));
  readAfter(3s);
  const Paths must{"b.md"};
  EXPECT_EQ(reread(fastDelta(&must)), must);
  // A file touched without a change is read, found the same, and trusted from that read on.
  SetMtime(P("c.md"), ::time(nullptr) - 100);
  EXPECT_EQ(reread(fastDelta()), Paths{"c.md"});

  // Edits that a whole-second (or any modification-time) shortcut misses; each pass ends where a
  // full reindex does.
  auto mtimeOf = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::stat(P(rel).c_str(), &st), 0);
    return st.st_mtim;
  };
  auto setMtime = [&](const std::string& rel, struct timespec t) {
    struct timespec ts[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, P(rel).c_str(), ts, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> edit;
    int changed, removed;
  };
  const std::vector<Case> cases = {
      {"same size, modification time put back to the nanosecond (rsync -t, tar)",
       [&] {
         const auto t = mtimeOf("a.md");
         Put("a.md", Note("a", "two"));
         setMtime("a.md", t);
       },
       1, 0},
      {"saved again within the same second",
       [&] {
         auto t = mtimeOf("b.md");
         Put("b.md", Note("b", "second save"));
         t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
         setMtime("b.md", t);
       },
       1, 0},
      {"renamed over another note of the same modification time",
       [&] {
         setMtime("c.md", mtimeOf("a.md"));
         std::filesystem::rename(P("c.md"), P("a.md"));
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    readAfter(3s);
    c.edit();
    auto r = ReconcileIncremental(S(), v_.root(), cache, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Changed, c.changed);
    EXPECT_EQ(r->Removed, c.removed);
    EXPECT_FALSE(DriftNow().Any());
  }

  // Without a record of what was read, every file is read.
  const auto t = mtimeOf("b.md");
  Put("b.md", Note("b", "3rd save"));
  setMtime("b.md", t);
  EXPECT_EQ(Delta(true).Drift.Changed, Paths{"b.md"});
  // However the root is spelled, the paths come out relative to it.
  Put("sub/d.md", Note("d", "new"));
  for (const std::string& root : {v_.root() + "/", v_.root() + "/.", v_.root() + "/sub/.."}) {
    auto d = DriftDeltaReport(S(), root, true);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Drift.Added, Paths{"sub/d.md"}) << root;
    EXPECT_EQ(d->Drift.Changed, Paths{"b.md"}) << root;
  }
}

// A pass that trusts the files' stamps reuses the note rows the previous one read while the index
// has not changed: whatever changes the index or the vault between two passes must still be seen.
TEST_F(ReconcileTest, KeptNoteRowsNeverHideAChange) {
  const Paths files{"a.md", "b.md", "c.md"};
  for (const auto& rel : files) Put(rel, Note(rel.substr(0, 1), "one"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  // Every file read seconds after its last change, with the note the index holds for it now.
  auto trust = [&] {
    std::vector<FileRead> reads;
    for (const auto& rel : files) {
      struct stat st;
      ASSERT_EQ(::stat(P(rel).c_str(), &st), 0);
      const vault::FileStamp stamp = vault::StampOf(st);
      std::string hash;
      ASSERT_TRUE(S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
        QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT retrieval_hash FROM notes WHERE path=?", rel));
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (row) hash = q.Text(0);
        return Ok();
      }));
      reads.push_back(FileRead{rel, stamp, std::max(stamp.mtimeNs, stamp.ctimeNs) + std::chrono::nanoseconds(3s).count(),
                                 hash});
    }
    cache.Remember(reads);
  };
  auto pass = [&](int changed) {
    auto r = ReconcileIncremental(S(), v_.root(), cache, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Changed, changed);
    EXPECT_EQ(r->Added + r->Removed, 0);
    EXPECT_FALSE(DriftNow().Any());
  };
  auto setHash = [](sql::DB& db, const char* rel) {
    return db.Exec("UPDATE notes SET retrieval_hash = 'stale' WHERE path = ?", std::string(rel));
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    int changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, 0},
      {"a note edited", [&] { Edit("a.md", Note("a", "edit " + std::to_string(edits_))); }, 1},
      {"a row written through the owner's writer",
       [&] { ASSERT_TRUE(S().Write([&](sql::Tx& tx) { return tx.Exec("UPDATE notes SET retrieval_hash = 'stale' WHERE path = 'b.md'"); })); },
       1},
      {"a row written by another connection",
       [&] {
         auto db = sql::DB::Open(S().Path(), sql::kReadWrite);
         ASSERT_TRUE(db) << db.error().Message();
         ASSERT_TRUE(setHash(*db, "c.md"));
       },
       1},
      {"a write that failed and was rolled back",
       [&] {
         EXPECT_FALSE(S().Write([&](sql::Tx& tx) -> Status {
           QELT_TRY(tx.Exec("UPDATE notes SET retrieval_hash = 'stale' WHERE path = 'a.md'"));
           return Fail(Errorf("refused"));
         }));
       },
       0},
      {"two passes' worth of rows written in a row",
       [&] {
         ASSERT_TRUE(S().Write([&](sql::Tx& tx) { return tx.Exec("UPDATE notes SET retrieval_hash = 'stale' WHERE path = 'a.md'"); }));
         ASSERT_TRUE(S().Write([&](sql::Tx& tx) { return tx.Exec("UPDATE notes SET retrieval_hash = 'stale' WHERE path = 'b.md'"); }));
       },
       2},
  };
  // Each case twice: once after a pass that read the rows, once after one that reused them.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round ? ", rows reused" : ""));
      trust();
      pass(0);
      if (round) pass(0);
      c.change();
      pass(c.changed);
    }
  }
  // A pass that fails while it writes leaves the cache ahead of the index; the next one, with the
  // rows it kept, still writes the change.
  ASSERT_TRUE(S().Write([](sql::Tx& tx) {
    return tx.ExecScript(
        "CREATE TRIGGER refuse_poison BEFORE UPDATE ON notes WHEN NEW.title = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END; "
        "CREATE TRIGGER refuse_poison_new BEFORE INSERT ON notes WHEN NEW.title = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  }));
  trust();
  pass(0);
  Edit("a.md", "---\nid: a\ntitle: poison\n---\nthree\n");
  EXPECT_FALSE(ReconcileIncremental(S(), v_.root(), cache, true));
  Edit("a.md", Note("a", "four"));
  pass(1);
}

// A pass that trusts the files' stamps reads the vault's folders again only when one of them has
// changed: a note made, deleted, renamed or moved, a folder made, renamed or deleted, is still seen
// by the pass after one that reused the listing. A folder changed within the racy window before
// the walk is read again by every pass.
TEST_F(ReconcileTest, FolderListingServesOnlyWhileNoFolderChanged) {
  Put("a.md", Note("a", "one"));
  Put("sub/b.md", Note("b", "one"));
  Put("sub/c.md", Note("c", "one"));
  Put("sub/deep/d.md", Note("d", "one"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  // One pass; the index then holds what a cold drift report sees; returns whether it read the folders.
  auto pass = [&] {
    const uint64_t before = FolderListingsForTest();
    auto r = ReconcileIncremental(S(), v_.root(), cache, true);
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(DriftNow().Any());
    return FolderListingsForTest() != before;
  };
  EXPECT_TRUE(pass());
  EXPECT_TRUE(pass()) << "folders made a moment ago are listed again";

  SetListingClockAheadForTest(std::chrono::nanoseconds(3s).count());
  struct ClockBack {
    ~ClockBack() { SetListingClockAheadForTest(0); }
  } back;
  // Waits until a change made now gets another change time than any folder of the vault has.
  auto settle = [&] {
    struct stat st;
    int64_t newest = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(v_.root())) {
      if (e.is_directory() && ::stat(e.path().c_str(), &st) == 0) newest = std::max(newest, vault::StampOf(st).ctimeNs);
    }
    ASSERT_EQ(::stat(v_.root().c_str(), &st), 0);
    newest = std::max(newest, vault::StampOf(st).ctimeNs);
    const std::string probe = v_.root() + "/.qelt/probe";
    ASSERT_TRUE(testsupport::Eventually([&] {
      WriteAll(probe, "x");
      return ::stat(probe.c_str(), &st) == 0 && vault::StampOf(st).ctimeNs > newest;
    }));
  };
  auto mv = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(P(from).c_str(), P(to).c_str()), 0) << from;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a note made in a folder", [&] { Put("sub/new.md", Note("new", "x")); }},
      {"a note deleted", [&] { ASSERT_EQ(::unlink(P("sub/c.md").c_str()), 0); }},
      {"a note renamed in its folder", [&] { mv("sub/b.md", "sub/b2.md"); }},
      {"a note moved to another folder", [&] { mv("sub/deep/d.md", "d.md"); }},
      {"a folder made with a note", [&] { Put("fresh/e.md", Note("e", "x")); }},
      {"a note made two folders down", [&] { Put("sub/deep/f.md", Note("f", "x")); }},
      {"a folder renamed", [&] { mv("sub/deep", "sub/deeper"); }},
      {"a folder deleted", [&] { std::filesystem::remove_all(P("fresh")); }},
      {"a note put in place of another", [&] {
         Put("sub/tmp.md", Note("b", "replaced"));
         mv("sub/tmp.md", "sub/b2.md");
       }},
  };
  pass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settle();
    EXPECT_FALSE(pass()) << "nothing changed: the listing serves";
    c.change();
    EXPECT_TRUE(pass());
  }
}

TEST_F(ReconcileTest, IncrementalPassesEndWhereAFullReindexDoes) {
  Put("hub.md", Note("hub", "links [[a]] [[b]] [[sub/c]]"));
  Put("a.md", Note("a", "to [[b]] #tag"));
  Put("b.md", Note("b", "back to [[a]]"));
  Put("sub/c.md", Note("c", "in a folder"));
  Put("a.md.d/x.md", Note("x", "a folder that sorts after a.md in bytes, before it in walk order"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  // Every write of the graph rows renews their stamp, which tells a stored ranker whether it still
  // describes them; a pass that writes nothing leaves it.
  auto stamp = [&] {
    int64_t v = 0;
    EXPECT_TRUE(S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(v, readGraphStamp(db));
      return Ok();
    }));
    return v;
  };
  const int64_t seeded = stamp();
  EXPECT_NE(seeded, 0);

  // Add (also in a new folder), change, remove, move, change an id, break one note.
  Put("new/d.md", Note("d", "links [[hub]] and [[c]]"));
  Edit("a.md", Note("a", "now links [[d]] only"));
  ::unlink(P("b.md").c_str());
  std::filesystem::rename(P("sub/c.md"), P("c-moved.md"));
  Edit("a.md.d/x.md", Note("x2", "renamed id"));
  Edit("hub.md", "---\nid: hub\n");
  auto r = ReconcileIncremental(S(), v_.root(), cache, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Reindexed);
  EXPECT_EQ(r->Added, 2);    // new/d.md, c-moved.md
  EXPECT_EQ(r->Changed, 2);  // a.md, a.md.d/x.md
  EXPECT_EQ(r->Removed, 3);  // b.md, sub/c.md, hub.md
  EXPECT_EQ(r->Dropped, 1);
  ASSERT_NE(r->Graph, nullptr);
  EXPECT_FALSE(DriftNow().Any());
  auto dropped = DroppedNotes(S());
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ((*dropped)[0].Path, "hub.md");

  EXPECT_NE(stamp(), seeded);
  const auto incremental = Dump();
  auto loaded = LoadGraph(S());
  ASSERT_TRUE(loaded);
  auto full = Full();
  EXPECT_EQ(incremental, Dump());
  testsupport::ExpectSameGraph(*full.graph, *r->Graph);
  testsupport::ExpectSameGraph(*full.graph, **loaded);

  // Nothing left to do: no write.
  const int64_t beforeDiff = stamp();
  auto again = ReconcileIncremental(S(), v_.root(), cache, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Reindexed);
  EXPECT_EQ(again->Graph, nullptr);
  EXPECT_EQ(stamp(), beforeDiff);

  // Knowing the graph the tables hold, a pass writes only the rows that differ, and still ends
  // where a full reindex does: links, tags, headings and notes come and go.
  cache.Seed(full.kept);
  cache.SetWrittenGraph(full.graph);
  Edit("a.md", Note("a", "# Heading\nnow links [[c]] #newtag"));
  Edit("hub.md", Note("hub", "fixed, links [[x2]]"));
  ::unlink(P("new/d.md").c_str());
  Put("e.md", Note("e", "## Sub\n[[a#heading]]"));
  auto diffPass = ReconcileIncremental(S(), v_.root(), cache, true);
  ASSERT_TRUE(diffPass) << diffPass.error().Message();
  EXPECT_TRUE(diffPass->Reindexed);
  EXPECT_EQ(cache.WrittenGraph(), diffPass->Graph);
  EXPECT_NE(stamp(), beforeDiff);
  const auto viaDiff = Dump();
  Full();
  EXPECT_EQ(viaDiff, Dump());
}

// An edit that feeds the graph build nothing new carries the written graph over; any edit that
// moves a heading, link, tag or frontmatter value builds it again. Either way the pass ends where
// a full reindex does.
TEST_F(ReconcileTest, EditsThatLeaveTheGraphAsItWasKeepIt) {
  Put("a.md", Note("a", "# Start\nlinks [[b]] #t\ntext"));
  Put("b.md", Note("b", "back to [[a]]"));
  Put("c.md", Note("c", "alone"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  cache.SetWrittenGraph(seed.graph);

  struct Case {
    const char* what;
    std::string text;  // the new a.md
    bool keepsGraph;
  } cases[] = {
      {"body text", Note("a", "# Start\nlinks [[b]] #t\ntext, more text\nand a line"), true},
      {"new link", Note("a", "# Start\nlinks [[b]] [[c]] #t\ntext"), false},
      {"body text again", Note("a", "# Start\nlinks [[b]] [[c]] #t\nother text"), true},
      {"link moved down a line", Note("a", "# Start\n\nlinks [[b]] [[c]] #t\nother text"), false},
      {"heading renamed", Note("a", "# Begin\n\nlinks [[b]] [[c]] #t\nother text"), false},
      {"tag added", Note("a", "# Begin\n\nlinks [[b]] [[c]] #t #u\nother text"), false},
      {"title changed", "---\nid: a\ntitle: A\n---\n# Begin\n\nlinks [[b]] [[c]] #t #u\nother text\n", false},
      // The last use of a tag goes, so its node does too; a note links itself.
      {"tag dropped, self link", "---\nid: a\ntitle: A\n---\n# Begin\n\nlinks [[b]] [[c]] [[a]] #t\nother text\n",
       false},
      {"links dropped", "---\nid: a\ntitle: A\n---\n# Begin\n\nno links #t\nother text\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = cache.WrittenGraph();
    Edit("a.md", c.text);
    auto r = ReconcileIncremental(S(), v_.root(), cache, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Changed, 1);
    ASSERT_NE(r->Graph, nullptr);
    EXPECT_EQ(r->Graph == before, c.keepsGraph);
    EXPECT_EQ(cache.WrittenGraph(), r->Graph);
    const auto incremental = Dump();
    auto full = Full();
    EXPECT_EQ(incremental, Dump());
    testsupport::ExpectSameGraph(*full.graph, *r->Graph);
  }

  // A pass whose write fails keeps the change in the cache but not in the graph tables: when the
  // same file comes round again, the graph is built again, not carried over from before the change.
  auto failWrites = [&](bool on) {
    ASSERT_TRUE(S().Write([on](sql::Tx& tx) {
      return tx.ExecScript(on ? "CREATE TRIGGER fail_notes BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'no'); END"
                              : "DROP TRIGGER fail_notes");
    }));
  };
  failWrites(true);
  Edit("a.md", Note("a", "links [[c]] only"));
  EXPECT_FALSE(ReconcileIncremental(S(), v_.root(), cache, true));
  failWrites(false);
  auto r = ReconcileIncremental(S(), v_.root(), cache, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Changed, 1);
  const auto incremental = Dump();
  auto full = Full();
  EXPECT_EQ(incremental, Dump());
  testsupport::ExpectSameGraph(*full.graph, *r->Graph);
}

// A pass told which files changed (as the file watcher sees them) looks at those and at the files
// the index leaves out, and ends where a walk of the whole vault does: the same delta as the
// walking pass with the modification-time shortcut, and the same tables as a full reindex.
TEST_F(ReconcileTest, PassesOverChangedPathsEndWhereWalkingPassesDo) {
  Put("hub.md", Note("hub", "links [[a]] [[b]]"));
  Put("a.md", Note("a", "to [[b]] #tag"));
  Put("b.md", Note("b", "back to [[a]]"));
  Put("sub/c.md", Note("c", "in a folder"));
  Put("dup-owner.md", Note("dup", "indexed first"));
  Put("z-dup.md", Note("dup", "left out: its id is taken"));
  auto seed = Full();
  NoteCache cache;
  cache.Seed(seed.kept);
  cache.SetWrittenGraph(seed.graph);

  struct Step {
    const char* what;
    std::function<void()> change;
    Paths changed;  // what the watcher reports
  };
  const std::vector<Step> steps = {
      {"body edit", [&] { Edit("a.md", Note("a", "to [[b]] #tag, and more")); }, {"a.md"}},
      {"link added, file added", [&] {
         Edit("b.md", Note("b", "back to [[a]] and [[d]]"));
         Put("new/d.md", Note("d", "fresh"));
       }, {"b.md", "new/d.md"}},
      {"moved keeping its id", [&] { std::filesystem::rename(P("sub/c.md"), P("c2.md")); }, {"sub/c.md", "c2.md"}},
      {"id changed", [&] { Edit("a.md", Note("a2", "renamed")); }, {"a.md"}},
      {"owner of a taken id gone: the left-out file comes in unreported",
       [&] { ::unlink(P("dup-owner.md").c_str()); }, {"dup-owner.md"}},
      {"a new file borrows an indexed id", [&] { Put("0-borrow.md", Note("hub", "borrower")); }, {"0-borrow.md"}},
      {"stops parsing", [&] { Edit("b.md", "---\nid: b\n"); }, {"b.md"}},
      {"no note files: a hidden folder, a skipped folder, a link, a non-note, nothing",
       [&] {
         Put(".hidden/h.md", Note("h", "hidden"));
         Put("node_modules/n.md", Note("n", "skipped"));
         std::filesystem::create_symlink(P("c2.md"), P("link.md"));
         Put("x.txt", "text");
       },
       {".hidden/h.md", "node_modules/n.md", "link.md", "x.txt", "never-there.md", "../outside.md"}},
      {"parses again, removed", [&] {
         Edit("b.md", Note("b", "whole again"));
         ::unlink(P("hub.md").c_str());
       }, {"b.md", "hub.md"}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    auto want = DriftDeltaReport(S(), v_.root(), true);
    ASSERT_TRUE(want) << want.error().Message();
    Paths look = st.changed;
    for (const auto& fe : S().droppedList().snapshot()) look.push_back(fe.Path);
    auto got = DriftDeltaForPaths(S(), v_.root(), look);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Drift.Added, want->Drift.Added);
    EXPECT_EQ(got->Drift.Changed, want->Drift.Changed);
    EXPECT_EQ(got->Drift.Removed, want->Drift.Removed);
    EXPECT_EQ(got->RemovedIDs, want->RemovedIDs);
    Paths gotUps, wantUps, gotDrops, wantDrops;
    for (const auto& n : got->Upserts) gotUps.push_back(n->Path);
    for (const auto& n : want->Upserts) wantUps.push_back(n->Path);
    for (const auto& fe : got->Dropped) gotDrops.push_back(fe.Path + ": " + fe.Err.Message());
    for (const auto& fe : want->Dropped) wantDrops.push_back(fe.Path + ": " + fe.Err.Message());
    EXPECT_EQ(gotUps, wantUps);
    EXPECT_EQ(gotDrops, wantDrops);

    auto r = ReconcilePaths(S(), v_.root(), cache, st.changed);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(DriftNow().Any());
    const auto viaPaths = Dump();
    // The same files left out (a full pass lists parse failures before duplicates).
    auto leftOut = [&] {
      Paths out;
      auto d = DroppedNotes(S());
      EXPECT_TRUE(d);
      if (d) {
        for (const auto& fe : *d) out.push_back(fe.Path);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const Paths dropped = leftOut();
    Full();
    EXPECT_EQ(viaPaths, Dump());
    EXPECT_EQ(dropped, leftOut());
  }
}

// The first pass of a long-running owner over an index in line with the vault writes no note row and
// builds no graph; the passes after it still end where a full reindex does, a change to the graph
// included. Over an index that differs, it writes what differs.
// A full pass that keeps the graph rows as they are stamps them when nothing had (an index an
// older build wrote), and otherwise leaves the stamp a stored ranker was checked against.
TEST_F(ReconcileTest, FullPassStampsKeptGraphRows) {
  Put("a.md", Note("a", "links [[b]] #t"));
  Put("b.md", Note("b", "back to [[a]]"));
  Full();
  auto stamp = [&] {
    int64_t v = 0;
    EXPECT_TRUE(S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(v, readGraphStamp(db));
      return Ok();
    }));
    return v;
  };
  const int64_t first = stamp();
  EXPECT_NE(first, 0);
  Full();
  EXPECT_EQ(stamp(), first) << "rows kept, stamp kept";
  ASSERT_TRUE(S().Write([](sql::Tx& tx) { return tx.ExecScript("PRAGMA user_version = 0"); }));
  const auto before = Dump();
  Full();
  EXPECT_NE(stamp(), 0);
  EXPECT_EQ(Dump(), before);
}

TEST_F(ReconcileTest, SeedingOverAMatchingIndexWritesNothing) {
  Put("a.md", Note("a", "# Top\nlinks [[b]] #t"));
  Put("b.md", Note("b", "back to [[a]]"));
  Put("bad.md", "---\nid: bad\n");
  Full();
  const auto before = Dump();
  auto guard = [&](bool on) {
    ASSERT_TRUE(S().Write([on](sql::Tx& tx) {
      return tx.ExecScript(on ? "CREATE TRIGGER no_note_writes BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'no'); END;"
                                "CREATE TRIGGER no_note_updates BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'no'); END;"
                                "CREATE TRIGGER no_note_deletes BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'no'); END;"
                              : "DROP TRIGGER no_note_writes; DROP TRIGGER no_note_updates; DROP TRIGGER no_note_deletes;");
    }));
  };
  guard(true);
  NoteCache cache;
  auto r = ReconcileSeeding(S(), v_.root(), cache);
  ASSERT_TRUE(r) << r.error().Message();
  guard(false);
  EXPECT_TRUE(r->Reindexed);
  EXPECT_EQ(r->Added, 2);
  EXPECT_EQ(r->Changed + r->Removed, 0);
  EXPECT_EQ(r->Dropped, 1);
  EXPECT_EQ(r->Graph, nullptr);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.GraphTablesCurrent());
  EXPECT_EQ(Dump(), before);

  // A body edit writes the note rows alone; a new link is written against the graph the tables hold.
  Edit("a.md", Note("a", "# Top\nlinks [[b]] #t\nmore"));
  auto body = ReconcilePaths(S(), v_.root(), cache, {"a.md"});
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->Changed, 1);
  EXPECT_EQ(cache.WrittenGraph(), nullptr);
  Edit("b.md", Note("b", "back to [[a#top]] #u"));
  auto link = ReconcilePaths(S(), v_.root(), cache, {"b.md"});
  ASSERT_TRUE(link) << link.error().Message();
  ASSERT_NE(link->Graph, nullptr);
  const auto viaPaths = Dump();
  auto full = Full();
  EXPECT_EQ(viaPaths, Dump());
  testsupport::ExpectSameGraph(*full.graph, *link->Graph);

  // Over an index that differs from the vault, the first pass writes the difference.
  Edit("a.md", Note("a", "# Top\nno links now"));
  Put("c.md", Note("c", "new [[a]]"));
  NoteCache fresh;
  auto drifted = ReconcileSeeding(S(), v_.root(), fresh);
  ASSERT_TRUE(drifted) << drifted.error().Message();
  EXPECT_EQ(drifted->Added, 3);
  EXPECT_EQ(drifted->Changed + drifted->Removed, 0);
  const auto seeded = Dump();
  Full();
  EXPECT_EQ(seeded, Dump());
}

TEST_F(ReconcileTest, FullReconcileReindexesOnDrift) {
  Put("a.md", Note("a", "x"));
  Full();
  Put("b.md", Note("b", "[[a]]"));
  Put("c.md", "---\nbroken\n");
  auto r = Reconcile(S(), v_.root());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Reindexed);
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(r->Dropped, 1);
  ASSERT_NE(r->Graph, nullptr);
  EXPECT_FALSE(DriftNow().Any());
}

// New files that change no indexed row (one that loses its id to an indexed note, one that does
// not parse) are still recorded as left out; once they are fixed, the record follows.
TEST_F(ReconcileTest, FullReconcileRecordsLeftOutFilesWithoutDrift) {
  Put("b.md", Note("x", "indexed"));
  Full();
  Put("a.md", Note("x", "borrower"));
  Put("c.md", "---\nbroken\n");
  auto r = Reconcile(S(), v_.root());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Reindexed);
  EXPECT_EQ(r->Dropped, 2);
  auto recorded = droppedFromIndexContext(S(), Context::Background());
  ASSERT_TRUE(recorded) << recorded.error().Message();
  ASSERT_EQ(recorded->size(), 2u);
  EXPECT_EQ((*recorded)[0].Path, "a.md");
  EXPECT_TRUE(errors::Is((*recorded)[0].Err, ErrDuplicateNoteID));
  EXPECT_EQ((*recorded)[1].Path, "c.md");

  std::filesystem::remove(P("c.md"));
  r = Reconcile(S(), v_.root());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Dropped, 1);
  recorded = droppedFromIndexContext(S(), Context::Background());
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ((*recorded)[0].Path, "a.md");
}

TEST_F(ReconcileTest, DriftReportHonoursItsContext) {
  Put("a.md", Note("a", "x"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto d = DriftReportContext(S(), ctx, v_.root());
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrCanceled));
}

TEST(NoteCacheTest, ApplyFollowsMovesAndIdChanges) {
  auto note = [](std::string id, std::string path) {
    auto n = std::make_shared<vault::ParsedNote>();
    n->FM.ID = std::move(id);
    n->Path = std::move(path);
    return n;
  };
  NoteCache c;
  c.Seed({note("a", "a.md"), note("b", "b.md"), note("c", "c.md")});
  // a moves, b's file now carries id b2, c is deleted.
  c.Apply({note("a", "z/a.md"), note("b2", "b.md")}, {"c", "unknown"});
  Paths got;
  for (const auto& n : c.Snapshot()) got.push_back(n->EffectiveID() + "@" + n->Path);
  EXPECT_EQ(got, (Paths{"b2@b.md", "a@z/a.md"}));
  EXPECT_EQ(c.Size(), 2u);
}

// A packed note comes back with every field a graph build or a comparison reads, lists that were
// never given told apart from empty ones; only its content is gone.
TEST(NoteCacheTest, PackedNotesComeBackWhole) {
  auto parsed = vault::Parse("dir/n.md",
                             "---\nid: n\ntype: gotcha\ntitle: T\nwhen: 2024-01-02\ntags: []\nrelated: [\"[[a]]\"]\n"
                             "do: d\ndont: x\nwhy: y\nsupersedes: old\nscope: [dev, ops]\nexpect_dead_refs: true\n"
                             "review_by: 2025-01-01\nsource: s\n---\n# H1\ntext [[b|B]] #tag\n## H2\n<!-- open\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  vault::ParsedNote& n = **parsed;
  n.Path = "dir/n.md";
  n.Mtime = 1700000000;
  n.Issues.push_back(vault::Issue{"elsewhere.md", "kind", "msg"});
  const std::string hash = retrievalHash(n);
  const std::string packed = PackNote(n);
  auto back = UnpackNote(packed);
  EXPECT_EQ(back->Path, n.Path);
  EXPECT_EQ(back->Key, n.Key);
  EXPECT_TRUE(back->FM == n.FM);
  EXPECT_FALSE(back->FM.Tags.IsNil());
  EXPECT_TRUE(back->FM.Stack.IsNil());
  EXPECT_EQ(back->Headings, n.Headings);
  EXPECT_EQ(back->Links, n.Links);
  EXPECT_EQ(back->Tags, n.Tags);
  EXPECT_EQ(back->Issues, n.Issues);
  EXPECT_EQ(back->Mtime, n.Mtime);
  EXPECT_TRUE(back->ContentReleased());
  EXPECT_EQ(retrievalHash(*back), hash);
  // The part a graph build reads leaves the time and the hash out.
  n.Mtime++;
  EXPECT_EQ(GraphPart(PackNote(n)), GraphPart(packed));
  n.Headings[0].Line++;
  EXPECT_NE(GraphPart(PackNote(n)), GraphPart(packed));
}

TEST(NoteCacheTest, SnapshotIsInWalkOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"a/b.md", "a.md", true},  // the folder "a" sorts before the file "a.md"
      {"a.md", "a/b.md", false}, {"a/b.md", "a/c.md", true}, {"B.md", "a.md", true},
      {"x.md", "x.md", false},   {"a", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(walkOrderLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// ---- owner waits ----

class OwnerWaitTest : public ReconcileTest {};

TEST_F(OwnerWaitTest, OpAppliedWaits) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(AwaitOpApplied(S(), ended, "", 0ns));

  auto name = EnqueueOp(S(), Op{.Kind = std::string(opKindDeletePending), .ID = "p1"});
  ASSERT_TRUE(name) << name.error().Message();
  auto timedOut = AwaitOpApplied(S(), Context::Background(), *name, 150ms);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(errors::Is(timedOut.error(), ErrOwnerNotIndexing));

  const std::string file = v_.qelt() + "/ops/" + *name;
  std::thread drainer([&] {
    std::this_thread::sleep_for(100ms);
    ::unlink(file.c_str());
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(AwaitOpApplied(S(), Context::Background(), *name, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // seen when it happened, not at the bound
  drainer.join();
}

TEST_F(OwnerWaitTest, CallerCancellationWinsOverTheLimit) {
  auto name = EnqueueOp(S(), Op{.Kind = std::string(opKindDeletePending), .ID = "p1"});
  ASSERT_TRUE(name);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(80ms);
    cancel();
  });
  auto st = AwaitOpApplied(S(), ctx, *name, 5s);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_FALSE(errors::Is(st.error(), ErrOwnerNotIndexing));
}

TEST_F(OwnerWaitTest, NoteIndexedAndOwnerCaughtUp) {
  Put("a.md", Note("a", "x"));
  Full();
  EXPECT_TRUE(AwaitNoteIndexed(S(), Context::Background(), "a", 1s));
  auto missing = AwaitNoteIndexed(S(), Context::Background(), "nope", 120ms);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrOwnerNotIndexing));

  EXPECT_TRUE(AwaitOwnerCaughtUp(S(), Context::Background(), v_.root(), 1s));
  Put("b.md", Note("b", "y"));
  auto behind = AwaitOwnerCaughtUp(S(), Context::Background(), v_.root(), 150ms);
  ASSERT_FALSE(behind);
  EXPECT_TRUE(errors::Is(behind.error(), ErrOwnerNotIndexing));

  // Another failure of the probe ends the wait at once.
  ASSERT_TRUE(S().Write([](sql::Tx& tx) { return tx.ExecScript("DROP TABLE notes"); }));
  const auto t0 = std::chrono::steady_clock::now();
  auto broken = AwaitNoteIndexed(S(), Context::Background(), "a", 30s);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(errors::Is(broken.error(), ErrOwnerNotIndexing));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// ---- reconcile through the owner ----

class ThroughOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { setDefaultOwnerWaitLimit(300ms); }
  void TearDown() override { setDefaultOwnerWaitLimit(0ns); }
  void Put(const std::string& rel, const std::string& text) { v_.Write(rel, text); }
  // A live owner on another host: alive while its record is younger than 30 s.
  std::string ForeignOwner(bool preemptible) {
    const std::string rec = std::string("{\"pid\":4242,\"host\":\"elsewhere.invalid\",\"role\":\"qelt watch\",") +
                            "\"preemptible\":" + (preemptible ? "true" : "false") +
                            ",\"started_at\":1,\"nonce\":\"n1\"}";
    WriteAll(v_.lock(), rec);
    return rec;
  }
  Drift DriftRO() {
    auto ro = OpenReadOnly(v_.root());
    EXPECT_TRUE(ro) << ro.error().Message();
    if (!ro) return {};
    auto d = DriftReport(**ro, v_.root());
    EXPECT_TRUE(d);
    return d ? *d : Drift{};
  }
  TempVault v_;
};

TEST_F(ThroughOwnerTest, WithoutOwnerItReconcilesAndLeavesNoClaim) {
  Put("a.md", Note("a", "x"));
  ASSERT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  EXPECT_FALSE(Exists(v_.lock()));
  EXPECT_FALSE(DriftRO().Any());
  Put("b.md", Note("b", "y"));
  ::unlink((v_.root() + "/a.md").c_str());
  ASSERT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  EXPECT_FALSE(DriftRO().Any());
}

TEST_F(ThroughOwnerTest, LiveOwnerIsWaitedForNotPreempted) {
  Put("a.md", Note("a", "x"));
  ASSERT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  for (bool preemptible : {false, true}) {
    SCOPED_TRACE(preemptible);
    const std::string rec = ForeignOwner(preemptible);
    // Nothing to catch up: done at once.
    EXPECT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
    Put("a.md", Note("a", "edited " + std::to_string(preemptible)));
    auto st = reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init");
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrOwnerNotIndexing));
    EXPECT_EQ(ReadAll(v_.lock()), rec);
    // The owner's catching up ends the wait.
    ::unlink(v_.lock().c_str());
    ASSERT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  }
}

TEST_F(ThroughOwnerTest, WaitEndsWhenTheOwnerCatchesUp) {
  Put("a.md", Note("a", "x"));
  ASSERT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  auto lock = AcquireOwnerLock(v_.qelt(), "qelt watch", false);
  ASSERT_TRUE(lock);
  auto owned = OpenOwned(v_.root(), *lock);
  ASSERT_TRUE(owned);
  Put("b.md", Note("b", "y"));
  setDefaultOwnerWaitLimit(5s);
  std::thread owner([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(Reconcile(**owned, v_.root()));
  });
  EXPECT_TRUE(reconcileOneShotThroughOwner(Context::Background(), v_.root(), "qelt init"));
  owner.join();
  (void)(*owned)->Close();
  (void)(*lock)->Release();
}

TEST_F(ThroughOwnerTest, PreemptedDuringThePassWaitsForTheNewOwner) {
  Put("a.md", Note("a", "x"));
  struct Case {
    std::string name;
    Error passErr;  // what the pass returns after the takeover
    bool waits;
  };
  const Error other = Error::New("disk on fire");
  const std::vector<Case> cases = {
      {"succeeded", Error(), true},
      {"read-only", Error::Wrap(ErrReadOnly, "write"), true},
      {"other failure", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int waited = 0;
    std::shared_ptr<OwnerLock> preempter;
    auto st = reconcileOneShotThroughOwnerWithHooks(
        Context::Background(), v_.root(), "qelt sync",
        [&](const Context&, Store& ro, std::string_view, std::chrono::nanoseconds bound) -> Status {
          waited++;
          EXPECT_TRUE(ro.ReadOnly());
          EXPECT_EQ(bound, 300ms);
          return Fail(ErrOwnerNotIndexing);
        },
        [&](Store&, std::string_view) -> Result<Reconciliation> {
          auto l = AcquireOwnerLock(v_.qelt(), "qelt watch", false);
          EXPECT_TRUE(l) << l.error().Message();
          if (l) preempter = *l;
          if (c.passErr) return Fail(c.passErr);
          return Reconciliation{};
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(waited, c.waits ? 1 : 0);
    EXPECT_EQ(errors::Is(st.error(), ErrOwnerNotIndexing), c.waits);
    if (!c.waits) {
      EXPECT_TRUE(errors::Is(st.error(), other));
    }
    // The takeover's record is not ours to remove.
    ASSERT_TRUE(preempter);
    EXPECT_TRUE(preempter->Held());
    (void)preempter->Release();
  }
}

}  // namespace
}  // namespace qelt::index
