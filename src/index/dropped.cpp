/*
 * Moves a pass's left-out files into memory and the table, and back out to callers.
 * recordDroppedContext first makes paths relative, then publishes, and persists only when publish
 * reports a difference; paths come first because publish matches entries by path. Reading splits
 * on canWrite: a writing store copies its list, while others rebuild errors from rows.
 */
#include "index/dropped.h"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "index/claim_ids.h"
#include "index/dropped_list.h"

namespace qelt::index {

// Lets errors::Is find the sentinel in an error read back from the table, the same test that set
// the row's duplicate column.
qelt::Error persistedDropErr::Unwrap() const { return dup ? ErrDuplicateNoteID : qelt::Error(); }

std::string errText(const Error& err) { return err ? err.Message() : std::string(); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the in-memory list ----

bool DroppedList::publish(std::vector<FileError> next, std::string_view root) {
  std::map<std::string, std::string> prev;
  bool hadPublished;
  {
    // Reading the old list and installing the new one under one lock means concurrent publishes
    // each compare against the list they replaced.
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& fe : dropped_) prev[fe.Path] = errText(fe.Err);
    dropped_ = next;
    hadPublished = synced_;
    synced_ = true;
  }
  size_t fresh = 0;
  for (const auto& fe : next) {
    const std::string msg = errText(fe.Err);
    // Path and message must both match. If a.md failed before with "x" and now fails with "y", it
    // counts as fresh and is logged again.
    if (auto it = prev.find(fe.Path); it != prev.end() && it->second == msg) continue;
    fresh++;
    log::Warn("qelt: dropping note; it is invisible to search and the graph until it is fixed",
              {{"path", fe.Path}, {"err", msg}});
  }
  if (fresh > 0) {
    log::Warn("qelt reindex dropped notes", {{"new", static_cast<int64_t>(fresh)},
                                             {"total", static_cast<int64_t>(next.size())},
                                             {"root", std::string(root)}});
  }
  // With distinct paths and nothing fresh, a size difference means removals: three drops before
  // and two now gives true. The first publish returns true even for an empty list, so rows left by
  // an earlier process are cleared.
  return !hadPublished || fresh > 0 || next.size() != prev.size();
}

std::vector<FileError> DroppedList::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

bool DroppedList::published() const {
  std::lock_guard<std::mutex> lk(mu_);
  return synced_;
}

// ---- paths and the table ----

Status relativeDroppedContext(const Context& ctx, std::string_view root, std::vector<FileError>& list) {
  for (auto& fe : list) {
    QELT_TRY(CheckContext(ctx));
    auto rel = path::Rel(root, fe.Path);
    // With root /v, /v/sub/a.md becomes sub/a.md, while /w/a.md would give ../w/a.md and stays as
    // it was. Testing "../" with its slash keeps names such as ..a.md eligible.
    if (!rel || *rel == ".." || rel->starts_with("../")) continue;
    fe.Path = std::move(*rel);
  }
  return Ok();
}

Status writeDroppedTableContext(const Context& ctx, sql::Tx& tx, const std::vector<FileError>& list,
                                int64_t detectedAt) {
  // An error after this point leaves the table partly filled within tx, so the caller must not
  // commit then.
  QELT_TRY(tx.ExecScript("DELETE FROM dropped_notes"));
  QELT_ASSIGN_OR_RETURN(
      sql::Stmt ins, tx.Prepare("INSERT OR REPLACE INTO dropped_notes(path,err,duplicate,detected_at) VALUES(?,?,?,?)"));
  for (const auto& fe : list) {
    QELT_TRY(CheckContext(ctx));
    ins.Reset();
    ins.BindAll(fe.Path, errText(fe.Err), int64_t{errors::Is(fe.Err, ErrDuplicateNoteID) ? 1 : 0}, detectedAt);
    QELT_TRY(ins.Exec());
  }
  return Ok();
}

// ---- recording ----

Status persistDroppedContext(Store& s, const Context& ctx, const std::vector<FileError>& list) {
  if (!s.canWrite()) return Ok();
  const int64_t now = unixNow();
  auto st = s.WriteContext(ctx, [&](sql::Tx& tx) { return writeDroppedTableContext(ctx, tx, list, now); });
  if (!st) {
    log::Warn("qelt: could not record dropped notes in the index",
              {{"err", st.error()}, {"dropped", static_cast<int64_t>(list.size())}});
    // The failed write may have been the context ending; asking the context again separates that
    // from a database failure.
    return CheckContext(ctx);
  }
  return Ok();
}

Status recordDroppedContext(Store& s, const Context& ctx, std::string_view root, std::vector<FileError> list) {
  QELT_TRY(relativeDroppedContext(ctx, root, list));
  if (s.droppedList().publish(list, root)) QELT_TRY(persistDroppedContext(s, ctx, list));
  return CheckContext(ctx);
}

void RecordDropped(Store& s, std::string_view root, std::vector<FileError> list) {
  (void)recordDroppedContext(s, Context::Background(), root, std::move(list));
}

// ---- reading ----

Result<std::vector<FileError>> droppedFromIndexContext(Store& s, const Context& ctx, std::vector<FileError>* partial) {
  QELT_TRY(CheckContext(ctx));
  std::vector<FileError> out;
  // Set once a step succeeds, even on an empty table. It separates a query that never ran, which
  // gets the rebuild advice below, from a failure among the rows.
  bool queried = false;
  auto st = s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(sql::Stmt q, db.Query("SELECT path, err, duplicate FROM dropped_notes ORDER BY path"));
    for (;;) {
      auto row = q.Step();
      if (!row) {
        // The statement itself failing on its first step is a failed query, not a bad row.
        if (!queried && !ctx.Done()) return Fail(row.error());
        return Fail(Error::WithCause(
            fmt::format("read dropped notes from the index at {}: {}", s.Path(), row.error().Message()), row.error()));
      }
      queried = true;
      if (!*row) return Ok();
      QELT_TRY(CheckContext(ctx));
      FileError fe;
      fe.Path = q.Text(0);
      std::string msg = q.Text(1);
      const bool dup = q.Int64(2) != 0;
      // A row with no message and no flag keeps an empty error, mirroring what errText stores for
      // one.
      if (!msg.empty() || dup) fe.Err = qelt::Error::Typed(persistedDropErr{std::move(msg), dup});
      out.push_back(std::move(fe));
    }
  });
  if (st) return out;
  // These errors go back unchanged, along with any rows already collected.
  if (queried || errors::Is(st.error(), ErrCanceled) || errors::Is(st.error(), ErrDeadlineExceeded)) {
    if (partial) *partial = std::move(out);
    return Fail(st.error());
  }
  log::Warn("qelt: could not read dropped notes from the index", {{"err", st.error()}});
  return Fail(Error::WithCause(
      fmt::format("read dropped notes from the index at {}: {}\n  the index does not match this Qelt binary; "
                  "rebuild it: qelt index <vault>",
                  s.Path(), st.error().Message()),
      st.error()));
}

Result<std::vector<FileError>> DroppedNotesContext(Store& s, const Context& ctx) {
  QELT_TRY(CheckContext(ctx));
  if (!s.canWrite()) return droppedFromIndexContext(s, ctx);
  auto copy = s.droppedList().snapshot();
  QELT_TRY(CheckContext(ctx));
  return copy;
}

Result<std::vector<FileError>> DroppedNotes(Store& s) { return DroppedNotesContext(s, Context::Background()); }

}  // namespace qelt::index
