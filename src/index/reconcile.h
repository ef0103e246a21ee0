// One catch-up pass of the index over the vault, run by the process that owns the index.
//
// - Reconcile (full): takes the drift and, when anything was added, changed or removed, runs the
//   full reindex and loads the stored graph back. An index that matches the vault is not written.
// - ReconcileIncremental: takes the drift delta (with mtimeFast, trusting the stamps of the files
//   the cache read while they stay the same),
//   records the files left out, and when anything drifted folds the change into the note cache,
//   rebuilds the graph from the cache in memory and writes only the changed notes and the graph.
//
// Both run on the caller's thread and write through the store's single writer. An incremental
// pass must not run twice at once on one cache (the live indexer serialises its passes).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/load_graph.h"
#include "index/note_cache.h"
#include "index/store.h"

namespace qelt::index {

struct Reconciliation {
  int Added = 0;    // added files (on a seeding pass: every note indexed)
  int Changed = 0;  // changed files
  int Removed = 0;  // removed paths
  bool Reindexed = false;  // the pass wrote the index
  GraphPtr Graph;          // the graph after the pass; null when nothing was written
  std::chrono::nanoseconds Dur{0};
  int Dropped = 0;  // files left out of the index
  // Whether anything was added, changed or removed (left-out files do not count).
  bool Any() const { return Added + Changed + Removed > 0; }
};

Result<Reconciliation> Reconcile(Store& s, std::string_view root);
Result<Reconciliation> ReconcileIncremental(Store& s, std::string_view root, NoteCache& cache, bool mtimeFast);
// The same, reading the vault-relative paths in mustRead whatever their stamps say (a file the
// caller knows it has just written); graphBuilt as for ApplyDriftDelta.
Result<Reconciliation> ReconcileIncremental(Store& s, std::string_view root, NoteCache& cache, bool mtimeFast,
                                            const std::vector<std::string>& mustRead,
                                            const std::function<void(const graph::Graph&)>& graphBuilt);

struct DriftDelta;
// The second half of an incremental pass: folds delta (its Dropped the whole list of files left
// out) into the cache and the index. Dur counts from start. graphBuilt, when given and the pass
// writes, is called on a thread of its own with the pass's graph as soon as it is built, while the
// rows are written (the pass returns after it does); the graph's communities may not be numbered
// yet, so it must read only what does not depend on them.
Result<Reconciliation> ApplyDriftDelta(Store& s, std::string_view root, NoteCache& cache, const DriftDelta& delta,
                                       std::chrono::steady_clock::time_point start,
                                       const std::function<void(const graph::Graph&)>& graphBuilt = {});

// The incremental pass over the given vault-relative paths alone (DriftDeltaForPaths), with the
// paths of the files the index leaves out added to them: the pass a change seen by the file
// watcher starts, which neither walks the vault nor reads every note row.
Result<Reconciliation> ReconcilePaths(Store& s, std::string_view root, NoteCache& cache,
                                      const std::vector<std::string>& paths);

// The first pass of a long-running owner over an index that may already match the vault: the
// authoritative delta, with every note the index already holds packed into the cache as it is
// parsed (the cache is emptied first). When the index matched the vault nothing is written and the
// graph is not built: the result counts every cached note as added, with Reindexed set and no
// graph. Otherwise the change is written like an incremental pass over the cache.
Result<Reconciliation> ReconcileSeeding(Store& s, std::string_view root, NoteCache& cache);

}  // namespace qelt::index
