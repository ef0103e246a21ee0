/*
 * Exercises the read side of the index (note metadata, bounded documents, gotchas, counts)
 * together with usage records and the queue of pending notes. Rows mostly go straight in through
 * SQL, not through an indexing pass, so a test can store broken JSON, dangling references and
 * chosen times, then call the lookup and compare what comes back. The tests share nothing but the
 * fixture's store, and within a test the order matters, since later expectations build on rows and
 * counters left by earlier steps.
 */
#include "index/lookups.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "index/pending.h"
#include "index/usage.h"
#include "ops_support.h"

namespace qelt::index {
namespace {

// Each note is spread over three tables tied together by id: `notes` holds the bare id, while
// `nodes` and `search_index` use it with a `note:` prefix. AddNote writes all three in one
// transaction, so a failed insert fails the test instead of leaving half a note to look up.
class LookupsTest : public testing::OwnedVault {
 protected:
  // One indexed note: its notes row, its node (attrs as given, SQL text) and its full-text row.
  void AddNote(const std::string& id, const std::string& type, const std::string& title, const std::string& body,
               const std::string& frontmatter = "{}", const std::string& attrs = "'null'",
               const std::string& scope = "dev", const std::string& source = "", int64_t mtime = 100) {
    auto st = S().Write([=](sql::Tx& tx) -> Status {
      QELT_TRY(tx.Exec("INSERT INTO notes(id,path,type,title,retrieval_hash,frontmatter,mtime,source,scope) "
                       "VALUES(?,?,?,?,'h',?,?,?,?)",
                       id, "notes/" + id + ".md", type, title, frontmatter, mtime, source, scope));
      // The values are pasted into the SQL text here, not bound. `attrs` must therefore be a
      // complete SQL expression with its own quotes, which is why the default is `'null'`, and an
      // id or title containing an apostrophe would break the statement.
      QELT_TRY(tx.ExecScript(fmt::format("INSERT INTO nodes(id,kind,label,note_id,attrs) VALUES('note:{}','note','{}',"
                                         "'{}',{})",
                                         id, title, id, attrs)));
      return tx.Exec("INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES(?,'note','',?,?)", "note:" + id,
                     title, body);
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
};

TEST(BoundedDocument, CutsAtACharacterBoundary) {
  EXPECT_EQ(boundedDocument("Title", ""), "Title");
  // Space around the joined text is cut, but the line break between title and body stays.
  EXPECT_EQ(boundedDocument("  Title", "body \n\n"), "Title\nbody");
  // A three-byte character at bytes 1999 to 2001 is left out whole.
  std::string body = std::string(1999 - 2, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b');
  // "T\n" fills bytes 0 and 1 and the 1997 letters fill 2 to 1998, so a plain cut at 2000 bytes
  // would keep one byte of the three-byte character. The cut has to step back to 1999.
  std::string doc = boundedDocument("T", body);
  EXPECT_EQ(doc.size(), 1999u);
  EXPECT_EQ(doc, ("T\n" + body).substr(0, 1999));
  // With one-byte characters there is nothing to step back over, so the full 2000 bytes are used.
  EXPECT_EQ(boundedDocument("T", std::string(3000, 'x')).size(), 2000u);
}

TEST_F(LookupsTest, MetadataCarriesTheIndexedSuperseder) {
  AddNote("old", "decision", "Old way", "b", "{}", "'{\"superseded_by\":\"new\"}'", "dev,ops");
  AddNote("new", "decision", "New way", "b", "{}", "'null'", "team");
  // Names a superseder that has no notes row. The lookup must then leave the id empty too, not
  // just the path and scope.
  AddNote("gone", "decision", "Gone", "b", "{}", "'{\"superseded_by\":\"nowhere\"}'");
  // Attributes that do not parse count as no attributes: the note still comes back, and the call
  // does not fail for the others.
  AddNote("broken", "note", "Broken attrs", "b", "{}", "'{not json'");
  // This heading row carries the same note_id as its note, so a lookup that matched on note_id
  // alone would wrongly return it.
  Exec("INSERT INTO nodes(id,kind,label,note_id) VALUES('note:old#h','heading','H','old');");

  auto m = NoteMetadataFor(S(), Context::Background(),
                           {"note:old", "note:new", "note:gone", "note:broken", "note:old#h", "old", "note:absent"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->size(), 4u) << "heading ids, bare ids and unknown notes are absent";
  const NoteMetadata& old = m->at("note:old");
  EXPECT_EQ(old.NoteID, "old");
  EXPECT_EQ(old.Path, "notes/old.md");
  EXPECT_EQ(old.Type, "decision");
  EXPECT_EQ(old.Title, "Old way");
  EXPECT_EQ(old.Scope, "dev,ops");
  EXPECT_EQ(old.SupersededBy, "new");
  EXPECT_EQ(old.SupersederPath, "notes/new.md");
  EXPECT_EQ(old.SupersederScope, "team");
  for (const char* id : {"note:new", "note:gone", "note:broken"}) {
    EXPECT_EQ(m->at(id).SupersededBy, "") << id;
    EXPECT_EQ(m->at(id).SupersederPath, "") << id;
    EXPECT_EQ(m->at(id).SupersederScope, "") << id;
  }
}

TEST_F(LookupsTest, MetadataOfManyIdsComesBackAsOneMap) {
  std::string sql;
  for (int i = 0; i < 1201; ++i) {
    // No nodes rows are added, so this also shows that a note without a node still gets its
    // metadata.
    sql += fmt::format("INSERT INTO notes(id,path,type,title,retrieval_hash,frontmatter,mtime) "
                       "VALUES('n{0}','n{0}.md','note','N{0}','h','{{}}',1);",
                       i);
  }
  Exec(sql);
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back(fmt::format("note:n{}", i));
  auto m = NoteMetadataFor(S(), Context::Background(), ids);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->size(), 1201u);
  // The last id asked for, which would be the one missing if the tail of a long list were dropped.
  EXPECT_EQ(m->at("note:n1200").Title, "N1200");
}

TEST_F(LookupsTest, DocumentsAreBoundedAndOnlyForNotes) {
  AddNote("a", "note", "Alpha", "  alpha body  ", "{}", "'{\"superseded_by\":\"b\"}'");
  AddNote("b", "note", "Beta", std::string(3000, 'x'));
  // The heading has a full-text row of its own, so it is its kind, not a lack of text, that keeps
  // it out of the documents.
  Exec("INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES('note:a#h','heading','h','H','heading');");

  std::map<std::string, NoteDocument> docs;
  // An empty id list is a success that adds nothing to the map.
  ASSERT_TRUE(NoteDocuments(S(), Context::Background(), {}, docs));
  EXPECT_TRUE(docs.empty());
  ASSERT_TRUE(NoteDocuments(S(), Context::Background(), {"note:a", "note:b", "note:a#h", "note:zzz"}, docs));
  ASSERT_EQ(docs.size(), 2u);
  // The two spaces before the body survive because they are inside the joined text; the two after
  // it are at its end and go.
  EXPECT_EQ(docs["note:a"].Text, "Alpha\n  alpha body");
  EXPECT_EQ(docs["note:a"].SupersededBy, "b");
  EXPECT_EQ(docs["note:a"].SupersederPath, "notes/b.md");
  EXPECT_EQ(docs["note:b"].Text.size(), 2000u);

  auto texts = NoteDocs(S(), {"note:a"});
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"note:a", "Alpha\n  alpha body"}}));
}

TEST_F(LookupsTest, GotchasNeedADontAndHighOnlyNeedsHighConfidence) {
  auto fm = [](const char* dont, const char* conf) {
    return fmt::format(R"({{"Do":"do it","Dont":"{}","Why":"because","Confidence":"{}","Author":"ann"}})", dont, conf);
  };
  // The confidence is compared without surrounding space or case, so " High " passes the high
  // filter while still being returned as stored.
  AddNote("g1", "gotcha", "A high", "", fm("x", " High "));
  AddNote("g2", "gotcha", "B high", "", fm("y", "high"));
  AddNote("g3", "gotcha", "C medium", "", fm("z", "medium"));
  AddNote("g4", "gotcha", "D none", "", fm("w", ""));
  // A Dont of blanks counts as missing, even with high confidence.
  AddNote("g5", "gotcha", "E blank dont", "", fm("  ", "high"));
  // Unreadable frontmatter drops this one note from the list instead of failing the whole call.
  AddNote("g6", "gotcha", "F bad json", "", "{not json");
  AddNote("g7", "note", "G not a gotcha", "", fm("v", "high"));

  auto all = Gotchas(S(), false);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& g : *all) ids.push_back(g.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"g1", "g2", "g3", "g4"}));
  EXPECT_EQ((*all)[0].Confidence, " High ") << "values as stored";
  EXPECT_EQ((*all)[0].Do, "do it");
  EXPECT_EQ((*all)[0].Why, "because");

  auto high = Gotchas(S(), true);
  ASSERT_TRUE(high);
  ASSERT_EQ(high->size(), 2u);
  EXPECT_EQ((*high)[0].ID, "g1");
  EXPECT_EQ((*high)[1].ID, "g2");

  json::Writer w;
  WriteJSON(w, (*high)[1]);
  EXPECT_EQ(w.str(), R"({"id":"g2","title":"B high","do":"do it","dont":"y","why":"because","confidence":"high"})");
}

TEST_F(LookupsTest, CountsByTypeAndAuthor) {
  // The author is found under either spelling of the key. An empty author, frontmatter that is not
  // JSON and a number as author add nothing to the contributor counts, yet those notes still count
  // by type.
  AddNote("a", "note", "A", "", R"({"Author":"ann"})");
  AddNote("b", "note", "B", "", R"({"author":"bob"})");
  AddNote("c", "gotcha", "C", "", R"({"Author":"ann"})");
  AddNote("d", "gotcha", "D", "", R"({"Author":""})");
  AddNote("e", "decision", "E", "", R"(not json)");
  AddNote("f", "decision", "F", "", R"({"Author":7})");
  auto types = NotesByType(S());
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::map<std::string, int64_t>{{"decision", 2}, {"gotcha", 2}, {"note", 2}}));
  auto authors = ContributorCounts(S());
  ASSERT_TRUE(authors);
  EXPECT_EQ(*authors, (std::map<std::string, int64_t>{{"ann", 2}, {"bob", 1}}));
}

// ---- usage records ----

TEST_F(LookupsTest, WritebacksKeepTheirFirstRecord) {
  ASSERT_TRUE(RecordWriteback(S(), "n1", "agent"));
  const int64_t first = StoredInt("SELECT authored_at FROM note_reuse WHERE note_id='n1'");
  ASSERT_TRUE(RecordWriteback(S(), "n1", "web"));
  // An empty note id is accepted as a success but writes no row, so the count below stays at 1.
  ASSERT_TRUE(RecordWriteback(S(), "", "agent"));
  EXPECT_EQ(StoredInt("SELECT count(*) FROM note_reuse"), 1);
  EXPECT_EQ(StoredInt("SELECT count(*) FROM note_reuse WHERE note_id='n1' AND source='agent'"), 1);
  EXPECT_EQ(StoredInt("SELECT authored_at FROM note_reuse WHERE note_id='n1'"), first);

  // The note's mtime, 1234, becomes the authored_at of the backfilled record.
  AddNote("a1", "note", "A1", "", "{}", "'null'", "dev", "agent", 1234);
  AddNote("a2", "note", "A2", "", "{}", "'null'", "dev", "Agent");
  AddNote("n1", "note", "N1", "", "{}", "'null'", "dev", "agent");
  auto added = BackfillWritebacks(S());
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(*added, 1) << "only source agent exactly, and not n1 again";
  EXPECT_EQ(StoredInt("SELECT authored_at FROM note_reuse WHERE note_id='a1'"), 1234);

  MarkComplete();
  auto ro = OpenReadOnly(v_.root());
  ASSERT_TRUE(ro);
  for (auto st : {RecordWriteback(**ro, "n2", "agent"), AddPending(**ro, PendingNote{"", "note", "t"}),
                  DeletePending(**ro, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrReadOnly));
  }
  EXPECT_FALSE(BackfillWritebacks(**ro));
}

TEST_F(LookupsTest, FlywheelMeasures) {
  FlywheelStats f;
  // With no records at all the rates must come out as 0, not as a division by zero.
  ASSERT_TRUE(GetFlywheelStats(S(), f));
  EXPECT_EQ(f.Authored, 0);
  EXPECT_EQ(f.Reused, 0);
  EXPECT_EQ(f.ReuseRatePct, 0);
  EXPECT_EQ(f.TotalReuses, 0);
  EXPECT_EQ(f.MedianHoursToReuse, 0);
  EXPECT_EQ(f.WritesPer100Reads, 0);

  // Counters recorded in this process count: the report flushes first.
  IncrMetric(S(), "writes", 3);
  IncrMetric(S(), "queries", 20);
  IncrMetric(S(), "fetches", 10);
  ASSERT_TRUE(GetFlywheelStats(S(), f));
  EXPECT_EQ(f.Authored, 0);
  // Reads are queries plus fetches: 3 writes over 20 + 10 reads gives 10 per 100.
  EXPECT_DOUBLE_EQ(f.WritesPer100Reads, 10);

  // Note c has no reuse, so 3 of 4 notes are reused, or 75 percent, and the reuses add up to 1 + 3
  // + 0 + 1 = 5. Note d counts in both figures although its first reuse is earlier than its
  // write-back; just the median leaves it out.
  Exec("INSERT INTO note_reuse(note_id,authored_at,reuse_count,first_reuse,last_reuse) VALUES"
       "('a',100,1,101,101),('b',100,3,102,500),('c',100,0,NULL,NULL),('d',100,1,50,50);");
  ASSERT_TRUE(GetFlywheelStats(S(), f));
  EXPECT_EQ(f.Authored, 4);
  EXPECT_EQ(f.Reused, 3);
  EXPECT_DOUBLE_EQ(f.ReuseRatePct, 75);
  EXPECT_EQ(f.TotalReuses, 5);
  // Delays 1 s and 2 s (a first reuse before the write-back is left out): the median halves in
  // whole seconds to 1.
  EXPECT_DOUBLE_EQ(f.MedianHoursToReuse, 1.0 / 3600);

  json::Writer w;
  WriteJSON(w, f);
  EXPECT_EQ(w.str(),
            R"({"authored":4,"reused":3,"reuse_rate_pct":75,"total_reuses":5,)"
            R"("median_hours_to_reuse":0.0002777777777777778,"writes_per_100_reads":10})");
}

TEST_F(LookupsTest, TopListsHaveDefaultLimitsAndOrder) {
  for (int i = 0; i < 12; ++i) IncrMetric(S(), fmt::format("fetch:n{:02}", i), i + 1);
  // Both counters outrank the per-note ones, so either would head the list if it were taken for a
  // note. The upper-case one catches a prefix match that ignores case, as SQLite's LIKE does by
  // default for ASCII letters.
  IncrMetric(S(), "fetches", 100);
  IncrMetric(S(), "FETCH:x", 100);
  auto top = TopFetched(S(), 0);
  ASSERT_TRUE(top);
  // A limit of 0 means the default, 10 here and 8 for the reused notes below.
  ASSERT_EQ(top->size(), 10u);
  EXPECT_EQ((*top)[0].NoteID, "n11");
  EXPECT_EQ((*top)[0].Count, 12);
  EXPECT_EQ(TopFetched(S(), 3)->size(), 3u);

  std::string sql;
  for (int i = 0; i < 10; ++i) {
    // r0 to r2 get 5 reuses and r3 to r9 get 2, so the order within each group rests on the id.
    sql += fmt::format("INSERT INTO note_reuse(note_id,authored_at,reuse_count) VALUES('r{}',1,{});", i, i < 3 ? 5 : 2);
  }
  Exec(sql + "INSERT INTO note_reuse(note_id,authored_at,reuse_count) VALUES('zero',1,0);");
  auto reused = TopReused(S(), 0);
  ASSERT_EQ(reused.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& r : reused) ids.push_back(r.NoteID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
  // Eleven rows exist, but the one with a reuse count of 0 is left out even when the limit has
  // room for it.
  EXPECT_EQ(TopReused(S(), 20).size(), 10u);
}

// ---- pending notes ----

TEST(PendingIDTest, IgnoresCaseAndSurroundingSpace) {
  EXPECT_EQ(PendingID("gotcha", "cold cache"), "pending-44fdd6bae453e64f");
  EXPECT_EQ(PendingID("  GOTCHA", "Cold Cache \t"), "pending-44fdd6bae453e64f");
  // Space inside the title is significant: two blanks make another id. The type is part of the id
  // as well.
  EXPECT_NE(PendingID("gotcha", "cold  cache"), "pending-44fdd6bae453e64f");
  EXPECT_NE(PendingID("note", "cold cache"), "pending-44fdd6bae453e64f");
}

TEST_F(LookupsTest, PendingUpsertKeepsTypeTitleAndTime) {
  // A candidate with a blank title or type is dropped without an error, so callers cannot tell
  // from the status that it was stored.
  ASSERT_TRUE(AddPending(S(), PendingNote{"", "note", "   "}));
  ASSERT_TRUE(AddPending(S(), PendingNote{"", "", "title"}));
  EXPECT_EQ(*PendingCount(S()), 0);

  ASSERT_TRUE(AddPending(S(), PendingNote{"", "gotcha", "Cold cache", "first do", "", "", "", "t1", 0}));
  auto first = GetPending(S(), "pending-44fdd6bae453e64f");
  ASSERT_TRUE(first);
  // Type and title differ from the first candidate in case alone, so both derive the same id and
  // this updates the existing row. The advice, confidence and source are replaced; the first
  // spelling and creation time stay, despite the 99 passed here.
  ASSERT_TRUE(AddPending(S(), PendingNote{"", "Gotcha", "cold cache", "second do", "d", "w", "high", "t2", 99}));
  auto list = ListPending(S());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const PendingNote& p = (*list)[0];
  EXPECT_EQ(p.Type, "gotcha");
  EXPECT_EQ(p.Title, "Cold cache");
  EXPECT_EQ(p.Do, "second do");
  EXPECT_EQ(p.Dont, "d");
  EXPECT_EQ(p.Confidence, "high");
  EXPECT_EQ(p.Source, "t2");
  EXPECT_EQ(p.CreatedAt, first->CreatedAt);

  json::Writer w;
  WriteJSON(w, p);
  EXPECT_EQ(w.str(), fmt::format(R"({{"id":"pending-44fdd6bae453e64f","type":"gotcha","title":"Cold cache",)"
                                 R"("do":"second do","dont":"d","why":"w","confidence":"high","source":"t2",)"
                                 R"("created_at":{}}})",
                                 p.CreatedAt));

  auto absent = GetPending(S(), "pending-none");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(errors::Is(absent.error(), sql::ErrNoRows));
  // Deleting an id that is not queued succeeds, unlike reading it, which reports ErrNoRows.
  ASSERT_TRUE(DeletePending(S(), "pending-none"));
  ASSERT_TRUE(DeletePending(S(), p.ID));
  EXPECT_EQ(*PendingCount(S()), 0);
}

TEST_F(LookupsTest, PendingQueueKeepsTheNewestTwoHundred) {
  // 200 candidates; two share the oldest time, and of those the smaller id goes first.
  for (int i = 0; i < pendingNotesCap; ++i) {
    PendingNote p{fmt::format("id-{:03}", i), "note", fmt::format("t{}", i)};
    // Times run 1000, 1000, 1002, 1003 and so on, so id-000 and id-001 tie as the oldest.
    p.CreatedAt = i < 2 ? 1000 : 1000 + i;
    ASSERT_TRUE(AddPending(S(), p));
  }
  EXPECT_EQ(*PendingCount(S()), pendingNotesCap);
  // One more than the cap: the insert itself trims the queue, and the tie is settled by id, so
  // id-000 goes and id-001 becomes the oldest left.
  ASSERT_TRUE(AddPending(S(), PendingNote{"id-new", "note", "newest", "", "", "", "", "", 5000}));
  EXPECT_EQ(*PendingCount(S()), pendingNotesCap);
  EXPECT_FALSE(GetPending(S(), "id-000"));
  EXPECT_TRUE(GetPending(S(), "id-001"));

  auto list = ListPending(S());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().ID, "id-new") << "newest first";
  EXPECT_EQ(list->back().ID, "id-001");
}

}  // namespace
}  // namespace qelt::index
