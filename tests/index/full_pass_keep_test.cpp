// A full pass over an index that already holds the vault leaves the rows it would write unchanged
// where they are, and still ends with exactly the tables a pass into an empty index writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/store.h"
#include "support/files.h"
#include "support/index_dump.h"
#include "support/owned_vault.h"
#include "support/temp_vault.h"

namespace qelt::index {
namespace {

using testsupport::IndexDump;
using testsupport::TempVault;

class FullPassKeepTest : public testsupport::OwnedVault {
 protected:
  void Pass() {
    auto r = ReindexFull(*store_, v_.root());
    ASSERT_TRUE(r) << r.error().Message();
  }

  // What a full pass writes into an empty index of a copy of the vault's files.
  std::vector<std::string> FreshDump() {
    TempVault copy;
    std::filesystem::remove_all(copy.root());
    testsupport::CopyVaultFiles(v_.root(), copy.root());
    auto lock = AcquireOneShotOwnerLock(copy.qelt(), "qelt index");
    EXPECT_TRUE(lock) << lock.error().Message();
    if (!lock) return {};
    auto s = OpenOwned(copy.root(), *lock);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    auto r = ReindexFull(**s, copy.root());
    EXPECT_TRUE(r) << r.error().Message();
    (void)(*s)->Close();
    (void)(*lock)->Release();
    return IndexDump(copy.root());
  }

  // The full-text index's own storage and the rows' places: they change whenever a row is written.
  std::vector<std::string> Storage() {
    auto out = Rows("SELECT id, hex(block) FROM search_index_data ORDER BY id");
    for (auto& r : Rows("SELECT rowid, id FROM notes ORDER BY rowid")) out.push_back(r);
    for (auto& r : Rows("SELECT rowid, id FROM nodes ORDER BY rowid")) out.push_back(r);
    for (auto& r : Rows("SELECT rowid, source, target FROM edges ORDER BY rowid")) out.push_back(r);
    return out;
  }
};

TEST_F(FullPassKeepTest, UnchangedVaultRewritesNothing) {
  v_.Write("a.md", "---\nid: a\ntitle: A\ntags: [infra]\ndo: keep it\n---\n# A\nSee [[b]] #ops\n## Part\ntext\n");
  v_.Write("sub/b.md", "---\nid: b\nscope: [team]\n---\nback to [[a]]\n");
  v_.Write("c.md", "no frontmatter, links [[missing]]\n");
  Pass();
  const auto before = Storage();
  const auto dump = IndexDump(v_.root());
  Pass();
  EXPECT_EQ(Storage(), before);
  EXPECT_EQ(IndexDump(v_.root()), dump);

  // A file touched without a change keeps its full-text row; only its notes row takes the time.
  testsupport::SetMtime(v_.Path("c.md"), 1700000000);
  Pass();
  EXPECT_EQ(Storage(), before);
  EXPECT_EQ(Rows("SELECT mtime FROM notes WHERE id = 'c'"), std::vector<std::string>{"1700000000"});
}

// Each step changes the vault (or the index) the way a user or another writer would; after it, a
// full pass over the existing index must write what a pass into an empty index writes.
TEST_F(FullPassKeepTest, ChangedVaultEndsAsAFreshPass) {
  v_.Write("a.md", "---\nid: a\ntitle: A\n---\n# A\nSee [[b]] and [[c]]\n");
  v_.Write("b.md", "---\nid: b\n---\nback to [[a]] #ops\n");
  v_.Write("c.md", "plain note about caches\n");
  v_.Write("d.md", "---\nid: d\ntags: [x]\n---\nfourth\n");
  Pass();
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"body edited", [&] { v_.Write("a.md", "---\nid: a\ntitle: A\n---\n# A\nSee [[b]] only, and latency\n"); }},
      {"note removed", [&] { std::remove(v_.Path("c.md").c_str()); }},
      {"note added", [&] { v_.Write("e.md", "---\nid: e\n---\nnew note linking [[d]]\n"); }},
      {"title only", [&] { v_.Write("e.md", "---\nid: e\ntitle: Renamed\n---\nnew note linking [[d]]\n"); }},
      {"modification time only", [&] { testsupport::SetMtime(v_.Path("e.md"), 1700000000); }},
      {"two notes swap paths",
       [&] {
         std::filesystem::rename(v_.Path("b.md"), v_.Path("tmp.md"));
         std::filesystem::rename(v_.Path("d.md"), v_.Path("b.md"));
         std::filesystem::rename(v_.Path("tmp.md"), v_.Path("d.md"));
       }},
      {"id moves to another file",
       [&] {
         v_.Write("f.md", "---\nid: a\n---\nnewcomer borrowing a's id\n");
         v_.Write("a.md", "---\nid: a2\ntitle: A\n---\n# A\nSee [[b]] only, and latency\n");
       }},
      {"columns the pass does not write, set by another writer", [&] {
         Exec("UPDATE notes SET summary_short = 'short', local_version = 3 WHERE id = 'e'");
       }},
      {"a stray full-text row", [&] {
         Exec("INSERT INTO search_index(node_id, kind, anchor, title, body) VALUES('note:zz', 'note', '', 'Z', 'z')");
       }},
      {"a full-text row's title edited by hand",
       [&] { Exec("UPDATE search_index SET title = 'x' WHERE node_id = 'note:d'"); }},
      {"graph rows edited by hand", [&] { Exec("UPDATE nodes SET label = 'x' WHERE id = 'note:e'"); }},
      {"everything removed", [&] {
         for (const char* f : {"a.md", "b.md", "d.md", "e.md", "f.md"}) std::remove(v_.Path(f).c_str());
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Pass();
    EXPECT_EQ(IndexDump(v_.root()), FreshDump());
  }
}

// The graph tables are kept only when every row holds what a fresh write puts in its place: the
// stored rows are checked in ranges of rowids, each row looked up by its id, so rows out of their
// place, of another type, missing or extra must all lead to a rewrite.
TEST_F(FullPassKeepTest, GraphRowsOutOfPlaceOrOfAnotherTypeAreWrittenAgain) {
  // Enough headings that a source's run of edges crosses the ranges the check cuts.
  std::string big = "---\nid: big\ntags: [ops]\n---\n";
  for (int i = 0; i < 12; i++) big += "## Part " + std::to_string(i) + "\ntext [[a]]\n";
  v_.Write("big.md", big);
  v_.Write("a.md", "---\nid: a\ntitle: A\n---\n# A\nSee [[big]] #ops\n## Two\n");
  v_.Write("b.md", "---\nid: b\n---\nback to [[a]] and [[big#Part 3]]\n");
  Pass();
  // Every value with its type, in rowid order: what a fresh write leaves.
  auto graphRows = [&] {
    auto out = Rows("SELECT id, typeof(label), label, community, typeof(community), attrs FROM nodes ORDER BY rowid");
    for (auto& r : Rows("SELECT source, target, relation, confidence, typeof(weight), weight, source_loc FROM edges "
                        "ORDER BY rowid")) {
      out.push_back(r);
    }
    return out;
  };
  const auto fresh = graphRows();
  const auto places = Storage();
  Pass();
  ASSERT_EQ(Storage(), places) << "an unchanged graph must be kept where it is";

  const std::vector<std::pair<const char*, const char*>> edits = {
      {"a node row moved to the end",
       "CREATE TEMP TABLE t AS SELECT * FROM nodes WHERE id = 'note:a'; DELETE FROM nodes WHERE id = 'note:a'; "
       "INSERT INTO nodes SELECT * FROM t; DROP TABLE t"},
      {"an edge row moved to the end, splitting its source's run",
       "CREATE TEMP TABLE t AS SELECT * FROM edges WHERE rowid = (SELECT min(rowid) FROM edges WHERE source = "
       "'note:big'); DELETE FROM edges WHERE rowid = (SELECT min(rowid) FROM edges WHERE source = 'note:big'); "
       "INSERT INTO edges SELECT * FROM t; DROP TABLE t"},
      {"a label stored as a blob", "UPDATE nodes SET label = CAST(label AS BLOB) WHERE id = 'note:a'"},
      {"a community renumbered", "UPDATE nodes SET community = community + 100 WHERE id = 'note:b'"},
      {"a community cleared", "UPDATE nodes SET community = NULL WHERE id = 'note:b'"},
      {"a stray node row", "INSERT INTO nodes(id, kind, label) VALUES('zz', 'tag', 'zz')"},
      {"a node row gone", "DELETE FROM nodes WHERE id = (SELECT max(id) FROM nodes)"},
      {"an edge row gone", "DELETE FROM edges WHERE rowid = (SELECT max(rowid) FROM edges)"},
      {"a stray edge row of a node that has edges",
       "INSERT INTO edges SELECT source, 'note:zz', relation, confidence, confidence_score, weight, source_loc "
       "FROM edges WHERE source = 'note:a' LIMIT 1"},
      {"a stray edge row of no node",
       "INSERT INTO edges SELECT 'zzz', target, relation, confidence, confidence_score, weight, source_loc "
       "FROM edges LIMIT 1"},
      {"an edge weight changed", "UPDATE edges SET weight = weight + 1 WHERE rowid = (SELECT min(rowid) FROM edges)"},
  };
  for (const auto& [what, sql] : edits) {
    SCOPED_TRACE(what);
    Exec(sql);
    ASSERT_NE(graphRows(), fresh) << "the edit changed nothing";
    Pass();
    EXPECT_EQ(graphRows(), fresh);
  }
}

}  // namespace
}  // namespace qelt::index
