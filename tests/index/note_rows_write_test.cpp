// The note side of the index writes: each note keeps exactly one full-text row through incremental
// writes (edits, removals, id changes, moves, two files trading ids), whether or not the full-text
// rows sit at their notes' rowids; a note gives up its body once its rows are written but keeps its
// hash.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/build_graph.h"
#include "index/graph_diff.h"
#include "index/load_graph.h"
#include "index/pipeline.h"
#include "index/retrieval_hash.h"
#include "index/rows.h"
#include "support/graph_equal.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

class NoteRowsWriteTest : public testsupport::OwnedVault {
 protected:
  FullPassResult Pass() {
    auto r = ReindexFull(*store_, v_.root());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : FullPassResult{};
  }
};

struct File {
  std::string path, content;
};

vault::ParsedNotePtr parsed(const File& f) {
  auto n = vault::Parse(f.path, f.content);
  EXPECT_TRUE(n) << f.path;
  return n ? *n : nullptr;
}

TEST_F(NoteRowsWriteTest, IncrementalWritesKeepOneFullTextRowPerNote) {
  const std::vector<File> initial = {{"a.md", "---\nid: a\n---\nalpha\n"},
                                     {"b.md", "---\nid: b\n---\nbeta\n"},
                                     {"c.md", "---\nid: c\n---\ngamma\n"},
                                     {"x.md", "---\nid: x\n---\nex\n"},
                                     {"y.md", "---\nid: y\n---\nwhy\n"}};
  struct Case {
    std::string name;
    std::vector<File> upserts;
    std::vector<std::string> removed;
    std::vector<std::string> want;  // node_id|body of every full-text row, by node id
  };
  const std::vector<Case> cases = {
      {"edit", {{"a.md", "---\nid: a\n---\nalpha two\n"}}, {},
       {"note:a|alpha two", "note:b|beta", "note:c|gamma", "note:x|ex", "note:y|why"}},
      {"remove", {}, {"b", "c"}, {"note:a|alpha", "note:x|ex", "note:y|why"}},
      {"add", {{"d.md", "---\nid: d\n---\ndelta\n"}}, {},
       {"note:a|alpha", "note:b|beta", "note:c|gamma", "note:d|delta", "note:x|ex", "note:y|why"}},
      {"id changed in place", {{"a.md", "---\nid: a2\n---\nalpha renamed\n"}}, {"a"},
       {"note:a2|alpha renamed", "note:b|beta", "note:c|gamma", "note:x|ex", "note:y|why"}},
      {"moved", {{"sub/c.md", "---\nid: c\n---\ngamma moved\n"}}, {},
       {"note:a|alpha", "note:b|beta", "note:c|gamma moved", "note:x|ex", "note:y|why"}},
      // Each insert replaces the other file's notes row by its path before that id comes up.
      {"two files trade ids",
       {{"x.md", "---\nid: y\n---\nwhy now in x\n"}, {"y.md", "---\nid: x\n---\nex now in y\n"}},
       {},
       {"note:a|alpha", "note:b|beta", "note:c|gamma", "note:x|ex now in y", "note:y|why now in x"}},
  };
  enum class Write { kGraphTables, kGraphDiff };
  for (const Case& c : cases) {
    for (bool paired : {true, false}) {
      for (Write how : {Write::kGraphTables, Write::kGraphDiff}) {
        SCOPED_TRACE(c.name + (paired ? ", paired rows" : ", unpaired rows") +
                     (how == Write::kGraphDiff ? ", graph diff" : ", graph tables"));
        for (const File& f : initial) v_.Write(f.path, f.content);
        const FullPassResult pass = Pass();
        ASSERT_TRUE(pass.graph);
        if (!paired) {
          // As an index written before rows were paired may hold them: every full-text row one
          // rowid off its note, so new notes' rowids are taken too.
          Exec(
              "CREATE TEMP TABLE keep AS SELECT rowid AS r, node_id, kind, anchor, title, body FROM search_index;"
              "DELETE FROM search_index;"
              "INSERT INTO search_index(rowid,node_id,kind,anchor,title,body) "
              "SELECT r+1, node_id, kind, anchor, title, body FROM keep;"
              "DROP TABLE keep;");
        }
        std::vector<vault::ParsedNotePtr> upserts;
        for (const File& f : c.upserts) upserts.push_back(parsed(f));
        const graph::BuildResult next = graph::BuildGraph(upserts);
        auto n = how == Write::kGraphDiff
                     ? IndexVaultIncrementalFrom(*store_, upserts, c.removed, *pass.graph, *next.graph)
                     : IndexVaultIncremental(*store_, upserts, c.removed, *next.graph);
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(Rows("SELECT node_id, body FROM search_index ORDER BY node_id"), c.want);
        EXPECT_EQ(Rows("SELECT 'note:' || id FROM notes ORDER BY id").size(), c.want.size());
        if (paired) {
          // Every full-text row still sits at its note's rowid, so the next write finds it at once.
          EXPECT_EQ(StoredInt("SELECT count(*) FROM notes n JOIN search_index s ON s.rowid = n.rowid AND "
                              "s.node_id = 'note:' || n.id"),
                    static_cast<int64_t>(c.want.size()));
        }
        for (const auto& u : upserts) EXPECT_TRUE(u->ContentReleased());
      }
    }
  }
}

TEST_F(NoteRowsWriteTest, AWrittenNoteKeepsItsHashAndRefusesToGiveRowsAgain) {
  v_.Write("a.md", "---\nid: a\ntags: [t]\n---\nthe body\n");
  const FullPassResult pass = Pass();
  ASSERT_EQ(pass.kept.size(), 1u);
  const vault::ParsedNote& n = *pass.kept[0];
  EXPECT_TRUE(n.ContentReleased());
  EXPECT_TRUE(n.Body.empty());
  EXPECT_TRUE(n.Raw.empty());
  EXPECT_EQ(retrievalHash(n), Rows("SELECT retrieval_hash FROM notes WHERE id='a'").front());
  EXPECT_EQ(retrievalHash(n), retrievalHash(*parsed({"a.md", "---\nid: a\ntags: [t]\n---\nthe body\n"})));
  // Rows computed from a note without its body would silently index an empty note.
  EXPECT_FALSE(noteRows(n));
  auto again = IndexVault(*store_, pass.kept, *pass.graph);
  EXPECT_FALSE(again);
  EXPECT_EQ(Rows("SELECT body FROM search_index"), std::vector<std::string>{"the body t"});
  // What the graph reads is all still there.
  EXPECT_EQ(n.FM.Tags.size(), 1u);
  EXPECT_EQ(n.Key, "a");
}

TEST_F(NoteRowsWriteTest, AFullPassOverAnIndexedVaultLeavesTheFullTextIndexAsAFreshOneWould) {
  for (int i = 0; i < 60; i++) {
    v_.Write(fmt::format("n{}.md", i), fmt::format("---\nid: n{}\n---\nword{} shared words here\n", i, i));
  }
  Pass();
  const auto schema = Rows("SELECT sql FROM sqlite_master WHERE name='search_index'");
  const auto fresh = Rows("SELECT id, block FROM search_index_data ORDER BY id");
  for (int i = 0; i < 3; i++) Pass();
  // Deleting the old rows one by one would leave their removal in the index, pass after pass.
  EXPECT_EQ(Rows("SELECT id, block FROM search_index_data ORDER BY id"), fresh);
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='search_index'"), schema);
  EXPECT_EQ(Rows("SELECT node_id FROM search_index WHERE search_index MATCH 'word7'"), std::vector<std::string>{"note:n7"});
  EXPECT_EQ(StoredInt("SELECT count(*) FROM search_index WHERE search_index MATCH 'shared'"), 60);
}

TEST_F(NoteRowsWriteTest, GraphTablesHoldEveryNodeAndEdgeWhateverTheirNumber) {
  // Rows go in many to a statement: counts below, at and past a statement's worth, with a
  // remainder.
  for (int notes : {1, 7, 32, 45}) {
    SCOPED_TRACE(notes);
    std::vector<vault::ParsedNotePtr> parsedNotes;
    for (int i = 0; i < notes; i++) {
      parsedNotes.push_back(parsed({fmt::format("n{}.md", i), fmt::format("---\nid: n{}\ntags: [t{}]\n---\n# Head {}\n"
                                                                          "[[n{}]] [[n{}#head-{}]] #inline{}\n",
                                                                          i, i % 5, i, (i + 1) % notes, (i * 7) % notes,
                                                                          (i * 7) % notes, i % 3)}));
    }
    const graph::BuildResult built = graph::BuildGraph(parsedNotes);
    ASSERT_TRUE(IndexVault(*store_, parsedNotes, *built.graph));
    EXPECT_EQ(StoredInt("SELECT count(*) FROM nodes"), built.graph->NodeCount());
    EXPECT_EQ(StoredInt("SELECT count(*) FROM edges"), built.graph->EdgeCount());
    auto loaded = LoadGraph(*store_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    testsupport::ExpectSameGraph(*built.graph, **loaded);
  }
}

TEST_F(NoteRowsWriteTest, AGraphDiffThatRenumbersMostRowsLeavesTheTablesAsAFullWriteWould) {
  // Enough rows that the community index is rebuilt rather than kept up row by row.
  std::vector<vault::ParsedNotePtr> notes;
  for (int i = 0; i < 1200; i++) {
    notes.push_back(parsed({fmt::format("n{}.md", i),
                            fmt::format("---\nid: n{}\n---\n# A\n# B\n# C\n# D\n[[n{}]]\n", i, (i + 1) % 1200)}));
  }
  const graph::BuildResult prev = graph::BuildGraph(notes);
  ASSERT_TRUE(IndexVault(*store_, notes, *prev.graph));
  const auto indexDef = Rows("SELECT sql FROM sqlite_master WHERE name='idx_nodes_community'");
  ASSERT_EQ(indexDef.size(), 1u);

  const graph::BuildResult next = graph::BuildGraph(notes);
  for (const graph::NodePtr& n : next.graph->Nodes()) n->Community = (n->Community + 7) % 5;
  ASSERT_GE(next.graph->NodeCount(), 4096);
  auto n = IndexVaultIncrementalFrom(*store_, {}, {}, *prev.graph, *next.graph);
  ASSERT_TRUE(n) << n.error().Message();

  auto loaded = LoadGraph(*store_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  testsupport::ExpectSameGraph(*next.graph, **loaded);
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='idx_nodes_community'"), indexDef);
  EXPECT_EQ(Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The rebuilt index answers as the table does.
  EXPECT_EQ(StoredInt("SELECT count(*) FROM nodes INDEXED BY idx_nodes_community WHERE community = 2"),
            StoredInt("SELECT count(*) FROM nodes NOT INDEXED WHERE community = 2"));
}

}  // namespace
}  // namespace qelt::index
