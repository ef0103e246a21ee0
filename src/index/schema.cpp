/*
 * Decides whether a SQLite index database matches the layout this binary expects, and creates,
 * rebuilds or refuses it accordingly. An owning open goes through ensureSchemaCheckedContext,
 * which retries one immediate transaction; inside it the stamps in meta are compared, the tables
 * probed, stale tables dropped, and the schema text and new stamps written. A read-only open goes
 * through checkReadOnlySchemaVersion, which uses the same stamps and probes but turns a mismatch
 * into an error naming the remedy. SQLite failures are sorted by their message text into busy,
 * unreadable and wrong shape, and that sorting decides between retrying, rebuilding and giving up.
 */
#include "index/schema.h"

#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "index/rows.h"
#include "shellpath/shellpath.h"

namespace qelt::index {

// IF NOT EXISTS leaves an existing table as it is even when its columns differ, so this text alone
// cannot upgrade anything; old shapes must be dropped first. The column names are repeated in the
// probe queries below, so a column added, renamed or removed here has to change there too, along
// with the version constant that covers the table.
const std::string_view SchemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  retrieval_hash TEXT NOT NULL,
  frontmatter TEXT NOT NULL,
  summary_short TEXT,
  summary_card TEXT,
  mtime INTEGER NOT NULL,
  updated TEXT,
  contributor TEXT,
  review_by TEXT,
  source TEXT,
  scope TEXT NOT NULL DEFAULT 'dev',
  local_version INTEGER NOT NULL DEFAULT 0,
  hub_version INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  note_id TEXT,
  note_path TEXT,
  anchor TEXT,
  source_loc TEXT,
  community INTEGER,
  attrs TEXT
);
CREATE INDEX IF NOT EXISTS idx_nodes_kind ON nodes(kind);
CREATE INDEX IF NOT EXISTS idx_nodes_community ON nodes(community);
CREATE INDEX IF NOT EXISTS idx_nodes_note_id ON nodes(note_id);

CREATE TABLE IF NOT EXISTS edges (
  source TEXT NOT NULL,
  target TEXT NOT NULL,
  relation TEXT NOT NULL,
  confidence TEXT NOT NULL,
  confidence_score REAL NOT NULL DEFAULT 1.0,
  weight REAL NOT NULL DEFAULT 1.0,
  source_loc TEXT,
  PRIMARY KEY (source, target, relation)
);
CREATE INDEX IF NOT EXISTS idx_edges_target ON edges(target);

CREATE TABLE IF NOT EXISTS vectors (
  node_id TEXT NOT NULL,
  chunk_ix INTEGER NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  note_hash TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (node_id, chunk_ix)
);

CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(
  node_id UNINDEXED,
  kind UNINDEXED,
  anchor UNINDEXED,
  title,
  body,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TABLE IF NOT EXISTS corpus_stats (
  key TEXT PRIMARY KEY,
  value REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS code_files (
  path TEXT PRIMARY KEY,
  lang TEXT NOT NULL,
  package TEXT,
  mtime INTEGER NOT NULL,
  retrieval_hash TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS code_symbols (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  lang TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  signature TEXT,
  doc TEXT,
  calls TEXT
);
CREATE INDEX IF NOT EXISTS idx_code_symbols_path ON code_symbols(path);
CREATE INDEX IF NOT EXISTS idx_code_symbols_name ON code_symbols(name);

CREATE TABLE IF NOT EXISTS code_edges (
  src_id TEXT NOT NULL,
  dst_id TEXT NOT NULL,
  relation TEXT NOT NULL,
  PRIMARY KEY (src_id, dst_id, relation)
);
CREATE INDEX IF NOT EXISTS idx_code_edges_dst ON code_edges(dst_id);

CREATE TABLE IF NOT EXISTS note_health (
  id INTEGER PRIMARY KEY,
  note_id TEXT NOT NULL,
  path TEXT NOT NULL,
  issue TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  detected_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_note_health_issue ON note_health(issue);
CREATE INDEX IF NOT EXISTS idx_note_health_note ON note_health(note_id);

CREATE TABLE IF NOT EXISTS dropped_notes (
  path TEXT PRIMARY KEY,
  err TEXT NOT NULL DEFAULT '',
  duplicate INTEGER NOT NULL DEFAULT 0,
  detected_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS metrics (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS note_reuse (
  note_id TEXT PRIMARY KEY,
  authored_at INTEGER NOT NULL,
  source TEXT,
  reuse_count INTEGER NOT NULL DEFAULT 0,
  first_reuse INTEGER,
  last_reuse INTEGER
);

CREATE TABLE IF NOT EXISTS pending_notes (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  do_text TEXT,
  dont_text TEXT,
  why TEXT,
  confidence TEXT,
  source TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS note_code_links (
  note_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (note_id, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_note_code_links_symbol ON note_code_links(symbol_id);
CREATE INDEX IF NOT EXISTS idx_note_code_links_name ON note_code_links(name);

CREATE VIRTUAL TABLE IF NOT EXISTS code_search USING fts5(
  symbol_id UNINDEXED,
  lang UNINDEXED,
  kind UNINDEXED,
  path UNINDEXED,
  start_line UNINDEXED,
  name,
  signature,
  doc,
  tokenize = 'unicode61 remove_diacritics 2'
);
)sql";

// The list includes meta, so a layout change also removes both version stamps and the vector
// settings; EnsureSchemaOn writes them back afterwards. Dropping a table takes its indexes with
// it, which is why no index is named here.
const std::array<std::string_view, 13> dropOnVersionChange = {
    "notes",      "nodes",        "edges",      "search_index", "corpus_stats",    "meta",          "code_files",
    "code_symbols", "code_edges", "code_search", "note_health", "note_code_links", "dropped_notes"};

// The same four names, in the same order, as keptSchemaProbes. Surviving a version change is not
// unconditional: a table from this group is still dropped when its probe finds the wrong shape.
const std::array<std::string_view, 4> keptTables = {"vectors", "metrics", "note_reuse", "pending_notes"};

// These describe the rows in vectors but live in meta, which is dropped on a layout change, so
// they are read out beforehand and reinserted. The DELETE in EnsureSchemaOn spells out the same
// two keys and must be kept in step.
const std::array<std::string_view, 2> metaKeptWithVectors = {"vector_model", "vector_dim"};

// Serves both as a cause to test with errors::Is and as the prefix of the probe messages.
const Error errSchemaObjectType = Error::New("schema object is not a table");

// Naming the columns makes SQLite reject the query when one is missing, and LIMIT 0 means no row
// is returned. Extra columns, column types, defaults and indexes are not compared, so a change
// limited to those is noticed through the version stamp alone.
const std::vector<SchemaProbe>& derivedSchemaProbes() {
  static const std::vector<SchemaProbe> probes = {
      {"notes",
       "SELECT id,path,type,title,retrieval_hash,frontmatter,summary_short,summary_card,mtime,updated,contributor,"
       "review_by,source,scope,local_version,hub_version FROM notes LIMIT 0"},
      {"nodes", "SELECT id,kind,label,note_id,note_path,anchor,source_loc,community,attrs FROM nodes LIMIT 0"},
      {"edges", "SELECT source,target,relation,confidence,confidence_score,weight,source_loc FROM edges LIMIT 0"},
      {"search_index", "SELECT node_id,kind,anchor,title,body FROM search_index LIMIT 0"},
      {"corpus_stats", "SELECT key,value FROM corpus_stats LIMIT 0"},
      {"meta", "SELECT key,value FROM meta LIMIT 0"},
      {"code_files", "SELECT path,lang,package,mtime,retrieval_hash FROM code_files LIMIT 0"},
      {"code_symbols",
       "SELECT id,path,lang,name,kind,start_line,end_line,signature,doc,calls FROM code_symbols LIMIT 0"},
      {"code_edges", "SELECT src_id,dst_id,relation FROM code_edges LIMIT 0"},
      {"code_search", "SELECT symbol_id,lang,kind,path,start_line,name,signature,doc FROM code_search LIMIT 0"},
      {"note_health", "SELECT id,note_id,path,issue,detail,detected_at FROM note_health LIMIT 0"},
      {"note_code_links", "SELECT note_id,symbol_id,name FROM note_code_links LIMIT 0"},
      {"dropped_notes", "SELECT path,err,duplicate,detected_at FROM dropped_notes LIMIT 0"},
  };
  return probes;
}

// The order here is the order in which invalidKeptTables reports, and EnsureSchemaOn drops, the
// failing tables.
const std::vector<SchemaProbe>& keptSchemaProbes() {
  static const std::vector<SchemaProbe> probes = {
      {"vectors", "SELECT node_id,chunk_ix,model,dim,embedding,content_hash,note_hash FROM vectors LIMIT 0"},
      {"metrics", "SELECT key,value FROM metrics LIMIT 0"},
      {"note_reuse", "SELECT note_id,authored_at,source,reuse_count,first_reuse,last_reuse FROM note_reuse LIMIT 0"},
      {"pending_notes",
       "SELECT id,type,title,do_text,dont_text,why,confidence,source,created_at FROM pending_notes LIMIT 0"},
  };
  return probes;
}

const std::vector<SchemaProbe>& allSchemaProbes() {
  // Built once on first use; C++ makes the initialization of a function-local static thread-safe.
  // The result has 13 derived entries followed by 4 kept ones.
  static const std::vector<SchemaProbe> probes = [] {
    // Has to be a copy, since the derived list is a shared static that must not grow.
    std::vector<SchemaProbe> all = derivedSchemaProbes();
    for (const auto& p : keptSchemaProbes()) all.push_back(p);
    return all;
  }();
  return probes;
}

// ---- classification ----

namespace {

// An empty error matches nothing. The search covers the whole message, so the SQLite text is still
// found behind a prefix such as "table notes: ".
bool Contains(const Error& err, std::string_view needle) {
  return err && err.Message().find(needle) != std::string::npos;
}

// Go's fmt.Errorf with two %w verbs: one text, both causes testable.
Error Wrap2(std::string message, const Error& a, const Error& b) {
  // Joining the causes lets errors::Is find either one, while the text shown is exactly the
  // message passed in.
  return Error::WithCause(std::move(message), Error::Join({a, b}));
}

// Go's strings.TrimSpace for the ASCII white space a stamp may carry.
std::string_view TrimSpace(std::string_view s) {
  // Explicit comparisons keep the result independent of the locale and of whether char is signed.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and lives no longer than that text.
  return s;
}

// strconv.Atoi: optional sign, decimal digits, within range.
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    // A sign with no digits after it is not a number.
    if (s.empty()) return std::nullopt;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, because signed overflow is undefined. With v at
    // 922337203685477580, a next digit of 7 passes and gives INT64_MAX, while an 8 lowers the
    // limit to 922337203685477579 and is rejected.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Digits are gathered as a positive value, so the negation cannot overflow; the price is that
  // the text of INT64_MIN is rejected.
  return neg ? -v : v;
}

// Takes the results of readSchemaStamp: 0 and -1 are its two special values, and 6 becomes "v6".
std::string StampText(int v) {
  if (v == 0) return "unstamped";
  if (v == -1) return "invalid";
  return fmt::format("v{}", v);
}

// Falls back to the path as given, so an error message can still name the file when it cannot be
// made absolute.
std::string AbsOrSame(std::string_view p) {
  auto a = path::Abs(p);
  return a ? *a : std::string(p);
}

}  // namespace

// Matches both SQLite's message and the name of its code. A match makes ensureSchemaSQLContext try
// again and makes ensureSchemaCheckedContext add its hint about the lock holder.
bool isBusy(const Error& err) { return Contains(err, "database is locked") || Contains(err, "SQLITE_BUSY"); }

// The texts for a file that is not SQLite and for one with damaged pages. They are kept apart from
// shape errors because the remedy differs: the file itself has to be replaced, not just its
// tables.
bool isUnreadableDB(const Error& err) {
  return Contains(err, "file is not a database") || Contains(err, "SQLITE_NOTADB") ||
         Contains(err, "database disk image is malformed") || Contains(err, "SQLITE_CORRUPT");
}

// A true result permits dropping tables in the owning open, so widening this test widens what can
// be deleted. Failures such as a lock or a disk error must stay outside it.
bool isSchemaShapeError(const Error& err) {
  if (!err) return false;
  return errors::Is(err, errSchemaObjectType) || Contains(err, "no such table") || Contains(err, "no such column");
}

// ---- stamps and probes ----

Result<int> readSchemaStamp(sql::DB& db, std::string_view key) {
  auto v = db.QueryText("SELECT value FROM meta WHERE key=?", key);
  if (!v) {
    const Error& e = v.error();
    // A missing table or row counts as "no stamp", which is what a freshly created database gives.
    if (errors::Is(e, sql::ErrNoRows) || Contains(e, "no such table")) return 0;
    // A meta table without the expected columns is some other layout, so it must not pass for a
    // new, unstamped database.
    if (Contains(e, "no such column")) return -1;
    return Fail(e);
  }
  auto n = Atoi(TrimSpace(*v));
  // " 7\n" yields 7, while "abc", "-3" and "2147483648" yield -1. Being below the supported
  // versions, -1 is treated as a mismatch and not as a newer layout.
  if (!n || *n < 0 || *n > INT_MAX) return -1;
  return static_cast<int>(*n);
}

namespace {

// The sqlite_schema type of name, or nullopt when no object has that name.
Result<std::optional<std::string>> SchemaObjectType(sql::DB& db, std::string_view name) {
  // FTS5 virtual tables are also recorded with the type "table", so search_index and code_search
  // need no special case.
  auto t = db.QueryText("SELECT type FROM sqlite_schema WHERE name=?", name);
  if (!t) {
    // No row is an answer here, not a failure; other errors are passed on.
    if (errors::Is(t.error(), sql::ErrNoRows)) return std::optional<std::string>();
    return Fail(t.error());
  }
  return std::optional<std::string>(*t);
}

}  // namespace

// Checks the kind of object before its columns, because a view with the right column names would
// satisfy the query. A missing object is reported through errSchemaObjectType, so it counts as a
// shape error.
Status validateSchemaProbe(sql::DB& db, const SchemaProbe& probe) {
  QELT_ASSIGN_OR_RETURN(auto type, SchemaObjectType(db, probe.table));
  if (!type) return Fail(Error::WithCause(fmt::format("{}: {} is missing", errSchemaObjectType.Message(), probe.table),
                                          errSchemaObjectType));
  if (*type != "table") {
    return Fail(Error::WithCause(fmt::format("{}: {} is a {}", errSchemaObjectType.Message(), probe.table, *type),
                                 errSchemaObjectType));
  }
  // Preparing resolves the column names, so a missing column shows up here as "no such column".
  QELT_ASSIGN_OR_RETURN(sql::Stmt st, db.Prepare(probe.query));
  return st.Exec();
}

Status validateSchemaProbes(sql::DB& db, const std::vector<SchemaProbe>& probes) {
  for (const auto& p : probes) {
    auto st = validateSchemaProbe(db, p);
    // The prefix names the table while the original text stays in the message, where
    // isSchemaShapeError looks for it.
    if (!st) return Fail(Wrapf(st.error(), "table {}", p.table));
  }
  return Ok();
}

// Unlike validateSchemaProbes, this goes on after a shape error, so that one pass finds all the
// tables to replace. A missing table is listed as well; dropping it later does nothing and the
// schema text creates it.
Result<std::vector<std::string>> invalidKeptTables(sql::DB& db) {
  std::vector<std::string> out;
  for (const auto& p : keptSchemaProbes()) {
    auto st = validateSchemaProbe(db, p);
    if (st) continue;
    // The tables returned may be dropped with their data, so a failure that says nothing about the
    // shape ends the check and must not put a table on the list.
    if (!isSchemaShapeError(st.error())) return Fail(st.error());
    out.emplace_back(p.table);
  }
  return out;
}

// SQLite refuses DROP TABLE on a view and DROP VIEW on a table, so the verb is chosen from the
// recorded type. This is how a view that occupies the name of a table gets cleared away.
Status dropSchemaObject(sql::DB& db, std::string_view name) {
  QELT_ASSIGN_OR_RETURN(auto type, SchemaObjectType(db, name));
  if (!type) return Ok();
  std::string verb;
  if (*type == "table") {
    verb = "TABLE";
  } else if (*type == "view") {
    verb = "VIEW";
  } else if (*type == "index") {
    verb = "INDEX";
  } else if (*type == "trigger") {
    verb = "TRIGGER";
  } else {
    return Fail(Errorf("cannot replace schema object {} of unknown type {}", fmtx::Quote(name), fmtx::Quote(*type)));
  }
  // An identifier cannot be a bound parameter, so the name is quoted into the statement.
  return db.ExecScript("DROP " + verb + " IF EXISTS " + sql::QuoteIdent(name));
}

// ---- the schema step of an owning open ----

namespace {

// Compared after a failed attempt, so an attempt that starts just before the limit still runs to
// its end and the total can slightly exceed it.
constexpr auto kSchemaBusyBudget = std::chrono::seconds(30);

// Must run inside the transaction that EnsureSchemaAttempt opens: the checks and the changes rely
// on one write lock, and an error return at any step relies on the rollback to undo earlier drops.
Status EnsureSchemaOn(sql::DB& db, std::string_view schemaSQL, bool allowRebuild, bool dbExisted) {
  // 1. Existence: another process may have created the file between our stat and this open.
  bool exists = dbExisted;
  if (!exists) {
    QELT_ASSIGN_OR_RETURN(int64_t any,
                          db.QueryInt64("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%')"));
    // SQLite's own sqlite_ objects are left out, so a file holding nothing else still counts as
    // new.
    exists = any != 0;
  }
  // 2. Stamps.
  QELT_ASSIGN_OR_RETURN(int current, readSchemaStamp(db, "schema_version"));
  QELT_ASSIGN_OR_RETURN(int currentKeep, readSchemaStamp(db, "keep_shape_version"));
  // 3. A newer layout is never touched, whatever the mode.
  if (current > SchemaVersion || currentKeep > keepShapeVersion) {
    // Comes before the probes and drops, so tables of a newer layout are not mistaken for damaged
    // ones. Either stamp is enough: schema v8 with kept shape v1 is refused by a binary that
    // supports v7 and v1.
    return Fail(Wrap2(fmt::format("{}: {}: index schema v{} / kept-table shape v{}, but this binary supports v{} / v{}; "
                                  "upgrade Qelt and leave this index untouched",
                                  ErrSchemaMismatch.Message(), ErrSchemaTooNew.Message(), current, currentKeep,
                                  SchemaVersion, keepShapeVersion),
                      ErrSchemaMismatch, ErrSchemaTooNew));
  }
  // 4.
  bool keptStampMismatch = currentKeep != 0 && currentKeep != keepShapeVersion;
  std::vector<std::string> invalidKept;
  // On a new database all four kept tables are missing; probing them would report them as invalid
  // and make an open without allowRebuild refuse to create the schema.
  if (exists) {
    QELT_ASSIGN_OR_RETURN(invalidKept, invalidKeptTables(db));
  }
  // For an existing database, an older stamp, a missing one (0) and an invalid one (-1) all count
  // as a mismatch.
  bool schemaMismatch = exists && current != SchemaVersion;
  // 5. A current stamp still has to match the shapes it claims.
  if (exists && current == SchemaVersion) {
    auto derived = validateSchemaProbes(db, derivedSchemaProbes());
    Error derivedErr = derived ? Error() : derived.error();
    // An error unrelated to the shape must not lead to a rebuild.
    if (derivedErr && !isSchemaShapeError(derivedErr)) return Fail(derivedErr);
    // The usual path for an up-to-date index, which writes nothing. A kept stamp of 0 does not
    // qualify, so sound tables without that stamp go on to step 7 and receive it.
    if (!derivedErr && invalidKept.empty() && currentKeep == keepShapeVersion) return Ok();
    if (!allowRebuild && (derivedErr || !invalidKept.empty() || keptStampMismatch)) {
      return Fail(Error::WithCause(
          fmt::format("{}: current version stamp covers a mismatched table shape (derived: {}; kept tables: {})",
                      ErrSchemaMismatch.Message(), fmtx::ErrorText(derivedErr), fmtx::List(invalidKept)),
          ErrSchemaMismatch));
    }
    // From here on, wrong derived tables under a current stamp are handled like an old version:
    // they are dropped and recreated.
    schemaMismatch = static_cast<bool>(derivedErr);
  }
  // 6.
  if (!allowRebuild && (schemaMismatch || !invalidKept.empty() || keptStampMismatch)) {
    // Reached when the stamp is not the current one, for example v6 opened without allowRebuild; a
    // current stamp over wrong shapes has already returned above.
    return Fail(Error::WithCause(fmt::format("{}: index schema v{} / kept-table shape v{} does not match this "
                                             "binary's v{} / v{}",
                                             ErrSchemaMismatch.Message(), current, currentKeep, SchemaVersion,
                                             keepShapeVersion),
                                 ErrSchemaMismatch));
  }
  // 7. Apply.
  std::vector<std::pair<std::string, std::string>> carried;
  // The values must be read before the loop below drops meta. When the derived tables are fine,
  // meta stays and nothing needs carrying.
  if (schemaMismatch) {
    for (auto key : metaKeptWithVectors) {
      auto v = db.QueryText("SELECT value FROM meta WHERE key=?", key);
      if (!v) {
        if (errors::Is(v.error(), sql::ErrNoRows)) continue;
        break;  // no meta table, or unreadable: carry what was read
      }
      carried.emplace_back(std::string(key), *v);
    }
    for (auto t : dropOnVersionChange) QELT_TRY(dropSchemaObject(db, t));
    QELT_TRY(renewGraphStamp(db));
  }
  bool vectorsRebuilt = false;
  for (const auto& t : invalidKept) {
    QELT_TRY(dropSchemaObject(db, t));
    if (t == "vectors") {
      vectorsRebuilt = true;
      // The model and dimension describe vectors that are now gone, so they must not be
      // reinserted.
      carried.clear();
    }
  }
  // Recreates what was dropped and leaves the surviving kept tables and their rows alone.
  QELT_TRY(db.ExecScript(schemaSQL));
  // Covers the case where meta itself was not dropped and still holds the old settings. It runs
  // after the schema text so that meta exists.
  if (vectorsRebuilt) QELT_TRY(db.Exec("DELETE FROM meta WHERE key IN ('vector_model','vector_dim')"));
  for (const auto& [k, v] : carried) {
    QELT_TRY(db.Exec("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", k,
                     v));
  }
  // Replacing kept tables alone does not reset the flag, because the notes are then still in
  // place.
  if (!exists || schemaMismatch) {
    // Tables without notes until a full write fills them: readers must not take them for a vault
    // that holds none.
    QELT_TRY(db.Exec("INSERT INTO meta(key,value) VALUES(?,'0') ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                     indexCompleteKey));
  }
  // Written in the same transaction as the tables, so a rollback removes the stamp together with
  // the changes it vouches for. The value is this binary's constant, whatever schema text was
  // passed in.
  QELT_TRY(db.Exec(
      "INSERT INTO meta(key,value) VALUES('schema_version',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      std::to_string(SchemaVersion)));
  // Also repairs a wrong kept stamp over tables that passed their probes: with allowRebuild, an
  // invalid stamp becomes 1 and the rows stay.
  QELT_TRY(db.Exec(
      "INSERT INTO meta(key,value) VALUES('keep_shape_version',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      std::to_string(keepShapeVersion)));
  return Ok();
}

Status EnsureSchemaAttempt(sql::DB& db, std::string_view schemaSQL, bool allowRebuild, bool dbExisted) {
  // IMMEDIATE takes the write lock before anything is read. Of two processes opening a new file,
  // the second waits and then sees the tables of the first, instead of both deciding to create
  // them.
  QELT_TRY(db.ExecScript("BEGIN IMMEDIATE"));
  auto st = EnsureSchemaOn(db, schemaSQL, allowRebuild, dbExisted);
  if (st) st = db.ExecScript("COMMIT");
  // Also follows a failed COMMIT, since the connection may still be inside the transaction and the
  // next attempt's BEGIN would then fail. The result is discarded so that the caller gets the
  // original error.
  if (!st) (void)db.ExecScript("ROLLBACK");
  return st;
}

}  // namespace

// Keeps one connection for the whole retry loop, because busy_timeout is a setting of the
// connection and has to be put back on the same one.
Status ensureSchemaSQLContext(const Context& ctx, sql::Pool& writePool, std::string_view schemaSQL, bool allowRebuild,
                              bool dbExisted) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(auto conn, writePool.Acquire(ctx));
  sql::DB& db = *conn;
  QELT_ASSIGN_OR_RETURN(int64_t saved, db.QueryInt64("PRAGMA busy_timeout"));
  // A short wait inside SQLite returns control to the loop often, so that cancellation and the 30
  // second budget can be checked between attempts.
  QELT_TRY(db.ExecScript(fmt::format("PRAGMA busy_timeout={}", writeBusyPollMS)));

  Status result = Ok();
  {
    sql::DB::ContextScope scope(db, ctx);
    const auto start = Clock::now();
    for (;;) {
      if (auto e = ctx.Err()) {
        result = Fail(e);
        break;
      }
      result = EnsureSchemaAttempt(db, schemaSQL, allowRebuild, dbExisted);
      if (result) break;
      // When the context has ended, its own error replaces whatever the attempt reported, so the
      // caller sees the cancellation.
      if (auto e = ctx.Err()) {
        result = Fail(e);
        break;
      }
      // Errors other than busy are returned at once; a busy error is returned when the budget is
      // used up.
      if (!isBusy(result.error()) || Clock::now() - start >= kSchemaBusyBudget) break;
    }
  }
  auto restore = db.ExecScript(fmt::format("PRAGMA busy_timeout={}", saved));
  if (!restore) {
    Error re = Wrapf(restore.error(), "restore schema busy timeout");
    // Reported even when the schema step succeeded, so an error from here does not prove that the
    // schema changes were rolled back.
    return Fail(Error::Join({result ? Error() : result.error(), re}));
  }
  return result;
}

Status ensureSchemaCheckedContext(const Context& ctx, sql::Pool& writePool, bool allowRebuild, bool dbExisted) {
  auto st = ensureSchemaSQLContext(ctx, writePool, SchemaSQL, allowRebuild, dbExisted);
  // Seen after the retries have run out; other errors pass through unchanged.
  if (!st && isBusy(st.error())) {
    return Fail(Wrapf(st.error(),
                      "another qelt process holds the write lock (most likely a `qelt sync --watch` or `qelt mcp "
                      "--watch` daemon mid-write; a reindex itself only holds it for a few seconds). Wait a moment "
                      "and retry, or stop the daemon if it persists"));
  }
  return st;
}

// ---- read-only acceptance ----

Result<bool> indexComplete(sql::DB& db) {
  auto v = db.QueryText("SELECT value FROM meta WHERE key=?", indexCompleteKey);
  // An existing key settles the matter: "1" with or without surrounding white space is complete,
  // and any other value is not, even if notes holds rows.
  if (v) return TrimSpace(*v) == "1";
  if (!errors::Is(v.error(), sql::ErrNoRows) && !Contains(v.error(), "no such table")) return Fail(v.error());
  // No key: an index from before it existed, complete when it holds notes; or no tables at all.
  auto any = db.QueryInt64("SELECT EXISTS(SELECT 1 FROM notes)");
  if (!any) {
    // Without a notes table nothing has been indexed, which is an incomplete index and not a read
    // failure.
    if (Contains(any.error(), "no such table")) return false;
    return Fail(any.error());
  }
  return *any != 0;
}

// An upsert, so it works whether the key is "0" or absent, but the meta table must already exist.
Status markIndexComplete(sql::DB& db) {
  return db.Exec("INSERT INTO meta(key,value) VALUES(?,'1') ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 indexCompleteKey);
}

// The root is quoted for the shell so that the suggested command can be pasted even when the path
// contains spaces.
Error incompleteIndexError(std::string_view vaultRoot, std::string_view dbPath) {
  return Error::WithCause(
      fmt::format("the index at {} is incomplete: an indexing run was interrupted (run: qelt index {})", dbPath,
                  shellpath::Quote(vaultRoot)),
      ErrIndexIncomplete);
}

// The order of the tests matters: a newer layout first, then an unstamped and unfinished build,
// then a current stamp with its probes, and last any other version. Each refusal carries its own
// remedy, and an earlier match keeps a later, less fitting one from being shown.
Status checkReadOnlySchemaVersion(sql::DB& db, std::string_view vaultRoot, std::string_view dbPath,
                                  bool requireComplete) {
  auto found = readSchemaStamp(db, "schema_version");
  if (!found) return Fail(Wrapf(found.error(), "read index schema version"));
  auto foundKeep = readSchemaStamp(db, "keep_shape_version");
  if (!foundKeep) return Fail(Wrapf(foundKeep.error(), "read index kept-table shape version"));

  // Absolute paths let the suggested command work from a directory other than the one this process
  // runs in.
  const std::string absDB = AbsOrSame(dbPath);
  const std::string quotedRoot = shellpath::Quote(AbsOrSame(vaultRoot));

  if (*found > SchemaVersion || *foundKeep > keepShapeVersion) {
    return Fail(Wrap2(
        fmt::format("{}: {}: {} was written by a newer version of Qelt (index schema v{} / kept-table shape v{}; this "
                    "binary supports v{} / v{})\n"
                    "  this binary refuses to downgrade that index because it may contain non-derivable state it "
                    "does not understand\n"
                    "  your notes are safe; leave the index untouched\n"
                    "  fix: upgrade Qelt to the version that wrote this index (or a newer one); do not run `qelt "
                    "index` with this older binary",
                    ErrSchemaMismatch.Message(), ErrSchemaTooNew.Message(), absDB, *found, *foundKeep, SchemaVersion,
                    keepShapeVersion),
        ErrSchemaMismatch, ErrSchemaTooNew));
  }
  if (*found == 0 && *foundKeep == 0) {
    // No stamp: a database whose first build stopped before (or while) its tables were created,
    // unless it holds notes written by a build that kept no stamp.
    QELT_ASSIGN_OR_RETURN(bool complete, indexComplete(db));
    // An unstamped index that does hold notes passes this point and is refused at the end as
    // "unstamped", with advice to rebuild.
    if (!complete) return Fail(incompleteIndexError(vaultRoot, dbPath));
  }
  // A missing kept stamp is tolerated because the probes below cover the kept tables too; an
  // invalid one (-1) falls through to the version error.
  if (*found == SchemaVersion && (*foundKeep == 0 || *foundKeep == keepShapeVersion)) {
    auto probes = validateSchemaProbes(db, allSchemaProbes());
    if (probes) {
      if (!requireComplete) return Ok();
      auto complete = indexComplete(db);
      if (!complete) return Fail(Wrapf(complete.error(), "read index completeness"));
      if (!*complete) return Fail(incompleteIndexError(vaultRoot, dbPath));
      return Ok();
    }
    const Error& pe = probes.error();
    // Tested before the shape, since damage calls for replacing the file and not for rebuilding
    // tables inside it.
    if (isUnreadableDB(pe)) return Fail(corruptIndexError(vaultRoot, dbPath, pe));
    if (isSchemaShapeError(pe)) {
      return Fail(Error::WithCause(
          fmt::format("{}: {} is stamped with the current schema but its table shape does not match: {}\n"
                      "  refusing to serve partial or mis-shaped tables\n"
                      "  fix: qelt index {}   (rebuilds the derived index from your safe Markdown notes)",
                      ErrSchemaMismatch.Message(), absDB, pe.Message(), quotedRoot),
          Error::Join({ErrSchemaMismatch, pe})));
    }
    return Fail(Wrapf(pe, "validate current index schema"));
  }
  // Left for older, invalid and unstamped layouts, and for a current schema stamp beside an
  // unsupported kept stamp; StampText puts the schema stamp into words.
  return Fail(Error::WithCause(
      fmt::format("{}: {} was written by a different version of Qelt (index schema {}, this binary expects v{})\n"
                  "  read-only surfaces cannot migrate it, so this one refuses to answer from a schema it does not "
                  "match\n"
                  "  your notes are safe: the index is derived from the markdown, so rebuilding it loses nothing\n"
                  "  fix: qelt index {}   (rebuilds the index for this version)\n"
                  "  stored embeddings survive the rebuild; re-run qelt embed only if you changed embedding model",
                  ErrSchemaMismatch.Message(), absDB, StampText(*found), SchemaVersion, quotedRoot),
      ErrSchemaMismatch));
}

Error corruptIndexError(std::string_view vaultRoot, std::string_view dbPath, const Error& cause) {
  const std::string absDB = AbsOrSame(dbPath);
  const std::string qRoot = shellpath::Quote(AbsOrSame(vaultRoot));
  const std::string qDB = shellpath::Quote(absDB);
  // The suffixes -wal and -shm directly follow the quoted path, and the shell joins the two into
  // one file name. Those are SQLite's side files in WAL mode and belong to the database being
  // removed.
  return Wrap2(fmt::format("{}: {} is not a readable SQLite database (truncated, overwritten, damaged mid-write, or "
                           "not SQLite at all)\n"
                           "  your notes are safe: the index is derived from the markdown, so it is throwaway\n"
                           "  repair:  qelt index {}   (moves the corrupt file aside, then rebuilds)\n"
                           "  by hand: rm -f {} {}-wal {}-shm\n"
                           "  stored embeddings go with it, so re-run qelt embed if you use semantic search\n"
                           "  cause:   {}",
                           ErrIndexCorrupt.Message(), absDB, qRoot, qDB, qDB, qDB, fmtx::ErrorText(cause)),
               ErrIndexCorrupt, cause);
}

}  // namespace qelt::index
