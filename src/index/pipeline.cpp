#include "index/pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>

#include "base/json.h"
#include "base/path.h"
#include "base/utf8.h"
#include "graph/build_graph.h"
#include "index/code_relink.h"
#include "index/compact_note.h"
#include "index/dropped.h"
#include "index/rows.h"
#include "index/schema.h"
#include "vault/parse_md.h"
#include "vault/walk.h"

namespace qelt::index {

// ---- lookups ----

Result<IDOwnerMap> IDOwnersContext(Store& s, const Context& ctx) {
  IDOwnerMap out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT id, path FROM notes"));
    for (;;) {
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.insert_or_assign(q.Text(0), q.Text(1));
    }
  }));
  return out;
}

Result<IDOwnerMap> IDOwners(Store& s) { return IDOwnersContext(s, Context::Background()); }

std::string NoteRef::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(ID);
  w.Key("path").String(Path);
  w.Key("type").String(Type);
  w.Key("mtime").Int(Mtime);
  w.EndObject();
  return w.Take();
}

Result<std::vector<NoteRef>> ChangedSince(Store& s, int64_t unixSeconds) {
  std::vector<NoteRef> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q,
                          db.Query("SELECT id, path, type, mtime FROM notes WHERE mtime > ? ORDER BY mtime DESC",
                                   unixSeconds));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back(NoteRef{q.Text(0), q.Text(1), q.Text(2), q.Int64(3)});
    }
  }));
  return out;
}

Result<std::string> NotePathContext(Store& s, const Context& ctx, std::string_view id) {
  std::string p;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(p, db.QueryText("SELECT path FROM notes WHERE id = ?", id));
    return Ok();
  }));
  return p;
}

Result<std::string> NotePath(Store& s, std::string_view id) { return NotePathContext(s, Context::Background(), id); }

Result<std::vector<std::string>> NoteScopeContext(Store& s, const Context& ctx, std::string_view id) {
  std::string csv;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(csv, db.QueryText("SELECT scope FROM notes WHERE id = ?", id));
    return Ok();
  }));
  std::vector<std::string> out;
  std::string_view rest = csv;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view part = utf8::TrimSpace(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) out.emplace_back("dev");
  return out;
}

Result<std::vector<std::string>> NoteScope(Store& s, std::string_view id) {
  return NoteScopeContext(s, Context::Background(), id);
}

// ---- writes ----

namespace {

// Lets v go on a thread of its own: freeing what a pass read of a large vault takes milliseconds
// the pass need not wait for.
template <class T>
void freeOffPath(T v) {
  std::thread([owned = std::move(v)]() mutable { owned = T(); }).detach();
}

}  // namespace

Status pruneOrphanVectorsContext(const Context& ctx, sql::Tx& tx) {
  QELT_TRY(CheckContext(ctx));
  return tx.ExecScript("DELETE FROM vectors WHERE node_id NOT IN (SELECT 'note:' || id FROM notes)");
}

namespace {

// Notes whose rows are computed together, ahead of the writer: large enough to keep every CPU
// busy, small enough that the rows waiting to be written stay a small part of the pass's memory.
constexpr size_t kRowBatch = 1024;

// Empties the full-text table by dropping it and creating it again from its own statement. Deleting
// its rows costs about what writing them does (each old row is read and tokenized again so that its
// terms can be taken out of the index), and leaves those removals in the index until its segments
// are merged: a vault indexed again and again grows an index ever slower to search.
Status emptySearchTable(sql::Tx& tx) {
  auto create = tx.QueryText("SELECT sql FROM sqlite_master WHERE type='table' AND name='search_index'");
  if (!create) return tx.ExecScript("DELETE FROM search_index");  // reports what is wrong with it
  QELT_TRY(tx.ExecScript("DROP TABLE search_index"));
  return tx.ExecScript(*create);
}

// The rows of notes[first, first+count) on up to workers threads, in input order.
Result<std::vector<NoteRows>> prepareRowBatch(const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                              size_t first, size_t count, int workers,
                                              const std::function<bool(const NoteRows&)>& textKept) {
  std::vector<std::optional<Result<NoteRows>>> slots(count);
  std::atomic<size_t> next{0};
  {
    const size_t nworkers = std::min(count, static_cast<size_t>(std::max(workers, 1)));
    std::vector<std::jthread> pool;
    pool.reserve(nworkers);
    for (size_t w = 0; w < nworkers; w++) {
      pool.emplace_back([&] {
        for (size_t i; !ctx.Done() && (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
          vault::ParsedNote& n = *notes[first + i];
          slots[i].emplace(noteRows(n, textKept));
          if (*slots[i]) n.ReleaseContent((*slots[i])->retrievalHash);
        }
      });
    }
  }
  QELT_TRY(CheckContext(ctx));
  std::vector<NoteRows> out;
  out.reserve(count);
  for (auto& slot : slots) {
    if (!*slot) return Fail(slot->error());
    out.push_back(std::move(**slot));
  }
  return out;
}

// The note rows a complete index already holds, so that a full pass over it can leave the rows it
// would write unchanged where they are: the pass then ends with the same table contents as one that
// empties and refills both tables, without rewriting (and re-tokenizing) every note. A row counts
// as unchanged only when every column the pass writes holds exactly the value it would write, the
// columns it does not write hold their defaults (a replaced row gets them), and its full-text row,
// paired with it by rowid, holds exactly the text the pass would index. That text is made only of
// what the retrieval hash covers (the id, title, body, guidance and tags), so for a note whose stored
// hash is its own only the full-text row's other columns are compared, for every row at once as
// the rows are read; the text itself is then neither computed nor read, just as an incremental pass
// trusts that hash.
class StoredNotes {
 public:
  // Nothing to keep (every row is then written as in a fresh pass) unless each note has exactly
  // one full-text row, paired with it.
  // The two counts of the full-text table go on read connections of their own, beside the read of
  // the rows: inside the write transaction tx, every read sees the tables as tx found them.
  static Result<std::optional<StoredNotes>> Read(Store& s, const Context& ctx, sql::Tx& tx) {
    // Each count reads the full-text table's content table when there is one (see below): the
    // module's own scan reads every row whole, bodies and all. A count through the content table
    // may come with a second one, which the module's form leaves at 0.
    auto countOnReader = [&s, &ctx](std::string_view direct, std::string_view viaModule) {
      return std::async(std::launch::async, [&s, &ctx, direct, viaModule]() -> Result<std::pair<int64_t, int64_t>> {
        std::pair<int64_t, int64_t> n{0, 0};
        QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
          auto counts = [&db, direct]() -> Result<std::pair<int64_t, int64_t>> {
            QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query(direct));
            QELT_ASSIGN_OR_RETURN(bool row, q.Step());
            if (!row) return Fail(Errorf("no count from {}", direct));
            return std::pair<int64_t, int64_t>{q.Int64(0), q.ColumnCount() > 1 ? q.Int64(1) : 0};
          };
          if (auto got = counts()) {
            n = *got;
            return Ok();
          }
          QELT_ASSIGN_OR_RETURN(n.first, db.QueryInt64(viaModule));
          return Ok();
        }));
        return n;
      });
    };
    auto ftsRows = countOnReader("SELECT count(*) FROM search_index_content", "SELECT count(*) FROM search_index");
    // The notes paired with their full-text rows, and of those the ones whose full-text row holds
    // text in every column, the kind "note", no anchor and its note's stored title (typeof() reads
    // no text). Without the content table none counts as held.
    auto pairedRows = countOnReader("SELECT count(*), count(CASE WHEN typeof(si.c4) = 'text' AND si.c1 = 'note' AND "
                                    "si.c2 = '' AND si.c3 = n.title THEN 1 END) FROM notes AS n JOIN "
                                    "search_index_content AS si ON si.id = n.rowid AND si.c0 = 'note:' || n.id",
                                    "SELECT count(*) FROM notes AS n JOIN search_index AS si "
                                    "ON si.rowid = n.rowid AND si.node_id = 'note:' || n.id");
    QELT_ASSIGN_OR_RETURN(std::optional<StoredNotes> out, readRows(s, ctx, tx));
    QELT_ASSIGN_OR_RETURN(const auto fts, ftsRows.get());
    const int64_t rows = fts.first;
    QELT_ASSIGN_OR_RETURN(const auto paired, pairedRows.get());
    if (!out || out->rows_.size() != static_cast<size_t>(rows) || paired.first != rows) {
      return std::optional<StoredNotes>();
    }
    out->fullTextHeld_ = paired.second == rows;
    // The full-text table keeps each row's values, as inserted, in its content table: read there,
    // a row costs a plain lookup instead of a trip through the full-text module. The module's own
    // form is the way when that table is not there.
    auto direct = tx.Prepare("SELECT c0, c1, c2, c3, c4 FROM search_index_content WHERE id = ?");
    if (direct) {
      out->search_ = std::move(*direct);
    } else {
      QELT_ASSIGN_OR_RETURN(out->search_, tx.Prepare("SELECT node_id, kind, anchor, title, body FROM search_index "
                                                     "WHERE rowid = ?"));
    }
    return out;
  }

 private:
  struct Row;
  using Slice = std::vector<std::pair<std::string, Row>>;

  // The rows in a few rowid ranges at once: the first on the transaction's own connection, the
  // others on read connections, which see the same rows (see Read).
  static Result<std::optional<StoredNotes>> readRows(Store& s, const Context& ctx, sql::Tx& tx) {
    QELT_ASSIGN_OR_RETURN(int64_t notes, tx.QueryInt64("SELECT count(*) FROM notes"));
    if (notes == 0) return std::optional<StoredNotes>();
    constexpr size_t kParts = 3;
    QELT_ASSIGN_OR_RETURN(auto ranges, graphTableRangesContext(ctx, tx.Conn(), "notes", kParts));
    std::vector<std::future<Result<Slice>>> others;
    for (size_t i = 1; i < ranges.size(); i++) {
      others.push_back(std::async(std::launch::async, [&s, &ctx, range = ranges[i]]() -> Result<Slice> {
        Slice slice;
        QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) { return readSlice(db, range, slice); }));
        return slice;
      }));
    }
    Slice first;
    Status st = ranges.empty() ? Status(Ok()) : readSlice(tx.Conn(), ranges[0], first);
    StoredNotes out;
    out.rows_.reserve(static_cast<size_t>(notes));
    const auto add = [&out](Slice& slice) {
      for (auto& [id, r] : slice) out.rows_.emplace(std::move(id), std::move(r));
    };
    add(first);
    for (auto& f : others) {  // every one is waited for, whatever failed
      Result<Slice> slice = f.get();
      if (!slice) {
        if (st) st = Fail(slice.error());
        continue;
      }
      add(*slice);
    }
    QELT_TRY(std::move(st));
    if (out.rows_.size() != static_cast<size_t>(notes)) return std::optional<StoredNotes>();
    return std::optional<StoredNotes>(std::move(out));
  }

  static Status readSlice(sql::DB& db, std::pair<int64_t, int64_t> range, Slice& out) {
    QELT_ASSIGN_OR_RETURN(
        sql::Stmt q,
        db.Query("SELECT rowid, id, path, type, title, retrieval_hash, frontmatter, mtime, updated, review_by, "
                 "source, scope, summary_short IS NULL AND summary_card IS NULL AND contributor IS NULL AND "
                 "local_version = 0 AND hub_version = 0 AND typeof(mtime) = 'integer' AND typeof(updated) = "
                 "'text' AND typeof(review_by) = 'text' AND typeof(source) = 'text' AND typeof(path) = 'text' "
                 "AND typeof(type) = 'text' AND typeof(title) = 'text' AND typeof(retrieval_hash) = 'text' AND "
                 "typeof(frontmatter) = 'text' AND typeof(scope) = 'text' FROM notes WHERE rowid BETWEEN ? AND ?",
                 range.first, range.second));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      Row r;
      r.rowid = q.Int64(0);
      r.clean = q.Int64(12) != 0;
      r.path = q.Text(2);  // of every row: the id claims read it
      if (r.clean) {
        r.type = q.Text(3);
        r.title = q.Text(4);
        r.hash = q.Text(5);
        r.frontmatter = q.Text(6);
        r.mtime = q.Int64(7);
        r.updated = q.Text(8);
        r.reviewBy = q.Text(9);
        r.source = q.Text(10);
        r.scope = q.Text(11);
      }
      out.emplace_back(q.Text(1), std::move(r));
    }
  }

 public:

  // Lets the rows go off the transaction's path. The statement is finalized here, on its
  // connection's thread.
  void DropLater() && {
    search_ = sql::Stmt();
    freeOffPath(std::move(rows_));
  }

  // The path the index records id under, or nullptr: what IDOwnersContext would map id to.
  const std::string* PathOf(std::string_view id) const {
    const auto it = rows_.find(std::string(id));
    return it == rows_.end() ? nullptr : &it->second.path;
  }

  // Whether the stored full-text row of r's note holds its text already: its rows are kept (or
  // only the notes row's columns outside the full-text row are set), and the text need not be
  // computed. Asked from several threads at once while the rows are not changed.
  bool TextKept(const NoteRows& r) const {
    if (!fullTextHeld_) return false;  // no lookup for any note then
    const auto it = rows_.find(r.values.id);
    if (it == rows_.end()) return false;
    const Row& s = it->second;
    return s.clean && s.path == r.path && s.title == r.values.title && s.hash == r.retrievalHash;
  }

  // The stored ids that none of the notes claims.
  std::vector<std::string> Gone(const std::vector<vault::ParsedNotePtr>& notes) const {
    std::unordered_set<std::string_view> ids;
    ids.reserve(notes.size());
    for (const auto& n : notes) ids.insert(effectiveID(*n));
    std::vector<std::string> out;
    for (const auto& [id, r] : rows_) {
      if (!ids.contains(id)) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  enum class Kept {
    kBoth,      // both rows already hold what r would write
    kFullText,  // the full-text row does, and the notes row differs only in columns outside it
    kNeither,
  };

  // How much of a note's stored rows already holds what r would write. A file whose modification
  // time alone changed (a checkout, a copy, a touch) keeps its full-text row.
  Result<Kept> Compare(const NoteRows& r) {
    auto it = rows_.find(r.values.id);
    if (it == rows_.end() || !it->second.clean) return Kept::kNeither;
    const Row& s = it->second;
    const NoteRowValues& v = r.values;
    if (s.path != r.path || s.title != v.title) return Kept::kNeither;
    if (!r.textKept) {
      QELT_ASSIGN_OR_RETURN(const bool same, sameFullText(s.rowid, r));
      if (!same) return Kept::kNeither;
    }
    if (s.type != r.type || s.hash != r.retrievalHash || s.frontmatter != v.frontmatter || s.mtime != v.mtime ||
        s.updated != v.updated || s.reviewBy != v.reviewBy || s.source != v.source || s.scope != v.scope) {
      return Kept::kFullText;
    }
    return Kept::kBoth;
  }

 private:
  // Whether the full-text row at rowid holds exactly what r would write.
  Result<bool> sameFullText(int64_t rowid, const NoteRows& r) {
    const NoteRowValues& v = r.values;
    search_.Reset(true);
    search_.Bind(1, rowid);
    QELT_ASSIGN_OR_RETURN(bool found, search_.Step());
    if (!found) return false;
    for (int c = 0; c < 5; c++) {
      if (sqlite3_column_type(search_.raw(), c) != SQLITE_TEXT) return false;
    }
    const bool same = textAt(0) == noteNodeID(v.id) && textAt(1) == "note" && textAt(2).empty() &&
                      textAt(3) == v.title && textAt(4) == r.searchText;
    search_.Reset(true);
    return same;
  }

  struct Row {
    int64_t rowid = 0;
    bool clean = false;  // the columns the pass does not write hold their defaults, every type as written
    std::string path, type, title, hash, frontmatter;
    int64_t mtime = 0;
    std::string updated, reviewBy, source, scope;
  };
  std::string_view textAt(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(search_.raw(), col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(search_.raw(), col))) : std::string_view();
  }
  std::unordered_map<std::string, Row> rows_;
  bool fullTextHeld_ = false;  // every full-text row holds all but its text as the pass writes it
  sql::Stmt search_;
};

}  // namespace

namespace {

// The body of a vault write inside its transaction: stored holds the rows to keep where unchanged,
// or nothing to refill both tables; with stored, graphHeldSource tells (once graph has answered)
// whether the graph tables already hold the graph. Returns the number of distinct ids written.
Result<int64_t> writeVaultTx(const Context& ctx, sql::Tx& tx, const std::vector<vault::ParsedNotePtr>& notes,
                             const GraphSource& graph, const std::vector<FileError>* dropped,
                             const WriteHooks& hooks, std::optional<StoredNotes> stored, int64_t now,
                             const std::function<Result<bool>()>& graphHeldSource) {
  int64_t written = 0;
  QELT_TRY(CheckContext(ctx));
  if (!stored) {
    QELT_TRY(tx.ExecScript("DELETE FROM notes"));
    QELT_TRY(CheckContext(ctx));
    QELT_TRY(emptySearchTable(tx));
  }
  QELT_ASSIGN_OR_RETURN(NoteRowWriter w, NoteRowWriter::Prepare(tx, /*fresh=*/!stored));
  sql::Stmt updateNote;
  if (stored) {
    QELT_ASSIGN_OR_RETURN(updateNote, tx.Prepare("UPDATE notes SET type=?, retrieval_hash=?, frontmatter=?, mtime=?, "
                                                 "updated=?, review_by=?, source=?, scope=? WHERE id=?"));
  }
  if (stored) {
    // The notes that are gone go first, as in an incremental write: a kept note that moved into
    // the path of one of them then replaces no row.
    QELT_ASSIGN_OR_RETURN(sql::Stmt delNote, tx.Prepare("DELETE FROM notes WHERE id=?"));
    for (const auto& id : stored->Gone(notes)) {
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(w.DeleteSearchRow(id));
      delNote.Reset();
      delNote.Bind(1, id);
      QELT_TRY(delNote.Exec());
    }
  }
  // Once the last rows are computed the caller may take the notes: only their count is read
  // after that.
  const size_t total = notes.size();
  bool rowsDone = false;
  auto allRowsComputed = [&] {
    if (rowsDone) return;
    rowsDone = true;
    if (hooks.rowsComputed) hooks.rowsComputed();
  };
  std::unordered_set<std::string> seen;
  seen.reserve(total);
  // The next batch is computed while this one is written. Over kept rows most of them are only
  // compared, and the comparison waits on the batches, while the graph is built and checked beside
  // them: that leaves two CPUs to the graph's one-by-one steps.
  const int rowWorkers = stored ? std::max(1, NumCPU() - 2) : NumCPU();
  // Over kept rows, a note whose stored full-text row holds its text already gets no search text.
  std::function<bool(const NoteRows&)> textKept;
  if (stored) textKept = [&stored](const NoteRows& r) { return stored->TextKept(r); };
  auto prepare = [&ctx, &notes, total, rowWorkers, &textKept](size_t first) {
    return std::async(std::launch::async, [&ctx, &notes, first, total, rowWorkers, &textKept] {
      return prepareRowBatch(ctx, notes, first, std::min(kRowBatch, total - first), rowWorkers, textKept);
    });
  };
  std::future<Result<std::vector<NoteRows>>> pending;
  if (total > 0) pending = prepare(0);
  for (size_t first = 0; first < total; first += kRowBatch) {
    QELT_ASSIGN_OR_RETURN(std::vector<NoteRows> batch, pending.get());
    if (first + kRowBatch < total) {
      pending = prepare(first + kRowBatch);
    } else {
      allRowsComputed();  // the last batch is written while the caller goes on
    }
    for (const NoteRows& r : batch) {
      QELT_TRY(CheckContext(ctx));
      const bool repeat = seen.contains(r.values.id);
      if (stored && !repeat) {
        QELT_ASSIGN_OR_RETURN(StoredNotes::Kept kept, stored->Compare(r));
        if (kept == StoredNotes::Kept::kFullText) {
          // Same id, path and title as stored, and the columns outside the statement already at
          // their defaults: the row ends as the insert would leave it.
          const NoteRowValues& v = r.values;
          updateNote.Reset();
          updateNote.BindAll(r.type, r.retrievalHash, v.frontmatter, v.mtime, v.updated, v.reviewBy, v.source, v.scope,
                             v.id);
          QELT_TRY(updateNote.Exec());
        }
        if (kept != StoredNotes::Kept::kNeither) {
          seen.insert(r.values.id);
          written++;
          continue;
        }
      }
      // Over kept rows, a note's own old full-text row goes first.
      QELT_TRY(w.Write(r, repeat || stored.has_value()));
      if (!repeat) {
        seen.insert(r.values.id);
        written++;
      }
    }
    freeOffPath(std::move(batch));  // beside the next batch instead of on the writer's path
  }
  allRowsComputed();
  QELT_ASSIGN_OR_RETURN(const graph::Graph* g, graph());
  bool graphHeld = false;
  if (stored && !hooks.communities) {
    QELT_ASSIGN_OR_RETURN(graphHeld, graphHeldSource());
  }
  if (stored) std::move(*stored).DropLater();
  if (!graphHeld) {
    QELT_TRY(writeGraphTablesContext(ctx, tx, *g, hooks.communities));
  } else {
    // Rows kept from an index that no build stamped (an older one) are this build's now: stamped,
    // a stored ranker can be checked against them.
    QELT_ASSIGN_OR_RETURN(int64_t stamp, readGraphStamp(tx.Conn()));
    if (stamp == 0) QELT_TRY(renewGraphStamp(tx.Conn()));
  }
  QELT_TRY(pruneOrphanVectorsContext(ctx, tx));
  if (dropped) QELT_TRY(writeDroppedTableContext(ctx, tx, *dropped, now));
  // Every note is in: from this commit on, readers may trust what the index holds.
  QELT_TRY(markIndexComplete(tx.Conn()));
  return written;
}

}  // namespace

Result<int64_t> IndexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const GraphSource& graph, const WriteHooks& hooks) {
  int64_t written = 0;
  const int64_t now = unixNow();
  // Nothing below reads the raw frontmatter maps; the bodies go as their rows are computed.
  for (const auto& n : notes) n->ReleaseRaw();
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_ASSIGN_OR_RETURN(written, writeVaultTx(ctx, tx, notes, graph, nullptr, hooks, std::nullopt, now, {}));
    return Ok();
  }));
  return written;
}

Result<int64_t> IndexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const graph::Graph& g) {
  return IndexVaultContext(s, ctx, notes, [&g]() -> Result<const graph::Graph*> { return &g; });
}

Result<int64_t> IndexVault(Store& s, const std::vector<vault::ParsedNotePtr>& notes, const graph::Graph& g) {
  return IndexVaultContext(s, Context::Background(), notes, g);
}

Status writeNoteChangesContext(const Context& ctx, sql::Tx& tx, const std::vector<vault::ParsedNotePtr>& upserts,
                               const std::vector<std::string>& removedIDs) {
  QELT_ASSIGN_OR_RETURN(NoteRowWriter w, NoteRowWriter::Prepare(tx));
  {
    QELT_ASSIGN_OR_RETURN(sql::Stmt delNote, tx.Prepare("DELETE FROM notes WHERE id=?"));
    for (const auto& id : removedIDs) {
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(w.DeleteSearchRow(id));  // first: the notes row tells where it is
      delNote.Reset();
      delNote.Bind(1, id);
      QELT_TRY(delNote.Exec());
    }
  }
  for (const auto& n : upserts) {
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(NoteRows rows, noteRows(*n));
    QELT_TRY(w.Write(rows, true));
    n->ReleaseContent(std::move(rows.retrievalHash));
  }
  return Ok();
}

Result<int64_t> IndexVaultIncremental(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                      const std::vector<std::string>& removedIDs, const graph::Graph& g) {
  const Context ctx = Context::Background();
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_TRY(writeNoteChangesContext(ctx, tx, upserts, removedIDs));
    QELT_TRY(writeGraphTablesContext(ctx, tx, g));
    return pruneOrphanVectorsContext(ctx, tx);
  }));
  return static_cast<int64_t>(upserts.size());
}

// ---- the streamed write of a whole vault ----

namespace {

// A note a streamed write keeps, in walk order.
struct KeptNote {
  std::string packed;  // PackNote
  std::string id, path, type;
  size_t walked = 0;  // its position in the walk
  bool alive = true;  // false once a later file took its id over
};

// A note file that lost its id to another.
struct IDLoser {
  size_t walked;
  std::string path, id;
};

}  // namespace

Result<StreamedVault> IndexVaultStreamContext(Store& s, const Context& ctx, const std::string& root, int workers,
                                              const IDOwnerMap* incumbent,
                                              const std::function<void(const FileError&)>& parseError,
                                              const std::vector<std::string>* givenWalk) {
  if (workers <= 0) workers = NumCPU();
  StreamedVault out;
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    out = StreamedVault{};
    QELT_TRY(CheckContext(ctx));
    QELT_TRY(tx.ExecScript("DELETE FROM notes"));
    QELT_TRY(CheckContext(ctx));
    QELT_TRY(emptySearchTable(tx));
    QELT_ASSIGN_OR_RETURN(NoteRowWriter w, NoteRowWriter::Prepare(tx, /*fresh=*/true));

    // The notes are claimed in walk order as they come: the first claimant of an id owns it,
    // unless the index records the id under a later claimant's path, which then takes it over
    // (its rows replace the earlier owner's). Who lost an id is told once the walk is done, when
    // the final owner is known.
    const auto start = std::chrono::steady_clock::now();
    std::vector<KeptNote> kept;
    std::unordered_map<std::string, size_t> owner;  // id -> its owner in kept
    std::vector<IDLoser> losers;
    std::unordered_set<std::string> written;  // ids with rows in this transaction
    // The files are parsed and their rows computed a batch at a time, on the CPUs the writer leaves
    // free, while the batch before is claimed and written; each note's content goes as soon as its
    // rows are computed, and what the graph build reads of it is kept packed.
    std::vector<std::string> walked;
    if (givenWalk) {
      walked = *givenWalk;
    } else {
      QELT_ASSIGN_OR_RETURN(walked, vault::WalkContext(ctx, root));
    }
    out.files = walked.size();
    struct Parsed {
      vault::ParsedNotePtr note;  // null when the file failed to parse
      Error err;                  // the parse error
      NoteRows rows;
      std::string packed;  // PackNote, once the rows are computed
    };
    auto computeBatch = [&ctx, &walked, &root, workers](size_t first) -> Result<std::vector<Parsed>> {
      const size_t count = std::min(kRowBatch, walked.size() - first);
      std::vector<Parsed> batch(count);
      std::vector<Error> rowErr(count);
      std::atomic<size_t> next{0};
      {
        std::vector<std::jthread> pool;
        // One CPU stays with the writer, which the whole pass waits for.
        for (size_t t = 0, n = std::min(count, static_cast<size_t>(std::max(1, workers - 1))); t < n; t++) {
          pool.emplace_back([&] {
            for (size_t i; !ctx.Done() && (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
              Parsed& p = batch[i];
              auto note = vault::ParseFileContext(ctx, walked[first + i]);
              if (!note) {
                p.err = note.error();
                continue;
              }
              p.note = std::move(*note);
              p.note->ReleaseRaw();
              if (auto rel = path::Rel(root, p.note->Path)) p.note->Path = std::move(*rel);
              auto rows = noteRows(*p.note);
              if (!rows) {
                rowErr[i] = rows.error();
                continue;
              }
              p.rows = std::move(*rows);
              p.note->ReleaseContent(p.rows.retrievalHash);
              p.packed = PackNote(*p.note);
            }
          });
        }
      }
      QELT_TRY(CheckContext(ctx));
      for (auto& e : rowErr) {
        if (e) return Fail(e);
      }
      return batch;
    };
    std::future<Result<std::vector<Parsed>>> ahead;
    // A failure leaves no computation behind that still reads what this frame holds.
    struct Drain {
      std::future<Result<std::vector<Parsed>>>& f;
      ~Drain() {
        if (f.valid()) f.wait();
      }
    } drain{ahead};
    if (!walked.empty()) ahead = std::async(std::launch::async, computeBatch, 0);
    for (size_t first = 0; first < walked.size(); first += kRowBatch) {
      QELT_ASSIGN_OR_RETURN(std::vector<Parsed> batch, ahead.get());
      if (first + kRowBatch < walked.size()) ahead = std::async(std::launch::async, computeBatch, first + kRowBatch);
      for (size_t k = 0; k < batch.size(); k++) {
        QELT_TRY(CheckContext(ctx));
        Parsed& p = batch[k];
        const size_t at = first + k;
        if (!p.note) {
          FileError fe{walked[at], std::move(p.err)};
          if (parseError) parseError(fe);
          out.parseErrors.push_back(std::move(fe));
          continue;
        }
        const vault::ParsedNote& n = *p.note;
        const std::string& id = n.EffectiveID();
        if (!id.empty()) {
          auto [it, fresh] = owner.try_emplace(id, kept.size());
          if (!fresh) {
            const std::string* inc = nullptr;
            if (incumbent) {
              if (auto f = incumbent->find(id); f != incumbent->end()) inc = &f->second;
            }
            if (!inc || *inc != n.Path) {
              losers.push_back({at, n.Path, id});
              continue;
            }
            // The index holds the id under this very path: the earlier owner loses it, and this
            // note's rows replace its rows.
            KeptNote& prev = kept[it->second];
            losers.push_back({prev.walked, prev.path, id});
            prev.alive = false;
            std::string().swap(prev.packed);
            it->second = kept.size();
          }
        }
        const bool repeat = written.contains(p.rows.values.id);
        QELT_TRY(w.Write(p.rows, repeat));
        if (!repeat) {
          written.insert(p.rows.values.id);
          out.written++;
        }
        kept.push_back(KeptNote{std::move(p.packed), id, n.Path, n.FM.Type, at, true});
        p = Parsed{};  // its rows and what is left of the note go now
      }
    }
    out.parseTime = std::chrono::steady_clock::now() - start;

    std::sort(losers.begin(), losers.end(), [](const IDLoser& a, const IDLoser& b) { return a.walked < b.walked; });
    for (const auto& l : losers) {
      out.duplicates.push_back(FileError{l.path, duplicateIDErr(l.id, kept[owner.at(l.id)].path)});
    }
    // The kept notes, for the graph: what the build reads of each.
    std::vector<std::string> packed;
    bool hashInID = false;  // an id with "#" may be a heading's id too: headings stay graph nodes then
    for (KeptNote& kn : kept) {
      if (!kn.alive) continue;
      out.types[kn.type]++;
      hashInID |= kn.id.find('#') != std::string::npos;
      packed.push_back(std::move(kn.packed));
    }
    std::vector<KeptNote>().swap(kept);
    decltype(owner)().swap(owner);
    decltype(written)().swap(written);
    std::vector<std::string>().swap(walked);

    // The graph is built from the packed notes, unpacked one at a time, and keeps its heading
    // nodes apart: they are most of a vault's nodes, and nothing in the build needs them as nodes.
    HeadingRows headings;
    graph::BuildOptions options;
    if (!hashInID) options.headingNode = [&headings](const graph::Node& h, std::string_view) { headings.Add(h); };
    // The build asks for each note twice; the second time its packed copy can go.
    std::vector<uint8_t> asked(packed.size(), 0);
    malloc_trim(0);  // what the notes' bodies left free goes back before the graph grows
    QELT_ASSIGN_OR_RETURN(graph::BuildResult built,
                          graph::BuildGraphFromSourceContext(
                              ctx, packed.size(),
                              [&packed, &asked](size_t i) {
                                vault::ParsedNotePtr n = UnpackNote(packed[i]);
                                if (++asked[i] == 2) std::string().swap(packed[i]);
                                return n;
                              },
                              options));
    std::vector<std::string>().swap(packed);
    std::vector<uint8_t>().swap(asked);
    malloc_trim(0);  // and what the build's own tables leave, before the rows are written
    out.graph = std::move(built.graph);
    out.issues = std::move(built.issues);
    out.headings = static_cast<int64_t>(headings.Size());
    // The communities are numbered while the edge rows are written.
    std::future<Result<int64_t>> numbering = std::async(std::launch::async, [&] {
      return out.graph->DetectCommunitiesSharedContext(ctx, 0);
    });
    auto communities = [&]() -> Status {
      QELT_ASSIGN_OR_RETURN(out.communities, numbering.get());
      return Ok();
    };
    Status graphRows = hashInID ? writeGraphTablesContext(ctx, tx, *out.graph, communities)
                                : writeGraphTablesContext(ctx, tx, *out.graph, headings, communities);
    if (numbering.valid()) numbering.wait();
    QELT_TRY(std::move(graphRows));
    QELT_TRY(pruneOrphanVectorsContext(ctx, tx));
    // Every note is in: from this commit on, readers may trust what the index holds.
    return markIndexComplete(tx.Conn());
  }));
  return out;
}

// ---- passes ----

namespace {

// Whether the graph tables already hold a graph the pass has just built, checked on several read
// connections at once: inside the pass's write transaction every read sees the tables as that
// transaction found them, since nothing else can write until it ends. The edge rows do not depend
// on the communities, and the node rows but for their community numbers do not either, so all of
// that is checked while the communities are numbered; the numbers themselves after. Each range of
// rows holds a read lock of the graph while it is checked: the numbers are applied once the
// ranges are done.
class GraphRowsCheck {
 public:
  GraphRowsCheck(Store& s, const Context& ctx, const graph::Graph& g) : s_(s), ctx_(ctx), g_(g) {
    {
      const graph::GraphReader r(g);
      communities_.assign(r.Positions(), std::nullopt);
    }
    nodes_ = std::async(std::launch::async, [this] { return tableHolds("nodes", true); });
    edges_ = std::async(std::launch::async, [this] { return tableHolds("edges", false); });
  }

  // Once the communities are numbered.
  Result<bool> Finish() {
    Result<bool> held = nodes_.get();
    if (held && *held) held = graphNodeCommunitiesHold(graph::GraphReader(g_), communities_);
    Result<bool> edges = edges_.get();
    if (held && (!edges || !*edges)) return edges;
    return held;
  }

 private:
  Result<bool> tableHolds(std::string_view table, bool nodes) {
    constexpr size_t kParts = 3;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    QELT_TRY(s_.ReadContext(ctx_, [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(ranges, graphTableRangesContext(ctx_, db, table, kParts));
      return Ok();
    }));
    std::vector<std::future<Result<GraphSliceCheck>>> slices;
    for (const auto& [lo, hi] : ranges) {
      slices.push_back(std::async(std::launch::async, [this, nodes, lo, hi]() -> Result<GraphSliceCheck> {
        GraphSliceCheck out;
        QELT_TRY(s_.ReadContext(ctx_, [&](sql::DB& db) -> Status {
          const graph::GraphReader g(g_);
          if (nodes) {
            QELT_ASSIGN_OR_RETURN(out, graphNodeSliceHoldsContext(ctx_, db, g, lo, hi, communities_));
          } else {
            QELT_ASSIGN_OR_RETURN(out, graphEdgeSliceHoldsContext(ctx_, db, g, lo, hi));
          }
          return Ok();
        }));
        return out;
      }));
    }
    size_t expected = 0;
    {
      const graph::GraphReader g(g_);
      expected = nodes ? graphNodeRowCount(g) : graphEdgeRowCount(g);
    }
    std::vector<GraphSliceCheck> checked;
    Status err = Ok();
    for (auto& f : slices) {
      Result<GraphSliceCheck> r = f.get();
      if (!r) {
        if (err) err = Fail(r.error());
        continue;
      }
      checked.push_back(std::move(*r));
    }
    QELT_TRY(std::move(err));
    return graphSlicesHold(checked, expected);
  }

  Store& s_;
  const Context& ctx_;
  const graph::Graph& g_;
  std::vector<std::optional<int64_t>> communities_;  // stored, by graph position; filled by the node slices
  // After what they use: these are waited for first on the way out.
  std::future<Result<bool>> nodes_;
  std::future<Result<bool>> edges_;
};

}  // namespace

Result<FullPassResult> ReindexFullContext(Store& s, const Context& ctx, std::string_view rootV,
                                          const std::function<void(const graph::Graph&)>& graphBuilt) {
  QELT_TRY(CheckContext(ctx));
  const std::string root(rootV);
  // The vault is walked and parsed while the write transaction reads what the index holds: the
  // pass compares against those rows, and nothing else can write between the read and the write.
  auto parsing = std::async(std::launch::async, [&]() -> Result<ParsedFiles> {
    return WalkAndParseContext(ctx, root, NumCPU(), /*relative=*/true);
  });
  ClaimedNotes claimed;
  std::vector<FileError> dropped;
  GraphPtr g;
  std::future<void> caller;  // the caller's graphBuilt
  std::future<Status> building;
  auto wrote = s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    // Every read below, on this connection or another, sees the index as this transaction found it.
    QELT_ASSIGN_OR_RETURN(std::optional<StoredNotes> stored, StoredNotes::Read(s, ctx, tx));
    // The stored rows tell which path holds each id; without them the ids are read on their own.
    std::optional<IDOwnerMap> incumbent;
    if (!stored) {
      if (auto got = IDOwnersContext(s, ctx)) {
        incumbent = std::move(*got);
      } else {
        QELT_TRY(CheckContext(ctx));  // otherwise settle the ids by walk order alone
      }
    }
    QELT_ASSIGN_OR_RETURN(ParsedFiles parsed, parsing.get());
    if (stored) {
      claimed = ClaimUniqueIDs(std::move(parsed.notes), [&stored](std::string_view id) { return stored->PathOf(id); });
    } else {
      claimed = ClaimUniqueIDs(std::move(parsed.notes), incumbent ? &*incumbent : nullptr);
    }
    if (incumbent) freeOffPath(std::move(*incumbent));
    QELT_TRY(CheckContext(ctx));

    // Parse failures carry the paths as walked; the duplicates are vault-relative already and must
    // not be made relative a second time (a vault "notes" holding a folder "notes" would lose it).
    dropped = std::move(parsed.errors);
    QELT_TRY(relativeDroppedContext(ctx, root, dropped));
    for (auto& fe : claimed.dropped) dropped.push_back(std::move(fe));

    // The parse let the raw frontmatter maps go; the bodies go as their rows are computed.
    // The graph is built, and compared with the stored one, while the note rows are written.
    const bool compareGraph = stored.has_value();
    bool graphHeld = false;
    building = std::async(std::launch::async, [&]() -> Status {
      QELT_ASSIGN_OR_RETURN(graph::BuildResult built, graph::BuildGraphContext(ctx, claimed.kept));
      if (graphBuilt) {
        // The caller's work holds the graph: this step may end first, on an error.
        caller = std::async(std::launch::async, [&graphBuilt, held = built.graph] { graphBuilt(*held); });
      }
      if (!compareGraph) {
        QELT_TRY(built.graph->DetectCommunitiesContext(ctx, 0));
        g = std::move(built.graph);
        return Ok();
      }
      GraphRowsCheck check(s, ctx, *built.graph);
      QELT_TRY(built.graph->DetectCommunitiesSharedContext(ctx, 0));
      QELT_ASSIGN_OR_RETURN(graphHeld, check.Finish());
      g = std::move(built.graph);
      return Ok();
    });
    auto graphOf = [&]() -> Result<const graph::Graph*> {
      QELT_TRY(building.get());
      return g.get();
    };
    auto heldOf = [&]() -> Result<bool> { return graphHeld; };  // asked only after graphOf
    QELT_TRY(writeVaultTx(ctx, tx, claimed.kept, graphOf, &dropped, {}, std::move(stored), unixNow(), heldOf));
    return Ok();
  });
  if (parsing.valid()) parsing.wait();
  if (building.valid()) building.wait();
  if (caller.valid()) caller.wait();
  if (!wrote) return Fail(wrote.error());
  (void)s.droppedList().publish(std::move(dropped), root);  // the transaction rewrote the table already

  if (!ctx.Done()) (void)RelinkNotesToCode(s, ctx, root);
  return FullPassResult{std::move(g), std::move(claimed.kept)};
}

Result<FullPassResult> ReindexFull(Store& s, std::string_view root) {
  return ReindexFullContext(s, Context::Background(), root);
}

Result<GraphPtr> ReindexContext(Store& s, const Context& ctx, std::string_view root) {
  QELT_ASSIGN_OR_RETURN(FullPassResult pass, ReindexFullContext(s, ctx, root));
  auto loaded = LoadGraphContext(s, ctx);
  if (loaded) return std::move(*loaded);
  if (ctx.Done()) return pass.graph;
  return Fail(loaded.error());
}

Result<GraphPtr> Reindex(Store& s, std::string_view root) { return ReindexContext(s, Context::Background(), root); }

}  // namespace qelt::index
