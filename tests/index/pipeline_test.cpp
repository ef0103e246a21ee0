// The indexing pipeline against a real index file: full and incremental passes, dropped notes, the
// lookups, and the stored graph read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <set>
#include <tuple>

#include "base/path.h"
#include "graph/build_graph.h"
#include "index/claim_ids.h"
#include "index/dropped.h"
#include "index/load_graph.h"
#include "index/owner_lock.h"
#include "index/parse_files.h"
#include "index/pipeline.h"
#include "index/retrieval_hash.h"
#include "index/rows.h"
#include "index/store.h"
#include "support/corpus.h"
#include "support/graph_equal.h"
#include "support/index_dump.h"
#include "support/log_capture.h"
#include "support/owned_vault.h"
#include "support/temp_vault.h"
#include "vault/walk.h"

namespace qelt::index {
namespace {

using testsupport::LogCapture;
using testsupport::TempVault;

// Drives the indexing pipeline from note files to SQLite rows and back to a graph, and checks each
// stage by querying the tables. Most tests write files into the fixture's vault, run a full pass
// on its store and then read rows, so files must be in place before the pass and rows are read
// after it. Some hand notes and a graph straight to the write functions, to reach cases a vault
// walk would filter out or to make a step fail. The tests at the end open their own vaults and
// compare whole indexes: stored graph against built graph, and streamed write against whole write.
class PipelineTest : public testsupport::OwnedVault {
 protected:
  // A failed pass is recorded as a test failure and gives an empty result, whose graph is null and
  // whose kept list is empty; a test that goes on to use either needs its own check first.
  FullPassResult Pass() {
    auto r = ReindexFull(*store_, v_.root());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : FullPassResult{};
  }
};

TEST_F(PipelineTest, FullPassWritesEveryTableAndReadsBackTheSameGraph) {
  v_.Write("a.md", "---\nid: a\ntype: decision\ntitle: A\nwhen: 2024-01-01\ntags: [infra]\n---\n# A\nSee [[b]] #ops\n");
  v_.Write("sub/b.md", "---\nid: b\ntitle: B\nscope: [team, dev]\nsupersedes: [a]\n---\n## Part\nback to [[a]]\n");
  v_.Write("c.md", "no frontmatter, links [[missing]]\n");
  auto pass = Pass();
  ASSERT_TRUE(pass.graph);
  EXPECT_EQ(pass.kept.size(), 3u);
  // Shows the defaults: a missing type becomes note, a missing scope becomes dev, and c.md takes
  // its id and title from the file name.
  EXPECT_EQ(Rows("SELECT id, path, type, title, scope FROM notes ORDER BY id"),
            (std::vector<std::string>{"a|a.md|decision|A|dev", "b|sub/b.md|note|B|team,dev", "c|c.md|note|C|dev"}));
  // The full-text table holds one row per note: the heading in b.md gets no row of its own.
  EXPECT_EQ(Rows("SELECT node_id, kind, anchor, title FROM search_index ORDER BY node_id"),
            (std::vector<std::string>{"note:a|note||A", "note:b|note||B", "note:c|note||C"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM nodes"), std::vector<std::string>{std::to_string(pass.graph->NodeCount())});
  EXPECT_EQ(Rows("SELECT count(*) FROM edges"), std::vector<std::string>{std::to_string(pass.graph->EdgeCount())});
  // a.md comes first in walk order, so kept[0] is the note behind the row with id a.
  EXPECT_EQ(Rows("SELECT retrieval_hash FROM notes WHERE id='a'").front(), retrievalHash(*pass.kept[0]));
  EXPECT_TRUE(Rows("SELECT * FROM dropped_notes").empty());
  // The graph tables' indexes are rebuilt around the rewrite, not lost.
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name IN ('nodes','edges') AND sql IS NOT "
                 "NULL ORDER BY name"),
            (std::vector<std::string>{"idx_edges_target", "idx_nodes_community", "idx_nodes_kind", "idx_nodes_note_id"}));

  auto loaded = LoadGraph(*store_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  testsupport::ExpectSameGraph(*pass.graph, **loaded);
  // A second pass over unchanged files must return the same graph as the first, whether or not it
  // had rows to write.
  auto again = Reindex(*store_, v_.root());
  ASSERT_TRUE(again);
  testsupport::ExpectSameGraph(*pass.graph, **again);
}

TEST_F(PipelineTest, DuplicateIDsFirstClaimantUnlessTheIndexKnowsTheLaterOne) {
  v_.Write("b.md", "---\nid: x\n---\nindexed first\n");
  // This pass records b.md as the owner of x; without it the newcomer would win by walk order.
  Pass();
  // A new file earlier in walk order borrows the indexed id: the indexed note keeps it.
  v_.Write("a.md", "---\nid: x\n---\nnewcomer\n");
  Pass();
  EXPECT_EQ(Rows("SELECT id, path FROM notes"), std::vector<std::string>{"x|b.md"});
  auto rows = Rows("SELECT path, duplicate, err FROM dropped_notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("a.md|1|duplicate note id \"x\": already claimed by \"b.md\"")) << rows[0];
  // The same when the stored rows cannot be kept as they are (a note lost its full-text row).
  Exec("DELETE FROM search_index");
  // The missing full-text rows force a repair, which must still consult the owners recorded in
  // notes before anything is replaced.
  Pass();
  EXPECT_EQ(Rows("SELECT id, path FROM notes"), std::vector<std::string>{"x|b.md"});

  // Without a record, walk order decides; a file-name key collides with a frontmatter id too.
  v_.Write("c.md", "---\nid: y\n---\n");
  v_.Write("d/y.md", "no id: the key is y\n");
  Exec("DELETE FROM notes");
  Pass();
  EXPECT_EQ(Rows("SELECT path FROM dropped_notes ORDER BY path"), (std::vector<std::string>{"b.md", "d/y.md"}));
  auto dropped = DroppedNotes(*store_);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 2u);
  // The reason must still be recognisable as a duplicate, not just readable as text, because
  // callers tell the kinds of drop apart by it.
  for (const auto& fe : *dropped) EXPECT_TRUE(errors::Is(fe.Err, ErrDuplicateNoteID)) << fe.Path;
}

TEST_F(PipelineTest, ParseFailuresAreRecordedUntilFixed) {
  LogCapture logs;
  v_.Write("good.md", "---\nid: good\n---\n");
  v_.Write("sub/bad.md", "---\nid: bad\nnever closed\n");
  Pass();
  // The path is stored relative to the vault, and 0 marks a drop that is not a duplicate id.
  EXPECT_EQ(Rows("SELECT path, duplicate FROM dropped_notes"), std::vector<std::string>{"sub/bad.md|0"});
  // One warning names the note and a separate one sums up the pass, so they are counted apart.
  EXPECT_EQ(logs.Count("qelt: dropping note"), 1u);
  EXPECT_EQ(logs.Count("qelt reindex dropped notes"), 1u);

  // The same drop again: no new warning.
  Pass();
  EXPECT_EQ(logs.Count("qelt: dropping note"), 1u);

  // Fixed: it leaves the table, without a warning.
  v_.Write("sub/bad.md", "---\nid: bad\n---\n");
  Pass();
  EXPECT_TRUE(Rows("SELECT * FROM dropped_notes").empty());
  EXPECT_EQ(logs.Count("qelt: dropping note"), 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM notes"), std::vector<std::string>{"2"});
}

TEST_F(PipelineTest, RecordDroppedRewritesTheTableOnlyWhenTheSetChanges) {
  LogCapture logs;
  // Three path forms: an absolute path under the root is stored relative to it, a relative one
  // stays as it is, and an absolute one outside the root stays absolute. The last entry has no
  // error, which is stored as empty text.
  const std::vector<FileError> list = {{v_.root() + "/p.md", Error::New("bad yaml")},
                                       {"q.md", duplicateIDErr("q", "r.md")},
                                       {"/elsewhere/z.md", Error()}};
  RecordDropped(*store_, v_.root(), list);
  EXPECT_EQ(Rows("SELECT path, err, duplicate FROM dropped_notes ORDER BY path"),
            (std::vector<std::string>{"/elsewhere/z.md||0", "p.md|bad yaml|0",
                                      "q.md|duplicate note id \"q\": already claimed by \"r.md\"; give one of the two "
                                      "notes a different id (edit its `id:` frontmatter, or rename the file if it has "
                                      "none), then reindex|1"}));
  EXPECT_EQ(logs.Count("qelt: dropping note"), 3u);

  // The same list again neither logs nor rewrites (the hand-made change survives).
  Exec("DELETE FROM dropped_notes");
  RecordDropped(*store_, v_.root(), list);
  EXPECT_EQ(logs.Count("qelt: dropping note"), 3u);
  EXPECT_TRUE(Rows("SELECT * FROM dropped_notes").empty());

  // A changed reason is new again; a shorter list is a change without a warning.
  auto changed = list;
  // Only p.md has a new reason, so the count goes from 3 to 4, yet the whole table is written
  // again: it was empty before this call and holds three rows after it.
  changed[0].Err = Error::New("worse yaml");
  RecordDropped(*store_, v_.root(), changed);
  EXPECT_EQ(logs.Count("qelt: dropping note"), 4u);
  EXPECT_EQ(Rows("SELECT count(*) FROM dropped_notes"), std::vector<std::string>{"3"});
  // The remaining entry was already reported with this reason, so the two others leave the table
  // without a log line.
  RecordDropped(*store_, v_.root(), {changed[0]});
  EXPECT_EQ(logs.Count("qelt: dropping note"), 4u);
  EXPECT_EQ(Rows("SELECT path FROM dropped_notes"), std::vector<std::string>{"p.md"});
}

TEST_F(PipelineTest, DroppedNotesOwnerUsesItsListReaderReadsTheTable) {
  // Inserted in reverse path order, so that the sorted result further down shows the reader's own
  // ordering.
  Exec("INSERT INTO dropped_notes(path,err,duplicate,detected_at) VALUES('old.md','',0,1),('dup.md','dup!',1,1),"
       "('bad.md','broken',0,1)");
  // An owner that has recorded nothing yet reports nothing, whatever the table says.
  auto mine = DroppedNotes(*store_);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->empty());

  MarkComplete();
  // A read-only store records no drops itself, so it has to rebuild them from the table.
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro) << ro.error().Message();
  auto theirs = DroppedNotes(**ro);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  ASSERT_EQ(theirs->size(), 3u);
  EXPECT_EQ((*theirs)[0].Path, "bad.md");
  EXPECT_EQ((*theirs)[0].Err.Message(), "broken");
  EXPECT_FALSE(errors::Is((*theirs)[0].Err, ErrDuplicateNoteID));
  EXPECT_EQ((*theirs)[1].Path, "dup.md");
  // The duplicate column alone decides the kind: the text dup! says nothing about ids, yet the
  // error still matches.
  EXPECT_TRUE(errors::Is((*theirs)[1].Err, ErrDuplicateNoteID));
  EXPECT_EQ((*theirs)[2].Path, "old.md");
  // Empty text with duplicate 0 comes back as no error at all, the reverse of how an entry without
  // an error is stored.
  EXPECT_FALSE((*theirs)[2].Err);
  (void)(*ro)->Close();
}

TEST_F(PipelineTest, EmptyVaultEmptiesTheNoteSideAndOrphanVectorsGo) {
  v_.Write("a.md", "---\nid: a\n---\n[[b]]\n");
  v_.Write("b.md", "---\nid: b\n---\n");
  v_.Write("bad.md", "---\nnever closed\n");
  Pass();
  // Two vectors belong to indexed notes and the third to a node that never existed, so the next
  // pass has both a newly orphaned vector and an old one to clear.
  Exec("INSERT INTO vectors(node_id,chunk_ix,model,dim,embedding) VALUES('note:a',0,'m',1,x'00000000'),"
       "('note:b',0,'m',1,x'00000000'),('note:gone',0,'m',1,x'00000000')");
  // Metrics are not derived from the notes, so this row has to outlive even the pass that empties
  // everything else.
  Exec("INSERT INTO metrics(key,value) VALUES('queries',5)");

  // A changed note keeps its vectors (their stamps mark them stale); a removed one loses them.
  v_.Write("a.md", "---\nid: a\n---\nchanged\n");
  std::filesystem::remove(v_.Path("b.md"));
  Pass();
  EXPECT_EQ(Rows("SELECT node_id FROM vectors"), std::vector<std::string>{"note:a"});

  std::filesystem::remove(v_.Path("a.md"));
  // The broken file must go too, or its entry would keep dropped_notes from being empty.
  std::filesystem::remove(v_.Path("bad.md"));
  Pass();
  for (const char* t : {"notes", "search_index", "nodes", "edges", "dropped_notes", "vectors"}) {
    EXPECT_EQ(Rows(std::string("SELECT count(*) FROM ") + t), std::vector<std::string>{"0"}) << t;
  }
  EXPECT_EQ(Rows("SELECT value FROM metrics"), std::vector<std::string>{"5"});
}

TEST_F(PipelineTest, AnEndedContextLeavesTheIndexAsItWas) {
  v_.Write("a.md", "---\nid: a\n---\n");
  Pass();
  v_.Write("b.md", "---\nid: b\n---\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = ReindexFullContext(*store_, ctx, v_.root());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  // b.md was on disk before the cancelled pass, so its absence shows that nothing of that pass was
  // stored.
  EXPECT_EQ(Rows("SELECT id FROM notes"), std::vector<std::string>{"a"});

  // Cancelled inside the write transaction: rolled back whole.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The graph is empty and the notes are parsed from strings, so this write depends on neither a
  // walk nor the vault's files.
  auto built = graph::BuildGraph({});
  std::vector<vault::ParsedNotePtr> notes;
  for (int i = 0; i < 50; i++) {
    notes.push_back(*vault::Parse("n" + std::to_string(i) + ".md", "x\n"));
  }
  cancel2();
  auto w = IndexVaultContext(*store_, ctx2, notes, *built.graph);
  ASSERT_FALSE(w);
  EXPECT_EQ(Rows("SELECT id FROM notes"), std::vector<std::string>{"a"});
}

// The pass's steps overlap (the stored rows are read during the parse, the graph tables compared
// while the rows are written, the caller's hook runs beside them): a context that ends once the
// graph exists must still end every one of them, leave the index as it was, and keep the graph
// alive for the hook that is still reading it.
TEST_F(PipelineTest, AContextEndedOnceTheGraphIsBuiltLeavesTheIndexAsItWas) {
  // Makes a ring in which each note links to the next and n39 links back to n0, with three tags
  // shared among them, so the graph has plenty of edges to compare.
  for (int i = 0; i < 40; i++) {
    v_.Write("n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\nSee [[n" + std::to_string((i + 1) % 40) +
                                                  "]] #tag" + std::to_string(i % 3) + "\n");
  }
  Pass();
  const auto before = Rows("SELECT id, retrieval_hash FROM notes ORDER BY id");
  // Ordered by rowid, so edges deleted and written back in another order would show as well as
  // changed ones.
  const auto edgesBefore = Rows("SELECT source || ' ' || target FROM edges ORDER BY rowid");
  v_.Write("n0.md", "# Note zero, edited\n\nSee [[n5]]\n");
  v_.Write("extra.md", "# Extra\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  size_t seen = 0;
  // The hook receives the finished graph, so cancelling here ends the pass after the build and not
  // before it. The copy of cancel in the capture list gives the lambda its own handle instead of a
  // reference to the structured binding.
  auto r = ReindexFullContext(*store_, ctx, v_.root(), [&, cancel = cancel](const graph::Graph& g) {
    cancel();
    // Keeps reading after the cancel, while the pass is already ending; freeing the graph before
    // the hook returns would make these reads use dead memory.
    for (int k = 0; k < 200; k++) seen = g.Nodes().size();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  // The 40 notes and extra.md give at least 41 nodes, so the hook saw the new graph and not the
  // one of the first pass.
  EXPECT_GT(seen, 40u);
  EXPECT_EQ(Rows("SELECT id, retrieval_hash FROM notes ORDER BY id"), before);
  EXPECT_EQ(Rows("SELECT source || ' ' || target FROM edges ORDER BY rowid"), edgesBefore);

  // The same pass, not ended, writes the change.
  ASSERT_TRUE(ReindexFullContext(*store_, Context::Background(), v_.root()));
  EXPECT_NE(Rows("SELECT id, retrieval_hash FROM notes ORDER BY id"), before);
}

TEST_F(PipelineTest, IndexVaultCountsDistinctIDsAndTheLaterNoteWins) {
  // Calls the write directly, without the claim step that would have dropped b.md, so two notes
  // with id x reach the table.
  std::vector<vault::ParsedNotePtr> notes = {*vault::Parse("a.md", "---\nid: x\ntitle: First\n---\n"),
                                             *vault::Parse("b.md", "---\nid: x\ntitle: Second\n---\n"),
                                             *vault::Parse("c.md", "---\nid: y\n---\n")};
  auto built = graph::BuildGraph(notes);
  auto n = IndexVault(*store_, notes, *built.graph);
  ASSERT_TRUE(n) << n.error().Message();
  // Three notes go in, but x counts once, so the result is the number of rows and not of notes
  // given.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Rows("SELECT id, path, title FROM notes ORDER BY id"),
            (std::vector<std::string>{"x|b.md|Second", "y|c.md|C"}));
  // The full-text row has to follow the note row: a leftover for First would let a search find a
  // title that is no longer stored.
  EXPECT_EQ(Rows("SELECT node_id, title FROM search_index ORDER BY node_id"),
            (std::vector<std::string>{"note:x|Second", "note:y|C"}));
}

TEST_F(PipelineTest, AFailedGraphBuildRollsTheNotesBack) {
  v_.Write("a.md", "---\nid: a\n---\n");
  Pass();
  std::vector<vault::ParsedNotePtr> notes;
  for (int i = 0; i < 3000; i++) notes.push_back(*vault::Parse("n" + std::to_string(i) + ".md", "text\n"));
  bool asked = false;
  // This form asks for the graph through a callback instead of taking a finished one. A failure
  // there must come back with its message unchanged and undo the note rows of the same write.
  auto r = IndexVaultContext(*store_, Context::Background(), notes, [&]() -> Result<const graph::Graph*> {
    asked = true;
    return Fail(Error::New("build failed"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "build failed");
  EXPECT_TRUE(asked);
  // Both sides of the rollback: none of the 3000 new notes stays, and the row for a, which the
  // write would have replaced, is back.
  EXPECT_EQ(Rows("SELECT id FROM notes"), std::vector<std::string>{"a"});
  EXPECT_EQ(Rows("SELECT count(*) FROM search_index"), std::vector<std::string>{"1"});
}

TEST_F(PipelineTest, IncrementalWrite) {
  v_.Write("a.md", "---\nid: a\n---\nalpha\n");
  v_.Write("b.md", "---\nid: b\n---\nbeta\n");
  auto pass = Pass();
  // An incremental write gets no list of dropped notes, so it must leave this table alone; the row
  // is planted to prove it.
  Exec("INSERT INTO dropped_notes(path,err,duplicate,detected_at) VALUES('keep.md','',0,1)");

  auto a2 = *vault::Parse("a.md", "---\nid: a\n---\nalpha two\n");
  auto c = *vault::Parse("c.md", "---\nid: c\n---\ngamma\n");
  // The graph covers the vault as it will be, a and c, because the stored graph must match it even
  // though b is named only as a removal.
  auto built = graph::BuildGraph({a2, c});
  auto n = IndexVaultIncremental(*store_, {a2, c}, {"b"}, *built.graph);
  ASSERT_TRUE(n);
  // Counts the two notes written; the removal of b is not included.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Rows("SELECT id FROM notes ORDER BY id"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Rows("SELECT node_id, body FROM search_index ORDER BY node_id"),
            (std::vector<std::string>{"note:a|alpha two", "note:c|gamma"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM nodes WHERE id='note:b'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT path FROM dropped_notes"), std::vector<std::string>{"keep.md"});
}

TEST_F(PipelineTest, Lookups) {
  v_.Write("a.md", "---\nid: a\nscope: [\" team \", \"\", ops]\n---\n");
  v_.Write("b.md", "---\nid: b\n---\n");
  v_.Write("z.md", "---\nid: z\n---\n");
  Pass();
  // Fixed times replace the real ones, so that order and limits can be checked exactly; the empty
  // scope for b tests the fallback.
  Exec("UPDATE notes SET mtime=100 WHERE id='a'; UPDATE notes SET mtime=300 WHERE id='b'; "
       "UPDATE notes SET mtime=0 WHERE id='z'; UPDATE notes SET scope='' WHERE id='b'");

  auto changed = ChangedSince(*store_, 0);
  ASSERT_TRUE(changed);
  // The limit is exclusive and the newest comes first: with 0, z at time 0 is left out and b at
  // 300 precedes a at 100.
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[0].ID, "b");
  EXPECT_EQ((*changed)[1].JSON(), "{\"id\":\"a\",\"path\":\"a.md\",\"type\":\"note\",\"mtime\":100}");
  // Asking since 100 leaves out a, changed at exactly 100, and returns only b.
  EXPECT_EQ(ChangedSince(*store_, 100)->size(), 1u);

  EXPECT_EQ(*NotePath(*store_, "a"), "a.md");
  auto missing = NotePath(*store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sql::ErrNoRows));

  // Scope entries are trimmed and blank ones removed, so the three given leave two.
  EXPECT_EQ(*NoteScope(*store_, "a"), (std::vector<std::string>{"team", "ops"}));
  EXPECT_EQ(*NoteScope(*store_, "b"), std::vector<std::string>{"dev"});
  // An unknown id is an error, unlike a known note with an empty scope, which gets the default
  // dev.
  auto unknown = NoteScope(*store_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), sql::ErrNoRows));

  auto owners = IDOwners(*store_);
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->size(), 3u);
  EXPECT_EQ(owners->at("a"), "a.md");
}

TEST_F(PipelineTest, LoaderToleratesOddRows) {
  // The first five rows hold attrs that are NULL, empty, JSON null, an array and broken JSON. Each
  // must load as a node without attributes instead of failing the whole load; only the object in
  // n6 is kept.
  Exec("INSERT INTO nodes(id,kind,label,attrs) VALUES('n1','note','N1',NULL),('n2','note','N2',''),"
       "('n3','note','N3','null'),('n4','note','N4','[1,2]'),('n5','note','N5','{not json'),"
       "('n6','note','N6','{\"superseded_by\":\"note:x\",\"type\":\"decision\",\"k\":3}');"
       "INSERT INTO edges(source,target,relation,confidence) VALUES('n1','nowhere','references','EXTRACTED')");
  auto g = LoadGraph(*store_);
  ASSERT_TRUE(g) << g.error().Message();
  for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) {
    ASSERT_TRUE((*g)->Node(id)) << id;
    EXPECT_FALSE((*g)->Node(id)->Attrs) << id;
  }
  const auto& attrs = (*g)->Node("n6")->Attrs;
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->at("superseded_by").Text(), "note:x");
  EXPECT_EQ(attrs->at("type").Text(), "decision");
  EXPECT_EQ(attrs->at("k").EncodedJSON(), "3");
  EXPECT_EQ((*g)->Node("n6")->Community, 0);
  // The edge leads to a node that is not stored, yet it still counts as a neighbour and towards
  // the degree of n1.
  ASSERT_EQ((*g)->Neighbors("n1").size(), 1u);
  EXPECT_EQ((*g)->Node("n1")->Degree, 1);

  Exec("DELETE FROM nodes; DELETE FROM edges");
  // Empty tables are a valid graph with no nodes, not a failed load.
  auto empty = LoadGraph(*store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->NodeCount(), 0);
}

TEST_F(PipelineTest, LoadGraphAtNoteVersion) {
  v_.Write("dir/a.md", "---\nid: a\n---\nbody\n");
  auto pass = Pass();
  const std::string hash = retrievalHash(*pass.kept[0]);
  // Paths are compared after normalising their text: a leading dot, a doubled or trailing slash
  // and a parent step all lead to dir/a.md. The folder dir/x does not exist, so the disk cannot be
  // what resolves it.
  for (const char* p : {"dir/a.md", "./dir/a.md", "dir//a.md/", "dir/x/../a.md"}) {
    auto r = LoadGraphAtNoteVersion(*store_, "a", p, hash);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(r->matched) << p;
    ASSERT_TRUE(r->graph) << p;
    EXPECT_TRUE(r->graph->Node("note:a"));
    EXPECT_TRUE(*NoteVersionMatches(*store_, "a", p, hash)) << p;
  }
  // Each row gets one thing wrong, in turn the hash, the path and the id, since all three must
  // agree for a match.
  for (auto [id, p, h] : {std::tuple{"a", "dir/a.md", std::string(64, '0')}, std::tuple{"a", "a.md", hash},
                          std::tuple{"nope", "dir/a.md", hash}}) {
    auto r = LoadGraphAtNoteVersion(*store_, id, p, h);
    // A mismatch is a successful answer without a graph, so callers must test matched before they
    // use graph.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->matched);
    EXPECT_FALSE(r->graph);
    EXPECT_FALSE(*NoteVersionMatches(*store_, id, p, h));
  }
}

// Every real vault: the graph read back from the index is the graph the pass built.
TEST(PipelineCorpus, StoredGraphEqualsBuiltGraph) {
  LogCapture quiet;  // the real vaults hold a few duplicate ids, each logged as a drop
  for (const std::string& root : testsupport::CorpusVaults()) {
    SCOPED_TRACE(root);
    const std::string src = testsupport::CorpusDir() + "/" + root;
    // A missing corpus fails the test instead of skipping it, so these checks cannot drop out
    // unnoticed.
    if (!std::filesystem::is_directory(src)) FAIL() << "no corpus at " << src;
    TempVault v;
    // Works on a copy, because indexing writes a .qelt folder into the vault it is given.
    std::filesystem::copy(src, v.root(), std::filesystem::copy_options::recursive);
    // The lock comes first because opening the store as owner takes it as an argument; at the end
    // the store is closed before the lock is released.
    auto lock = AcquireOneShotOwnerLock(v.root() + "/.qelt", "qelt index");
    ASSERT_TRUE(lock);
    auto s = OpenOwned(v.root(), *lock);
    ASSERT_TRUE(s) << s.error().Message();
    auto pass = ReindexFull(**s, v.root());
    ASSERT_TRUE(pass) << pass.error().Message();
    EXPECT_GT(pass->graph->NodeCount(), 50);
    auto loaded = LoadGraph(**s);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    testsupport::ExpectSameGraph(*pass->graph, **loaded);
    auto count = (*s)->Count("notes");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, static_cast<int64_t>(pass->kept.size()));
    (void)(*s)->Close();
    (void)(*lock)->Release();
  }
}

// Every row, with the graph tables in the order their rows were written (the full pass compares
// stored graph rows in that order).
std::vector<std::string> RowsInOrder(const std::string& vault) {
  std::vector<std::string> out = testsupport::IndexDump(vault);
  for (const char* q : {"SELECT * FROM nodes ORDER BY rowid", "SELECT * FROM edges ORDER BY rowid",
                        "SELECT value FROM meta WHERE key = 'index_complete'"}) {
    // The query text goes in as a separator, so a row of one table cannot pass for a row of the
    // next when two dumps are compared.
    out.push_back(q);
    for (auto& r : testsupport::IndexRows(vault, q)) out.push_back(std::move(r));
  }
  return out;
}

// The streamed write of `qelt index` (notes written as they are parsed, the graph built from packed
// copies with its headings apart) stores exactly what the write of the whole vault with its whole
// graph stores: note and full-text rows, nodes and edges in the same order, the same drops and the
// same report figures.
void ExpectStreamedWriteLikeWholeWrite(const std::string& root) {
  auto lock = AcquireOneShotOwnerLock(root + "/.qelt", "qelt index");
  // In a helper, a failed ASSERT leaves only the helper: the calling test records the failure and
  // goes on to its next step.
  ASSERT_TRUE(lock);
  auto s = OpenOwned(root, *lock);
  ASSERT_TRUE(s) << s.error().Message();
  Store& st = **s;
  // Read once, before either write. The first write changes the owners in the index, and both must
  // settle duplicate ids from the same starting record.
  auto owners = IDOwners(st);
  ASSERT_TRUE(owners);

  // The whole write, as the command made it before.
  ParsedFiles parsed = ParseFiles(*vault::Walk(root), 3);
  // Paths are made relative before the claims, since they end up in the rows, the owner lookup and
  // the duplicate messages.
  for (auto& n : parsed.notes) n->Path = *path::Rel(root, n->Path);
  ClaimedNotes claimed = ClaimUniqueIDs(parsed.notes, &*owners);
  auto built = graph::BuildGraphContext(Context::Background(), claimed.kept);
  ASSERT_TRUE(built);
  // Communities are set on the graph before it is written, because the node rows store them.
  auto communities = built->graph->DetectCommunitiesContext(Context::Background(), 0);
  ASSERT_TRUE(communities);
  auto written = IndexVault(st, claimed.kept, *built->graph);
  ASSERT_TRUE(written) << written.error().Message();
  const auto whole = RowsInOrder(root);

  // Emptied first, so that nothing of the whole write can stay behind unnoticed.
  ASSERT_TRUE(st.Write([](sql::Tx& tx) { return tx.ExecScript("DELETE FROM nodes; DELETE FROM edges;"); }));
  std::vector<std::string> parseErrors;
  auto streamed = IndexVaultStreamContext(st, Context::Background(), root, 3, &*owners,
                                          [&](const FileError& fe) { parseErrors.push_back(fe.Path); });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(RowsInOrder(root), whole);
  EXPECT_EQ(streamed->written, *written);
  // The file count includes those that failed to parse, so it exceeds the number of notes written
  // whenever something is dropped.
  EXPECT_EQ(streamed->files, parsed.notes.size() + parsed.errors.size());
  // The sizes are asserted first, because the loop below indexes both lists in step.
  ASSERT_EQ(parseErrors.size(), parsed.errors.size());
  for (size_t i = 0; i < parseErrors.size(); i++) EXPECT_EQ(parseErrors[i], parsed.errors[i].Path);
  ASSERT_EQ(streamed->duplicates.size(), claimed.dropped.size());
  for (size_t i = 0; i < claimed.dropped.size(); i++) {
    EXPECT_EQ(streamed->duplicates[i].Path, claimed.dropped[i].Path);
    EXPECT_EQ(streamed->duplicates[i].Err.Message(), claimed.dropped[i].Err.Message());
  }
  // The streamed graph leaves headings out and only counts them. Each would add one node and one
  // edge, so adding the count to both totals must give those of the whole graph.
  EXPECT_EQ(streamed->graph->NodeCount() + streamed->headings, built->graph->NodeCount());
  EXPECT_EQ(streamed->graph->EdgeCount() + streamed->headings, built->graph->EdgeCount());
  EXPECT_EQ(streamed->communities, *communities);
  EXPECT_EQ(streamed->issues, built->issues);
  std::map<std::string, int64_t> types;
  for (const auto& n : claimed.kept) types[n->FM.Type]++;
  EXPECT_EQ(streamed->types, types);
  (void)st.Close();
  (void)(*lock)->Release();
}

TEST(StreamedWrite, StoresWhatTheWholeWriteStores) {
  TempVault v;
  // Covers a repeated heading within one note, a link to a heading elsewhere and a link with no
  // target; the files after it add repeated links, a duplicate id, a self link and a file that
  // does not parse.
  v.Write("a.md", "---\nid: a\ntitle: A\ntags: [x]\n---\n# One\n## One\n# Two\n[[b#two]] [[c]] [[missing]] #t\n");
  v.Write("b.md", "---\nid: b\nsupersedes: [a]\nwhen: 2024-01-01\n---\n# Two\n[[a]] [[a]] [[#two]]\n");
  v.Write("c.md", "---\nid: dup\n---\nfirst claimant\n");
  v.Write("d.md", "---\nid: dup\n---\nsecond claimant\n");
  v.Write("sub/e.md", "# Alone\nno id, [[sub/e]] links itself\n");
  v.Write("broken.md", "---\nid: broken\n");
  ExpectStreamedWriteLikeWholeWrite(v.root());

  // The index records an id under a later file's path: that file takes the id over from an
  // earlier claimant, whose rows were written first.
  v.Write("0-first.md", "---\nid: b\n---\n# Borrowed\n");
  // The run above recorded b under b.md, so 0-first.md, though first in walk order, must end up
  // among the duplicates.
  ExpectStreamedWriteLikeWholeWrite(v.root());

  // A file name with "#" gives a note id that may be a heading's too: headings stay nodes then.
  v.Write("a#one.md", "# Hash in the name\n");
  ExpectStreamedWriteLikeWholeWrite(v.root());
}

TEST(StreamedWrite, CorpusVaults) {
  LogCapture quiet;
  for (const std::string& name : testsupport::CorpusVaults()) {
    SCOPED_TRACE(name);
    const std::string src = testsupport::CorpusDir() + "/" + name;
    if (!std::filesystem::is_directory(src)) FAIL() << "no corpus at " << src;
    TempVault v;
    std::filesystem::copy(src, v.root(), std::filesystem::copy_options::recursive);
    // Each copy gets a fresh vault, so no owners or rows carry over from one corpus vault to the
    // next.
    ExpectStreamedWriteLikeWholeWrite(v.root());
  }
}

}  // namespace
}  // namespace qelt::index
