#include "index/reconcile.h"

#include <algorithm>
#include <future>
#include <optional>
#include <unordered_set>

#include "graph/build_graph.h"
#include "index/code_relink.h"
#include "index/drift.h"
#include "index/dropped.h"
#include "index/graph_diff.h"
#include "index/pipeline.h"
#include "index/schema.h"

namespace qelt::index {

using Clock = std::chrono::steady_clock;

namespace {

// Community labels computed on a forecast of a graph that is still being built.
struct CommunityForecast {
  graph::CommunityInput input;
  std::vector<int32_t> labels;
};

// The community input of the graph a build of notes will give, from that of the previous build
// (prev): the same but for the edges of the changed notes, which are those the forecast gives
// (ForecastNoteEdgesContext, in the order of changedIDs). A changed note, or an edge target, that is
// no vertex of prev is taken for a new vertex (a new note, or a tag it brings): the forecast's
// targets are all nodes of the graph that will be built, and a new vertex other than a changed note
// has no edges of its own (a tag's edges all arrive). Null when a changed id is given twice. The
// forecast is only a guess: whoever uses it must compare it with the input of the graph that is
// built.
std::optional<graph::CommunityInput> patchCommunityInput(const graph::CommunityInput& prev,
                                                         const std::vector<std::string>& changedIDs,
                                                         const std::vector<std::vector<std::string>>& edges) {
  auto holds = [](const std::vector<std::string>& ids, std::string_view id) {
    return std::binary_search(ids.begin(), ids.end(), id,
                              [](std::string_view a, std::string_view b) { return a < b; });
  };
  // The vertices prev does not have, in byte order.
  std::vector<std::string> added;
  for (const std::string& id : changedIDs) {
    if (!holds(prev.ids, id)) added.push_back(id);
  }
  for (const auto& targets : edges) {
    for (const std::string& t : targets) {
      if (!holds(prev.ids, t)) added.push_back(t);
    }
  }
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());

  graph::CommunityInput next;
  // Every vertex in byte order, with where prev had it (-1 for an added one).
  std::vector<int64_t> fromPrev;
  next.ids.reserve(prev.ids.size() + added.size());
  fromPrev.reserve(prev.ids.size() + added.size());
  std::vector<int32_t> renumber(prev.ids.size());  // prev's vertex -> its number in next
  for (size_t i = 0, j = 0; i < prev.ids.size() || j < added.size();) {
    if (j == added.size() || (i < prev.ids.size() && prev.ids[i] < added[j])) {
      renumber[i] = static_cast<int32_t>(next.ids.size());
      fromPrev.push_back(static_cast<int64_t>(i));
      next.ids.push_back(prev.ids[i++]);
    } else {
      fromPrev.push_back(-1);
      next.ids.push_back(added[j++]);
    }
  }
  const size_t n = next.ids.size();
  auto vertexOf = [&](std::string_view id) -> int64_t {
    const auto it = std::lower_bound(next.ids.begin(), next.ids.end(), id,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    return it != next.ids.end() && *it == id ? it - next.ids.begin() : -1;
  };
  std::vector<int64_t> changedAt(n, -1);  // vertex -> its entry in changedIDs
  for (size_t k = 0; k < changedIDs.size(); k++) {
    const int64_t u = vertexOf(changedIDs[k]);
    if (u < 0 || changedAt[static_cast<size_t>(u)] >= 0) return std::nullopt;
    changedAt[static_cast<size_t>(u)] = static_cast<int64_t>(k);
  }
  next.self.assign(n, 0);
  next.off.assign(n + 1, 0);
  next.dst.reserve(prev.dst.size() + 16);
  next.w.reserve(prev.w.size() + 16);
  for (size_t u = 0; u < n; u++) {
    if (changedAt[u] >= 0) {
      // Edges built from notes weigh 1.
      for (const std::string& target : edges[static_cast<size_t>(changedAt[u])]) {
        const int64_t v = vertexOf(target);
        if (v < 0) return std::nullopt;
        if (static_cast<size_t>(v) == u) {
          next.self[u] += 1;
        } else {
          next.dst.push_back(static_cast<int32_t>(v));
          next.w.push_back(1);
        }
      }
    } else if (fromPrev[u] >= 0) {
      const size_t p = static_cast<size_t>(fromPrev[u]);
      next.self[u] = prev.self[p];
      for (uint32_t e = prev.off[p]; e < prev.off[p + 1]; e++) next.dst.push_back(renumber[static_cast<size_t>(prev.dst[e])]);
      next.w.insert(next.w.end(), prev.w.begin() + prev.off[p], prev.w.begin() + prev.off[p + 1]);
    }
    next.off[u + 1] = static_cast<uint32_t>(next.dst.size());
  }
  return next;
}

// Which notes of a build to forecast the edges of, so as to compute community labels for the
// graph it will give while it is built: when the pass changed or added notes and removed none.
struct ForecastPlan {
  std::vector<size_t> positions;     // in notes
  std::vector<std::string> vertices;  // their vertex ids
};
std::optional<ForecastPlan> planForecast(const std::vector<vault::ParsedNotePtr>& notes, const DriftDelta& delta) {
  if (!delta.RemovedIDs.empty() || delta.Upserts.empty()) return std::nullopt;
  std::unordered_set<const vault::ParsedNote*> changed;
  for (const auto& u : delta.Upserts) changed.insert(u.get());
  ForecastPlan plan;
  for (size_t i = 0; i < notes.size(); i++) {
    if (!changed.contains(notes[i].get())) continue;
    plan.positions.push_back(i);
    plan.vertices.push_back("note:" + notes[i]->EffectiveID());
  }
  if (plan.positions.size() != delta.Upserts.size()) return std::nullopt;
  return plan;
}

// The labels for the input patched from the previous graph's (prev, read from prevGraph when not
// known yet) with the forecast edges, computed on a thread of its own; empty when no input could
// be made.
std::future<std::optional<CommunityForecast>> forecastCommunities(std::shared_ptr<const graph::CommunityInput> prev,
                                                                  std::shared_ptr<graph::Graph> prevGraph,
                                                                  std::vector<std::string> vertices,
                                                                  std::vector<std::vector<std::string>> edges) {
  return std::async(std::launch::async,
                    [prev = std::move(prev), prevGraph = std::move(prevGraph), vertices = std::move(vertices),
                     edges = std::move(edges)]() mutable -> std::optional<CommunityForecast> {
                      if (!prev) {
                        auto read = prevGraph->CommunityInputContext(Context::Background());
                        if (!read) return std::nullopt;
                        prev = std::make_shared<const graph::CommunityInput>(std::move(*read));
                      }
                      std::optional<graph::CommunityInput> input = patchCommunityInput(*prev, vertices, edges);
                      if (!input) return std::nullopt;
                      auto labels = graph::Graph::CommunityLabelsContext(Context::Background(), *input, 0);
                      if (!labels) return std::nullopt;
                      return CommunityForecast{std::move(*input), std::move(*labels)};
                    });
}

// Whether two lists of left-out files name the same files for the same reasons, in any order.
bool sameDrops(const std::vector<FileError>& a, const std::vector<FileError>& b) {
  if (a.size() != b.size()) return false;
  auto keyed = [](const std::vector<FileError>& l) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(l.size());
    for (const auto& fe : l) out.emplace_back(fe.Path, errText(fe.Err));
    std::sort(out.begin(), out.end());
    return out;
  };
  return keyed(a) == keyed(b);
}

}  // namespace

Result<Reconciliation> Reconcile(Store& s, std::string_view root) {
  const auto start = Clock::now();
  std::vector<FileError> leftOut;
  QELT_ASSIGN_OR_RETURN(Drift d, DriftReportContext(s, Context::Background(), root, nullptr, &leftOut));
  Reconciliation r;
  r.Added = static_cast<int>(d.Added.size());
  r.Changed = static_cast<int>(d.Changed.size());
  r.Removed = static_cast<int>(d.Removed.size());
  // An index whose first build was interrupted is rebuilt even when no file differs from it (a
  // vault without notes, most of all).
  bool complete = true;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(complete, indexComplete(db));
    return Ok();
  }));
  if (d.Any() || !complete) {
    QELT_ASSIGN_OR_RETURN(r.Graph, Reindex(s, root));
    r.Reindexed = true;
    QELT_ASSIGN_OR_RETURN(std::vector<FileError> dropped, DroppedNotesContext(s, Context::Background()));
    r.Dropped = static_cast<int>(dropped.size());
  } else {
    // No note to write, yet the files left out may have changed: a new file that claims an id
    // another note holds, or one that does not parse, changes no indexed row. The record of
    // left-out files follows the vault all the same, as a watcher's pass keeps it.
    auto recorded = droppedFromIndexContext(s, Context::Background());
    if (!recorded || !sameDrops(*recorded, leftOut)) {
      (void)s.droppedList().publish(leftOut, root);
      (void)persistDroppedContext(s, Context::Background(), leftOut);
    }
    r.Dropped = static_cast<int>(leftOut.size());
  }
  r.Dur = Clock::now() - start;
  return r;
}

namespace {

// Whether the table's rows (in path order) say what the list says.
bool sameDropped(const std::vector<FileError>& stored, std::vector<FileError> list) {
  if (stored.size() != list.size()) return false;
  std::stable_sort(list.begin(), list.end(), [](const FileError& a, const FileError& b) { return a.Path < b.Path; });
  auto text = [](const Error& e) { return e ? e.Message() : std::string(); };
  for (size_t i = 0; i < list.size(); i++) {
    if (stored[i].Path != list[i].Path || text(stored[i].Err) != text(list[i].Err) ||
        errors::Is(stored[i].Err, ErrDuplicateNoteID) != errors::Is(list[i].Err, ErrDuplicateNoteID)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Reconciliation> ApplyDriftDelta(Store& s, std::string_view root, NoteCache& cache, const DriftDelta& delta,
                                       std::chrono::steady_clock::time_point start,
                                       const std::function<void(const graph::Graph&)>& graphBuilt) {
  const Context bg = Context::Background();
  Reconciliation r;
  r.Added = static_cast<int>(delta.Drift.Added.size());
  r.Changed = static_cast<int>(delta.Drift.Changed.size());
  r.Removed = static_cast<int>(delta.Drift.Removed.size());
  r.Dropped = static_cast<int>(delta.Dropped.size());
  // Files read again without a change are trusted again from the stamps of this read.
  cache.Remember(delta.Reread);

  // The record of left-out files follows every pass, also one that writes no note; its paths are
  // vault-relative already. A failure to persist it is only logged.
  if (s.droppedList().publish(delta.Dropped, root)) (void)persistDroppedContext(s, bg, delta.Dropped);

  if (delta.Drift.Any()) {
    // The graph tables hold the build of the cache, but no graph of it is kept (a first pass that
    // found the index in line with the vault builds none): a change to the graph is written
    // against that build, made now from the cache as it still is.
    if (cache.GraphTablesCurrent() && !cache.WrittenGraph() && !cache.KeepsGraph(delta.Upserts, delta.RemovedIDs)) {
      auto built = graph::BuildGraphContext(bg, cache.Snapshot());
      if (!built) return Fail(built.error());
      QELT_TRY(built->graph->DetectCommunitiesContext(bg, 0));
      cache.SetWrittenGraph(std::move(built->graph));
    }
    cache.Apply(delta.Upserts, delta.RemovedIDs);
    // A change that gives the graph build the same inputs (a body edit that moves no heading, link
    // or tag) leaves the graph as it was: the build and its communities would come out the same,
    // so only the note rows are written and the graph carries over.
    if (cache.GraphTablesCurrent()) {
      std::shared_ptr<graph::Graph> same = cache.CurrentGraph();
      std::future<void> caller;
      if (graphBuilt && same) {
        caller = std::async(std::launch::async, [&graphBuilt, held = same] { graphBuilt(*held); });
      }
      QELT_TRY(IndexNoteChanges(s, delta.Upserts, delta.RemovedIDs));
      (void)RelinkNotesToCode(s, bg, root);
      r.Reindexed = true;
      r.Graph = std::move(same);
      r.Dur = Clock::now() - start;
      return r;
    }
    const std::vector<vault::ParsedNotePtr> notes = cache.Snapshot();
    // Community detection needs only the edges between notes and tags. When notes changed in
    // place, those are the previous graph's but for the changed notes' own, which are known long
    // before the graph is built: the communities are computed on that forecast meanwhile, and
    // used once the built graph is found to have exactly those edges.
    std::future<std::optional<CommunityForecast>> forecast;
    std::shared_ptr<graph::Graph> prev = cache.WrittenGraph();
    std::optional<ForecastPlan> plan = prev ? planForecast(notes, delta) : std::nullopt;
    // Only a cancellation fails the build or the detection, and this context never ends.
    graph::BuildOptions options;
    // The lookup tables of the last build serve again while no note's id, file name or path moved.
    std::shared_ptr<graph::BuildNames> names = cache.TakeBuildNames();
    options.names = &names;
    if (plan) {
      options.forecast.positions = plan->positions;
      options.forecast.ready = [&](std::vector<std::vector<std::string>> edges) {
        forecast = forecastCommunities(cache.WrittenCommunityInput(), prev, std::move(plan->vertices), std::move(edges));
      };
    }
    auto built = graph::BuildGraphContext(bg, notes, options);
    cache.SetBuildNames(std::move(names));
    if (!built) return Fail(built.error());
    graph::Graph& g = *built->graph;
    // The caller's work on the graph runs while its rows are written; the pass returns after it.
    std::future<void> caller;
    if (graphBuilt) caller = std::async(std::launch::async, [&graphBuilt, held = built->graph] { graphBuilt(*held); });
    std::shared_ptr<const graph::CommunityInput> input;
    auto numberCommunities = [&]() -> Status {
      QELT_ASSIGN_OR_RETURN(graph::CommunityInput own, g.CommunityInputContext(bg));
      std::optional<CommunityForecast> f = forecast.valid() ? forecast.get() : std::nullopt;
      std::vector<int32_t> labels;
      if (f && f->input.SameGraph(own)) {
        labels = std::move(f->labels);
      } else {
        QELT_ASSIGN_OR_RETURN(labels, graph::Graph::CommunityLabelsContext(bg, own, 0));
      }
      if (auto c = g.SetCommunitiesContext(bg, own, labels); !c) return Fail(c.error());
      input = std::make_shared<const graph::CommunityInput>(std::move(own));
      return Ok();
    };
    if (prev) {
      // With the graph whose rows the tables hold, only the rows that differ are written; the
      // communities are numbered meanwhile (nobody else sees this graph yet).
      QELT_TRY(IndexVaultIncrementalFrom(s, delta.Upserts, delta.RemovedIDs, *prev, g, numberCommunities));
    } else {
      QELT_TRY(numberCommunities());
      QELT_TRY(IndexVaultIncremental(s, delta.Upserts, delta.RemovedIDs, g));
    }
    // The previous graph is freed off this thread once the cache lets it go: no other reference
    // may outlive that.
    forecast = {};
    prev.reset();
    cache.SetWrittenGraph(built->graph, std::move(input));
    (void)RelinkNotesToCode(s, bg, root);
    r.Reindexed = true;
    r.Graph = std::move(built->graph);
  }
  r.Dur = Clock::now() - start;
  return r;
}

Result<Reconciliation> ReconcileIncremental(Store& s, std::string_view root, NoteCache& cache, bool mtimeFast) {
  return ReconcileIncremental(s, root, cache, mtimeFast, {}, {});
}

Result<Reconciliation> ReconcileIncremental(Store& s, std::string_view root, NoteCache& cache, bool mtimeFast,
                                            const std::vector<std::string>& mustRead,
                                            const std::function<void(const graph::Graph&)>& graphBuilt) {
  const auto start = Clock::now();
  QELT_ASSIGN_OR_RETURN(DriftDelta delta, DriftDeltaReport(s, root, mtimeFast, cache, &mustRead));
  return ApplyDriftDelta(s, root, cache, delta, start, graphBuilt);
}

Result<Reconciliation> ReconcilePaths(Store& s, std::string_view root, NoteCache& cache,
                                      const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  // The files left out last time are looked at again: a change elsewhere (a duplicate's owner
  // gone, say) may let them in, and the record of left-out files must name every one.
  std::vector<std::string> look = paths;
  for (const auto& fe : s.droppedList().snapshot()) look.push_back(fe.Path);
  QELT_ASSIGN_OR_RETURN(DriftDelta delta, DriftDeltaForPaths(s, root, look));
  return ApplyDriftDelta(s, root, cache, delta, start);
}

Result<Reconciliation> ReconcileSeeding(Store& s, std::string_view root, NoteCache& cache) {
  const auto start = Clock::now();
  cache.Clear();
  QELT_ASSIGN_OR_RETURN(DriftDelta delta,
                        DriftDeltaReport(s, root, [&cache](const vault::ParsedNote& n) { cache.Add(n); }));
  if (delta.Drift.Any()) {
    QELT_ASSIGN_OR_RETURN(Reconciliation r, ApplyDriftDelta(s, root, cache, delta, start));
    // A first pass reports every note it holds as added, whatever it had to write.
    r.Added = static_cast<int>(cache.Size());
    r.Changed = r.Removed = 0;
    r.Reindexed = true;
    return r;
  }
  // The index holds every note as it is: nothing to write but the record of left-out files, and
  // that only when it differs from what the index holds.
  const Context bg = Context::Background();
  if (s.droppedList().publish(delta.Dropped, root)) {
    auto stored = droppedFromIndexContext(s, bg);
    if (!stored || !sameDropped(*stored, delta.Dropped)) (void)persistDroppedContext(s, bg, delta.Dropped);
  }
  cache.SetGraphTablesCurrent();
  // The note-code links are rebuilt as after a full pass: a write of the notes that relinked
  // nothing (`qelt index`) may have left them behind the notes.
  (void)RelinkNotesToCode(s, bg, root);
  Reconciliation r;
  r.Added = static_cast<int>(cache.Size());
  r.Reindexed = true;
  r.Dropped = static_cast<int>(delta.Dropped.size());
  r.Dur = Clock::now() - start;
  return r;
}

}  // namespace qelt::index
