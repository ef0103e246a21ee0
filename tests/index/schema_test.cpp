/*
 * Opens index databases in different states and checks what each way of opening does: create the
 * layout, leave the file alone, rebuild some tables, or refuse with an exact message. Most tests
 * write a database with raw SQL in a temporary vault, damage or restamp it, open it through the
 * store, then inspect the result over a fresh raw connection or compare the file's bytes. Raw
 * connections and owned stores are closed before the bytes are read, because closing the last
 * connection folds the write-ahead log into the main file. The last test checks error
 * classification on texts alone.
 */
#include "index/schema.h"

#include <gtest/gtest.h>

#include <set>

#include "index/errors.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "index_fixture.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

using testing::TempVault;

sql::DB OpenRaw(const std::string& path) {
  auto db = sql::DB::Open(path, sql::kReadWrite | sql::kCreate);
  EXPECT_TRUE(db) << db.error().Message();
  return std::move(*db);
}

// The assertion returns from this helper alone, so after a failed script the calling test is
// marked failed but keeps running. It also needs a void function, which is why the helper returns
// nothing.
void MustExec(sql::DB& db, std::string_view sql) {
  auto st = db.ExecScript(sql);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << sql;
}

// Leaving out sqlite_ names drops the automatic indexes SQLite makes for primary keys and unique
// columns, so an index count covers just those the schema names itself.
std::set<std::string> Names(sql::DB& db, const char* type) {
  std::set<std::string> out;
  auto q = db.Query("SELECT name FROM sqlite_schema WHERE type=? AND name NOT LIKE 'sqlite_%'", type);
  EXPECT_TRUE(q);
  while (*q->Step()) out.insert(q->Text(0));
  return out;
}

// An unreadable or missing meta table gives an empty map, so a comparison fails on the values and
// a later at() throws for the absent key.
std::map<std::string, std::string> Meta(sql::DB& db) {
  std::map<std::string, std::string> out;
  auto q = db.Query("SELECT key, value FROM meta");
  if (!q) return out;
  while (*q->Step()) out[q->Text(0)] = q->Text(1);
  return out;
}

// The argument is pasted into the SQL as it stands, so a caller may append a condition, as in
// "search_index WHERE search_index MATCH 'creme'". A failed query gives -1, which keeps a missing
// table apart from an empty one, which gives 0.
int64_t Rows(sql::DB& db, const std::string& table) {
  auto n = db.QueryInt64("SELECT count(*) FROM " + table);
  return n ? *n : -1;
}

// A database in this build's layout, filled with one row in every table that matters here.
void BuildCurrent(const std::string& path, int version = 7, int keep = 1) {
  // The two numbers change just the stamps in meta; the tables come from SchemaSQL whatever they
  // are. Version 6 therefore means today's tables under an older stamp. No index_complete row is
  // written, so this counts as an index from before the mark, accepted as complete because it
  // holds a note.
  sql::DB db = OpenRaw(path);
  // WAL mode is stored in the database file itself, so later connections find it already set.
  MustExec(db, "PRAGMA journal_mode=WAL");
  MustExec(db, SchemaSQL);
  // code_roots serves as a marker: it survives while meta is left in place and disappears when a
  // version change rebuilds meta.
  MustExec(db, "INSERT INTO meta(key,value) VALUES('schema_version','" + std::to_string(version) +
                   "'),('keep_shape_version','" + std::to_string(keep) +
                   "'),('vector_model','m1'),('vector_dim','3'),('code_roots','src')");
  MustExec(db,
           "INSERT INTO notes(id,path,type,title,retrieval_hash,frontmatter,mtime) VALUES('a','a.md','note','A','h','{}',1);"
           "INSERT INTO vectors(node_id,chunk_ix,model,dim,embedding) VALUES('note:a',0,'m1',3,x'00000000');"
           "INSERT INTO metrics(key,value) VALUES('queries',5);"
           "INSERT INTO note_reuse(note_id,authored_at) VALUES('a',1);"
           "INSERT INTO pending_notes(id,type,title,created_at) VALUES('p','gotcha','P',1);");
  ASSERT_TRUE(db.Close());
}

class SchemaTest : public testsupport::ClaimedVault {
 protected:
  void SetUp() override {
    v_.MakeQeltDir();
    ClaimedVault::SetUp();
  }
};

TEST_F(SchemaTest, NewDatabaseGetsTheWholeLayout) {
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Close());
  sql::DB db = OpenRaw(v_.db());
  std::set<std::string> tables;
  // The set merges probes that name the same table, so the 17 below counts distinct tables.
  for (const auto& p : allSchemaProbes()) tables.insert(std::string(p.table));
  EXPECT_EQ(tables.size(), 17u);
  // Membership is tested instead of equality because the full-text table brings shadow tables of
  // its own, which are listed as tables too.
  for (const auto& t : tables) EXPECT_TRUE(Names(db, "table").count(t)) << t;
  EXPECT_EQ(Names(db, "index").size(), 11u);
  // Incomplete until a full write fills it.
  EXPECT_EQ(Meta(db), (std::map<std::string, std::string>{
                          {"schema_version", "7"}, {"keep_shape_version", "1"}, {"index_complete", "0"}}));
  auto tok = db.QueryText("SELECT sql FROM sqlite_schema WHERE name='search_index'");
  ASSERT_TRUE(tok);
  EXPECT_NE(tok->find("unicode61 remove_diacritics 2"), std::string::npos);
  // The tokenizer folds diacritics.
  MustExec(db, "INSERT INTO search_index(node_id,kind,anchor,title,body) VALUES('n','note','','Café','crème brûlée')");
  EXPECT_EQ(Rows(db, "search_index WHERE search_index MATCH 'creme'"), 1);
}

TEST_F(SchemaTest, CurrentDatabaseIsLeftUntouched) {
  BuildCurrent(v_.db());
  const std::string before = testing::ReadAll(v_.db());
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Close());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
  EXPECT_TRUE(testing::ReadAll(v_.db()) == before) << "an open of a current index wrote to it";
  sql::DB db = OpenRaw(v_.db());
  EXPECT_EQ(Rows(db, "notes"), 1);
  EXPECT_EQ(Meta(db).at("code_roots"), "src");
}

TEST_F(SchemaTest, NewerLayoutIsRefusedByEveryOpenAndNotTouched) {
  // Either number being ahead is enough for a refusal: 8/1 has a newer schema with a known kept
  // shape, 7/2 the reverse.
  for (auto [version, keep] : {std::pair{8, 1}, std::pair{7, 2}}) {
    SCOPED_TRACE(version * 10 + keep);
    // The second round must start without the first round's file, or creating the tables and
    // inserting the stamps would collide with what is there.
    std::filesystem::remove(v_.db());
    BuildCurrent(v_.db(), version, keep);
    const std::string before = testing::ReadAll(v_.db());
    const std::string want = fmt::format(
        "apply schema: index schema mismatch: index schema is newer than this Qelt binary: index schema v{} / "
        "kept-table shape v{}, but this binary supports v7 / v1; upgrade Qelt and leave this index untouched",
        version, keep);

    auto rebuild = OpenRebuildOwned(v_.root(), lock_);
    ASSERT_FALSE(rebuild);
    EXPECT_EQ(rebuild.error().Message(), want);
    EXPECT_TRUE(errors::Is(rebuild.error(), ErrSchemaTooNew));
    // A too-new error matches both sentinels, while an older layout matches ErrSchemaMismatch
    // alone. Code that treats the two differently has to ask for ErrSchemaTooNew first.
    EXPECT_TRUE(errors::Is(rebuild.error(), ErrSchemaMismatch));

    auto current = OpenCurrentOwned(v_.root(), lock_);
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().Message(), want) << "no fix line for a newer index";

    auto ro = OpenReadOnly(v_.root());
    ASSERT_FALSE(ro);
    EXPECT_TRUE(errors::Is(ro.error(), ErrSchemaTooNew));
    EXPECT_NE(ro.error().Message().find("was written by a newer version of Qelt (index schema v" +
                                        std::to_string(version) + " / kept-table shape v" + std::to_string(keep) +
                                        "; this binary supports v7 / v1)\n"),
              std::string::npos)
        << ro.error().Message();

    EXPECT_TRUE(testing::ReadAll(v_.db()) == before) << "the newer index was modified";
    // A write could sit in the log without changing the main file, so the byte comparison needs
    // this second check. The existence test comes first because file_size throws on a missing
    // file.
    EXPECT_FALSE(testing::Exists(v_.db() + "-wal") && std::filesystem::file_size(v_.db() + "-wal") > 0);
  }
}

TEST_F(SchemaTest, OlderLayoutKeepsTheKeptTablesOnUpgrade) {
  BuildCurrent(v_.db(), 6);
  auto s = OpenRebuildOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->recovered);
  ASSERT_TRUE(s->store->Close());
  sql::DB db = OpenRaw(v_.db());
  // A count of 0 also proves the table was created again, since a missing one would give -1. meta
  // is skipped because it is refilled at once, and its exact content is checked below.
  for (auto t : dropOnVersionChange) {
    if (t != "meta") { EXPECT_EQ(Rows(db, std::string(t)), 0) << t; }
  }
  EXPECT_EQ(Rows(db, "vectors"), 1);
  EXPECT_EQ(Rows(db, "metrics"), 1);
  EXPECT_EQ(Rows(db, "note_reuse"), 1);
  EXPECT_EQ(Rows(db, "pending_notes"), 1);
  // The model and dimension are carried over because the kept vectors row still depends on them,
  // while code_roots goes with the old meta. The mark is 0 because the derived tables are now
  // empty until a full write.
  EXPECT_EQ(Meta(db), (std::map<std::string, std::string>{{"schema_version", "7"},
                                                          {"keep_shape_version", "1"},
                                                          {"index_complete", "0"},
                                                          {"vector_model", "m1"},
                                                          {"vector_dim", "3"}}));
}

TEST_F(SchemaTest, CurrentOwnedModeRefusesALayoutChange) {
  BuildCurrent(v_.db(), 6);
  const std::string before = testing::ReadAll(v_.db());
  auto s = OpenCurrentOwned(v_.root(), lock_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "apply schema: index schema mismatch: index schema v6 / kept-table shape v1 does not match this binary's "
            "v7 / v1\n  fix: qelt index " +
                v_.root());
  EXPECT_TRUE(errors::Is(s.error(), ErrSchemaMismatch));
  EXPECT_FALSE(errors::Is(s.error(), ErrSchemaTooNew));
  EXPECT_TRUE(testing::ReadAll(v_.db()) == before);

  // A current stamp over a mis-shaped table is refused in this mode too.
  std::filesystem::remove(v_.db());
  // Both stamps are current here, so the version check passes and the refusal must come from
  // comparing table shapes.
  BuildCurrent(v_.db());
  {
    sql::DB db = OpenRaw(v_.db());
    MustExec(db, "DROP TABLE dropped_notes");
  }
  auto shape = OpenCurrentOwned(v_.root(), lock_);
  ASSERT_FALSE(shape);
  EXPECT_NE(shape.error().Message().find("current version stamp covers a mismatched table shape (derived: table "
                                         "dropped_notes: schema object is not a table: dropped_notes is missing; "
                                         "kept tables: [])"),
            std::string::npos)
      << shape.error().Message();
}

TEST_F(SchemaTest, MisShapedKeptTableIsRebuiltAlone) {
  BuildCurrent(v_.db());
  {
    sql::DB db = OpenRaw(v_.db());
    // The replacement table lacks note_hash, and its row shows afterwards whether the table was
    // rebuilt or merely altered.
    MustExec(db, "DROP TABLE vectors; CREATE TABLE vectors(node_id TEXT, chunk_ix INTEGER, model TEXT, dim INTEGER, "
                 "embedding BLOB, content_hash TEXT); INSERT INTO vectors VALUES('x',0,'m',1,x'00','');");
  }
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Close());
  sql::DB db = OpenRaw(v_.db());
  EXPECT_EQ(Rows(db, "vectors"), 0);
  // LIMIT 0 returns no rows, but the statement still fails to compile if the column is absent.
  EXPECT_TRUE(db.Exec("SELECT note_hash FROM vectors LIMIT 0"));
  EXPECT_EQ(Rows(db, "notes"), 1);
  EXPECT_EQ(Rows(db, "metrics"), 1);
  // The model and dimension described embeddings that are now gone, so they are cleared with them.
  // The rest of meta stays, as code_roots shows.
  EXPECT_EQ(Meta(db).count("vector_model"), 0u);
  EXPECT_EQ(Meta(db).count("vector_dim"), 0u);
  EXPECT_EQ(Meta(db).at("code_roots"), "src");
}

TEST_F(SchemaTest, AViewInPlaceOfATableIsDropped) {
  BuildCurrent(v_.db());
  {
    sql::DB db = OpenRaw(v_.db());
    MustExec(db, "DROP TABLE notes; CREATE VIEW notes AS SELECT 1 AS id");
    // The expected message relies on the first derived probe being the one for notes.
    auto probe = validateSchemaProbe(db, derivedSchemaProbes()[0]);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().Message(), "schema object is not a table: notes is a view");
    EXPECT_TRUE(isSchemaShapeError(probe.error()));
  }
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Close());
  sql::DB db = OpenRaw(v_.db());
  // SQLite refuses DROP TABLE on a view, so the rebuild has to tell the two kinds apart before it
  // can create the table.
  EXPECT_EQ(Names(db, "view").size(), 0u);
  EXPECT_TRUE(Names(db, "table").count("notes"));
  EXPECT_EQ(Rows(db, "metrics"), 1);
}

TEST(SchemaStamp, ReadRules) {
  TempVault v;
  v.MakeQeltDir();
  sql::DB db = OpenRaw(v.db());
  auto stamp = [&] { return readSchemaStamp(db, "schema_version"); };
  // 0 stands for no stamp at all and -1 for one that cannot be read as a version.
  EXPECT_EQ(*stamp(), 0) << "no meta table";
  MustExec(db, "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(*stamp(), 0) << "no row";
  // Surrounding whitespace is tolerated, but a sign, trailing letters, an exponent or empty text
  // is invalid. The text "-1" gives -1 by being rejected, not by being parsed.
  const std::vector<std::pair<std::string, int>> cases = {
      {"7", 7}, {" 7 ", 7}, {"\t6\n", 6}, {"0", 0}, {"7x", -1}, {"-1", -1}, {"", -1}, {"seven", -1}, {"1e3", -1}};
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(db.Exec("INSERT OR REPLACE INTO meta(key,value) VALUES('schema_version',?)", text));
    EXPECT_EQ(*stamp(), want) << '"' << text << '"';
  }
  MustExec(db, "DROP TABLE meta; CREATE TABLE meta(key TEXT, val TEXT)");
  EXPECT_EQ(*stamp(), -1) << "a missing column reads as invalid";
}

TEST(SchemaReadOnly, Acceptance) {
  struct Case {
    const char* name;
    std::string setup;  // run after building a current database
    std::string wantFragment;  // "" when accepted
  };
  // The unstamped case still holds its note, so it is reported as a mismatch; without notes the
  // same database would count as an interrupted build. A missing kept-table stamp is tolerated,
  // whereas an unreadable one is refused even though the message then shows v7 on both sides.
  const std::vector<Case> cases = {
      {"current", "", ""},
      {"kept stamp missing", "DELETE FROM meta WHERE key='keep_shape_version'", ""},
      {"derived table missing", "DROP TABLE dropped_notes",
       "is stamped with the current schema but its table shape does not match: table dropped_notes: schema object "
       "is not a table: dropped_notes is missing\n  refusing to serve partial or mis-shaped tables\n  fix: qelt "
       "index "},
      {"older", "UPDATE meta SET value='6' WHERE key='schema_version'",
       "was written by a different version of Qelt (index schema v6, this binary expects v7)\n"},
      {"unstamped", "DELETE FROM meta", "(index schema unstamped, this binary expects v7)"},
      {"invalid kept stamp", "UPDATE meta SET value='x' WHERE key='keep_shape_version'",
       "(index schema v7, this binary expects v7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    v.MakeQeltDir();
    BuildCurrent(v.db());
    if (!c.setup.empty()) {
      sql::DB db = OpenRaw(v.db());
      MustExec(db, c.setup);
    }
    auto s = OpenReadOnly(v.root());
    if (c.wantFragment.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_TRUE((*s)->ReadOnly());
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrSchemaMismatch));
    EXPECT_NE(s.error().Message().find(c.wantFragment), std::string::npos) << s.error().Message();
  }
}

// A read-only open refuses an index that never finished a full write, whatever stage its first
// build reached, and keeps accepting complete ones, those written before the mark existed included.
TEST(SchemaReadOnly, IncompleteIndexIsReportedAsInterrupted) {
  struct Case {
    const char* name;
    std::string setup;  // run on a current database holding one note; "-" for an empty file
    bool complete;
  };
  // Where the mark exists it decides alone: 0 refuses an index that has a note, and 1 accepts one
  // that has none. Without the mark, having a note decides.
  const std::vector<Case> cases = {
      {"empty database file", "-", false},
      {"tables created, never filled", "DELETE FROM notes; INSERT INTO meta VALUES('index_complete','0')", false},
      {"marked incomplete, rows from another write", "INSERT INTO meta VALUES('index_complete','0')", false},
      {"older build, no mark, no notes", "DELETE FROM notes", false},
      {"older build, no mark, no stamp, no notes", "DELETE FROM notes; DELETE FROM meta", false},
      {"older build, no mark, with notes", "", true},
      {"full write done", "INSERT INTO meta VALUES('index_complete','1')", true},
      {"full write of an empty vault", "DELETE FROM notes; INSERT INTO meta VALUES('index_complete','1')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    v.MakeQeltDir();
    if (c.setup == "-") {
      OpenRaw(v.db());
    } else {
      BuildCurrent(v.db());
      sql::DB db = OpenRaw(v.db());
      if (!c.setup.empty()) MustExec(db, c.setup);
    }
    auto s = OpenReadOnly(v.root());
    if (c.complete) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrIndexIncomplete));
    EXPECT_EQ(s.error().Message(), "the index at " + v.root() + "/.qelt/qelt.db is incomplete: an indexing run was "
                                   "interrupted (run: qelt index " + v.root() + ")");
  }
}

// A full write marks the index complete in its own transaction.
TEST_F(SchemaTest, FullWriteMarksTheIndexComplete) {
  auto s = OpenOwned(v_.root(), lock_);
  ASSERT_TRUE(s) << s.error().Message();
  // The owner's store is still open here: creating the layout leaves the mark at 0, so readers are
  // turned away until the full write below.
  auto ro = OpenReadOnly(v_.root());
  ASSERT_FALSE(ro);
  EXPECT_TRUE(errors::Is(ro.error(), ErrIndexIncomplete));
  ASSERT_TRUE(ReindexFull(**s, v_.root())) << "an empty vault is a complete index too";
  ASSERT_TRUE((*s)->Close());
  sql::DB db = OpenRaw(v_.db());
  EXPECT_EQ(Meta(db).at("index_complete"), "1");
  ro = OpenReadOnly(v_.root());
  EXPECT_TRUE(ro) << ro.error().Message();
}

TEST(SchemaClassify, ErrorTexts) {
  EXPECT_TRUE(isBusy(Error::New("database is locked")));
  // Wrapping keeps the cause's text in the message, so a busy error is still recognised after
  // callers add context.
  EXPECT_TRUE(isBusy(Wrapf(Error::New("SQLITE_BUSY"), "begin")));
  EXPECT_FALSE(isBusy(Error()));
  EXPECT_TRUE(isUnreadableDB(Error::New("file is not a database")));
  EXPECT_TRUE(isUnreadableDB(Error::New("database disk image is malformed")));
  EXPECT_FALSE(isUnreadableDB(Error::New("no such table: x")));
  EXPECT_TRUE(isSchemaShapeError(Error::New("no such column: note_hash")));
  EXPECT_FALSE(isSchemaShapeError(Error::New("disk I/O error")));

  Error cause = Error::New("file is not a database");
  Error e = corruptIndexError("/v", "/v/.qelt/qelt.db", cause);
  // The error matches the general sentinel and also the original cause, so callers can test for
  // either one.
  EXPECT_TRUE(errors::Is(e, ErrIndexCorrupt));
  EXPECT_TRUE(errors::Is(e, cause));
  EXPECT_EQ(e.Message(),
            "index database is corrupt: /v/.qelt/qelt.db is not a readable SQLite database (truncated, overwritten, "
            "damaged mid-write, or not SQLite at all)\n"
            "  your notes are safe: the index is derived from the markdown, so it is throwaway\n"
            "  repair:  qelt index /v   (moves the corrupt file aside, then rebuilds)\n"
            "  by hand: rm -f /v/.qelt/qelt.db /v/.qelt/qelt.db-wal /v/.qelt/qelt.db-shm\n"
            "  stored embeddings go with it, so re-run qelt embed if you use semantic search\n"
            "  cause:   file is not a database");
}

}  // namespace
}  // namespace qelt::index
