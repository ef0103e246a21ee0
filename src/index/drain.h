// The drain of the operation queue: the process that may write a vault's index applies the queued
// op files (ops.h) in name order and removes them.
//
// - telemetry ops are claimed (removed, folder fsynced) before they are applied: at most once;
// - add_pending, delete_pending and record_writeback are applied, then removed: at least once
//   (each is idempotent in the store, so a replay does no harm);
// - an unreadable or malformed file, an add_pending without its candidate and an op of an unknown
//   kind are removed with a warning and never applied.
// One drain runs at a time per store (the store's drain gate); drains of other processes may run
// beside it. Thread-safe.
#pragma once

#include <iosfwd>

#include "base/context.h"
#include "base/error.h"

namespace qelt::index {

class Store;

// Applies and removes the queued ops. applied is set to the number applied, also when an error
// ends the drain early (the rest waits for the next drain). A store that may not write now drains
// nothing and fails with ErrReadOnly.
Status DrainOpsContext(Store& s, const Context& ctx, int& applied);
Status DrainOps(Store& s, int& applied);

// The drain that `qelt index` runs after writing the index: a failure is printed to err as a
// warning and the command goes on; when any op was applied a line saying how many goes to out.
// Returns the number applied.
int DrainOpsAfterIndex(Store& s, std::ostream& out, std::ostream& err);

}  // namespace qelt::index
