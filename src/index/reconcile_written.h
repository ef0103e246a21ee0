// The pass of a note that the owning process has just written itself (an agent's write-back): the
// one file is read and folded into the cache and the index, and the graph built again from the
// cache, so notes that link to the new one resolve their links to it. Nothing else of the vault is
// looked at: for an owner whose watcher takes in the edits made on disk meanwhile.
//
// The result is what an incremental pass would give when that file is the only change on disk. A
// file that cannot be folded in on its own (it does not parse, the index holds its id under another
// path or its path under another id, or it is among the files left out) is not touched; the caller
// then runs a whole pass instead. Like every incremental pass, it must not run beside another pass
// on the same cache.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "index/note_cache.h"
#include "index/reconcile.h"
#include "index/store.h"

namespace qelt::index {

// rel: the file's vault-relative, clean path. Nothing (and no pass made) when the file cannot be
// folded in on its own.
// graphBuilt: as for ApplyDriftDelta.
Result<std::optional<Reconciliation>> ReconcileWritten(Store& s, std::string_view root, NoteCache& cache,
                                                       std::string_view rel,
                                                       const std::function<void(const graph::Graph&)>& graphBuilt = {});

}  // namespace qelt::index
