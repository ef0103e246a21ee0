// Dropped notes: the note files an indexing pass had to leave out (they do not parse, or they claim
// an id that another file owns). Each store publishes the list of its last pass in memory
// (DroppedList) and keeps the table `dropped_notes` in step with it while it may write, so that
// read-only processes can report the same drops.
//
// The functions here may be called from any thread; writes go through the store's writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/parse_files.h"
#include "index/sqlite.h"
#include "index/store.h"

namespace qelt::index {

// The error of a dropped note as read back from `dropped_notes`: its message, and whether it was a
// duplicate id (it then unwraps to ErrDuplicateNoteID, so callers can still tell the two apart).
struct persistedDropErr {
  std::string msg;
  bool dup = false;
  std::string Error() const { return msg; }
  qelt::Error Unwrap() const;
};

// The message stored for a drop: the error's text, "" when there is none.
std::string errText(const Error& err);

// Replaces each path by the path relative to root, unless that cannot be computed or leaves the
// vault ("..", "../..."). The context is checked before each entry.
Status relativeDroppedContext(const Context& ctx, std::string_view root, std::vector<FileError>& list);

// Rewrites `dropped_notes` from list inside the caller's write transaction, every row stamped with
// detectedAt (Unix seconds); the context is checked before each row.
Status writeDroppedTableContext(const Context& ctx, sql::Tx& tx, const std::vector<FileError>& list,
                                int64_t detectedAt);

// Records the drops of a pass: paths made vault-relative, the list published, and the table
// rewritten when the set of drops changed and the store may write now. A failure to persist is
// logged, not returned; only the context's end is an error.
Status recordDroppedContext(Store& s, const Context& ctx, std::string_view root, std::vector<FileError> list);
void RecordDropped(Store& s, std::string_view root, std::vector<FileError> list);

// Rewrites the table when the store may write now; a failure is logged as a warning and only the
// context's error is returned.
Status persistDroppedContext(Store& s, const Context& ctx, const std::vector<FileError>& list);

// The dropped notes: a store that may write reports its published list (empty until its first
// pass), any other store reads the table.
Result<std::vector<FileError>> DroppedNotesContext(Store& s, const Context& ctx);
Result<std::vector<FileError>> DroppedNotes(Store& s);

// The table's rows in path order. On a row that cannot be read, the rows read so far come back in
// *partial together with the error.
Result<std::vector<FileError>> droppedFromIndexContext(Store& s, const Context& ctx,
                                                       std::vector<FileError>* partial = nullptr);

int64_t unixNow();

}  // namespace qelt::index
