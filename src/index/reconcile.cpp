#include "index/reconcile.h"

#include "graph/build_graph.h"
#include "index/drift.h"
#include "index/dropped.h"
#include "index/graph_diff.h"
#include "index/note_code_links.h"
#include "index/pipeline.h"

namespace qelt::index {

using Clock = std::chrono::steady_clock;

Result<Reconciliation> Reconcile(Store& s, std::string_view root) {
  const auto start = Clock::now();
  QELT_ASSIGN_OR_RETURN(Drift d, DriftReport(s, root));
  Reconciliation r;
  r.Added = static_cast<int>(d.Added.size());
  r.Changed = static_cast<int>(d.Changed.size());
  r.Removed = static_cast<int>(d.Removed.size());
  if (d.Any()) {
    QELT_ASSIGN_OR_RETURN(r.Graph, Reindex(s, root));
    r.Reindexed = true;
    QELT_ASSIGN_OR_RETURN(std::vector<FileError> dropped, DroppedNotesContext(s, Context::Background()));
    r.Dropped = static_cast<int>(dropped.size());
  }
  r.Dur = Clock::now() - start;
  return r;
}

Result<Reconciliation> ReconcileIncremental(Store& s, std::string_view root, NoteCache& cache, bool mtimeFast) {
  const auto start = Clock::now();
  const Context bg = Context::Background();
  // The cached notes are the ones the index holds: their files are the likely ones to stat.
  QELT_ASSIGN_OR_RETURN(DriftDelta delta, DriftDeltaReport(s, root, mtimeFast, *cache.Paths()));
  Reconciliation r;
  r.Added = static_cast<int>(delta.Drift.Added.size());
  r.Changed = static_cast<int>(delta.Drift.Changed.size());
  r.Removed = static_cast<int>(delta.Drift.Removed.size());
  r.Dropped = static_cast<int>(delta.Dropped.size());

  // The record of left-out files follows every pass, also one that writes no note; its paths are
  // vault-relative already. A failure to persist it is only logged.
  if (s.droppedList().publish(delta.Dropped, root)) (void)persistDroppedContext(s, bg, delta.Dropped);

  if (delta.Drift.Any()) {
    cache.Apply(delta.Upserts, delta.RemovedIDs);
    // A change that gives the graph build the same inputs (a body edit that moves no heading, link
    // or tag) leaves the graph as it was: the build and its communities would come out the same,
    // so only the note rows are written and the graph carries over.
    if (auto same = cache.CurrentGraph()) {
      QELT_TRY(IndexNoteChanges(s, delta.Upserts, delta.RemovedIDs));
      (void)LinkNotesToCodeContext(s, bg, root);
      r.Reindexed = true;
      r.Graph = std::move(same);
      r.Dur = Clock::now() - start;
      return r;
    }
    // Only a cancellation fails the build or the detection, and this context never ends.
    auto built = graph::BuildGraphContext(bg, cache.Snapshot());
    if (!built) return Fail(built.error());
    graph::Graph& g = *built->graph;
    if (auto prev = cache.WrittenGraph()) {
      // With the graph whose rows the tables hold, only the rows that differ are written; the
      // communities are numbered meanwhile (nobody else sees this graph yet).
      QELT_TRY(IndexVaultIncrementalFrom(s, delta.Upserts, delta.RemovedIDs, *prev, g, [&]() -> Status {
        if (auto c = g.DetectCommunitiesSharedContext(bg, 0); !c) return Fail(c.error());
        return Ok();
      }));
    } else {
      if (auto c = g.DetectCommunitiesContext(bg, 0); !c) return Fail(c.error());
      QELT_TRY(IndexVaultIncremental(s, delta.Upserts, delta.RemovedIDs, g));
    }
    cache.SetWrittenGraph(built->graph);
    (void)LinkNotesToCodeContext(s, bg, root);
    r.Reindexed = true;
    r.Graph = std::move(built->graph);
  }
  r.Dur = Clock::now() - start;
  return r;
}

}  // namespace qelt::index
