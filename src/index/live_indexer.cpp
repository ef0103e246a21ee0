/*
 * Brings a stored index up to date with its vault, one pass at a time. A pass drains the queued
 * ops, then goes one of three ways: incremental once the cache is seeded, a seeding comparison
 * when the stored index is complete, and otherwise a full reindex. The health refresh follows once
 * that work has succeeded. Passes share the cache and the seeded flag under the indexer's mutex,
 * while the hooks are process-wide under their own.
 */
#include "index/live_indexer.h"

#include <utility>

#include "base/log.h"
#include "index/drain.h"
#include "index/dropped.h"
#include "index/pipeline.h"
#include "index/schema.h"

namespace qelt::index {

namespace {
std::mutex hooksMu;
HealthHooks& hooks() {
  static HealthHooks h;
  return h;
}
// Returns a copy, so the hooks run without hooksMu held.
HealthHooks currentHooks() {
  std::lock_guard<std::mutex> lk(hooksMu);
  return hooks();
}
}  // namespace

void SetHealthHooks(HealthHooks h) {
  std::lock_guard<std::mutex> lk(hooksMu);
  hooks() = std::move(h);
}

LiveIndexer::LiveIndexer(Store& s, std::string root)
    : store_(s), root_(std::move(root)), now_([] { return std::chrono::system_clock::now(); }) {}

bool LiveIndexer::Seeded() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seeded_;
}

void LiveIndexer::SetClock(Clock now) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = std::move(now);
}

// Call with mu_ held: it uses now_ and lastHealth_ without locking.
void LiveIndexer::refreshHealthIfDue() {
  const auto now = now_();
  // After a refresh at 0 s, a pass at 299 s skips it and one at 300 s runs it.
  if (lastHealth_ && now - *lastHealth_ < healthRefreshInterval) return;
  lastHealth_ = now;  // a failed refresh waits for the next interval too
  const HealthHooks h = currentHooks();
  if (h.ComputeHealth) {
    if (auto st = h.ComputeHealth(store_, root_, now); !st) {
      log::Warn("qelt: could not refresh the health findings", {{"err", st.error()}});
      return;
    }
  }
  if (h.ComputeContradictions) {
    if (auto st = h.ComputeContradictions(store_, now); !st) {
      log::Warn("qelt: could not refresh the contradiction findings", {{"err", st.error()}});
    }
  }
}

Result<Reconciliation> LiveIndexer::Reconcile(bool authoritative, const std::vector<std::string>* changed) {
  std::lock_guard<std::mutex> lk(mu_);
  int applied = 0;
  if (auto st = DrainOpsContext(store_, Context::Background(), applied); !st) {
    log::Warn("qelt: could not drain the owner op queue", {{"err", st.error()}});
  } else if (applied > 0) {
    log::Debug("qelt: applied queued ops", {{"count", applied}});
  }

  if (seeded_) {
    // Only the pointer is tested, so an empty list still selects ReconcilePaths.
    auto r = changed && !authoritative ? ReconcilePaths(store_, root_, cache_, *changed)
                                       : ReconcileIncremental(store_, root_, cache_, !authoritative);
    if (r) refreshHealthIfDue();
    return r;
  }

  bool complete = false;
  QELT_TRY(store_.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(complete, indexComplete(db));
    return Ok();
  }));
  if (complete) {
    QELT_ASSIGN_OR_RETURN(Reconciliation r, ReconcileSeeding(store_, root_, cache_));
    seeded_ = true;
    refreshHealthIfDue();
    QELT_ASSIGN_OR_RETURN(std::vector<FileError> dropped, DroppedNotesContext(store_, Context::Background()));
    r.Dropped = static_cast<int>(dropped.size());
    return r;
  }

  const auto start = std::chrono::steady_clock::now();
  QELT_ASSIGN_OR_RETURN(FullPassResult full, ReindexFull(store_, root_));
  cache_.Seed(full.kept);
  // Must come before full.graph is moved into the result below.
  cache_.SetWrittenGraph(full.graph);
  seeded_ = true;
  refreshHealthIfDue();
  QELT_ASSIGN_OR_RETURN(std::vector<FileError> dropped, DroppedNotesContext(store_, Context::Background()));
  Reconciliation r;
  r.Added = static_cast<int>(full.kept.size());
  r.Reindexed = true;
  r.Graph = std::move(full.graph);
  // Includes the health refresh and the dropped-notes query, not the op drain.
  r.Dur = std::chrono::steady_clock::now() - start;
  r.Dropped = static_cast<int>(dropped.size());
  return r;
}

}  // namespace qelt::index
