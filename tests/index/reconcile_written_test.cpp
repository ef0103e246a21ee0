// The pass of a note that the owner has just written itself: it ends where an incremental pass
// does when that note is the only change, links of other notes to it resolve, other edits on disk
// wait for the next pass, and a note that cannot be folded in on its own is left to a whole pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "index/drift.h"
#include "index/note_cache.h"
#include "index/pipeline.h"
#include "index/reconcile.h"
#include "index/reconcile_written.h"
#include "support/files.h"
#include "support/graph_equal.h"
#include "support/index_dump.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

std::string Note(const std::string& id, const std::string& body) {
  return "---\nid: " + id + "\ntitle: " + id + "\n---\n" + body + "\n";
}

class ReconcileWrittenTest : public testsupport::OwnedVault {
 protected:
  void SetUp() override {
    v_.MakeQeltDir();
    OwnedVault::SetUp();
    if (HasFatalFailure()) return;
    v_.Write("a.md", Note("a", "see [[new]] and [[b]] #t"));
    v_.Write("b.md", Note("b", "back to [[a]]"));
    v_.Write("sub/c.md", Note("c", "# Heading\nalone"));
    Seed();
  }
  // The cache as an owner holds it after its full pass.
  void Seed() {
    auto full = ReindexFull(S(), v_.root());
    ASSERT_TRUE(full) << full.error().Message();
    cache_.Seed(full->kept);
    cache_.SetWrittenGraph(full->graph);
  }
  std::optional<Reconciliation> Written(const std::string& rel) {
    auto r = ReconcileWritten(S(), v_.root(), cache_, rel);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }
  // The tables and graph after the pass equal those of a full reindex of the vault.
  void ExpectAsFullReindex(const Reconciliation& r) {
    const auto after = testsupport::IndexDump(v_.root());
    auto full = ReindexFull(S(), v_.root());
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_EQ(after, testsupport::IndexDump(v_.root()));
    ASSERT_NE(r.Graph, nullptr);
    testsupport::ExpectSameGraph(*full->graph, *r.Graph);
  }
  NoteCache cache_;
};

TEST_F(ReconcileWrittenTest, TheNewNoteAndTheLinksToItAsAFullReindexGivesThem) {
  v_.Write("entities/new.md", Note("new", "links [[c#heading]] #t"));
  auto r = Written("entities/new.md");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reindexed);
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(r->Changed + r->Removed, 0);
  ASSERT_NE(r->Graph, nullptr);
  // a's link to [[new]] resolves now.
  bool linked = false;
  for (const auto& e : r->Graph->Neighbors("note:a")) linked = linked || e.Target == "note:new";
  EXPECT_TRUE(linked);
  EXPECT_FALSE(DriftReport(S(), v_.root())->Any());
  ExpectAsFullReindex(*r);
}

// Notes that bring vertices of their own (a tag nobody used, a note nobody linked to) while no
// other note's links change: the communities can be worked out ahead of the graph, and still come
// out as a full reindex numbers them.
TEST_F(ReconcileWrittenTest, NewVerticesAsAFullReindexNumbersThem) {
  v_.Write("entities/fresh.md", Note("fresh", "links [[b]] and [[sub/c]] #brandnew #t"));
  auto r = Written("entities/fresh.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Added, 1);
  ExpectAsFullReindex(*r);
  Seed();
  v_.Write("entities/second.md", Note("second", "alone #another"));
  r = Written("entities/second.md");
  ASSERT_TRUE(r);
  ExpectAsFullReindex(*r);
}

TEST_F(ReconcileWrittenTest, ARewriteIsAChangeAndTheSameVersionNone) {
  v_.Write("entities/new.md", Note("new", "first"));
  ASSERT_TRUE(Written("entities/new.md"));
  v_.Write("entities/new.md", Note("new", "second, longer text"));
  auto r = Written("entities/new.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Changed, 1);
  EXPECT_EQ(r->Added, 0);
  ExpectAsFullReindex(*r);
  Seed();
  auto same = Written("entities/new.md");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Reindexed);
  EXPECT_EQ(same->Graph, nullptr);
}

TEST_F(ReconcileWrittenTest, OtherEditsOnDiskWaitForTheNextPass) {
  v_.Write("b.md", Note("b", "edited meanwhile"));
  testsupport::SetMtime(v_.root() + "/b.md", ::time(nullptr) + 10);
  v_.Write("entities/new.md", Note("new", "text"));
  auto r = Written("entities/new.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Added, 1);
  auto d = DriftReport(S(), v_.root());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Changed, std::vector<std::string>{"b.md"});
  EXPECT_TRUE(d->Added.empty());
}

TEST_F(ReconcileWrittenTest, NotesThatNeedTheWholeVaultAreLeftAlone) {
  const auto before = testsupport::IndexDump(v_.root());
  struct Case {
    const char* what;
    std::string rel, text;
  } cases[] = {
      {"the index holds its id under another path", "entities/b.md", Note("b", "a second b")},
      {"the index holds its path under another id", "b.md", Note("b2", "b renamed")},
      {"it does not parse", "entities/bad.md", "---\nid: [unclosed\n---\n"},
      {"it is gone", "entities/none.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.text.empty()) v_.Write(c.rel, c.text);
    EXPECT_FALSE(Written(c.rel));
    EXPECT_EQ(before, testsupport::IndexDump(v_.root()));
    if (!c.text.empty() && c.rel != "b.md") std::filesystem::remove(v_.root() + "/" + c.rel);
  }
  v_.Write("b.md", Note("b", "back to [[a]]"));
  NoteCache empty;
  v_.Write("entities/new.md", Note("new", "text"));
  auto r = ReconcileWritten(S(), v_.root(), empty, "entities/new.md");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // no cache of an earlier pass
}

}  // namespace
}  // namespace qelt::index
