// LiveIndexer: keeps one owned index in step with its vault for a long-running owner (`watch`,
// `sync --watch`). Each pass applies the queued op files first, then brings the index up to date:
// the first pass that succeeds is a full reindex that seeds a note cache, every later pass is
// incremental over that cache (unless the pass is authoritative, trusting the stamps of the files
// it read while they stay as they were). The
// knowledge-health findings are refreshed at most once every healthRefreshInterval.
//
// Reconcile holds the indexer's mutex for the whole pass, so passes never overlap, whichever
// thread calls. The store must outlive the indexer.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/note_cache.h"
#include "index/reconcile.h"
#include "index/store.h"

namespace qelt::index {

inline constexpr std::chrono::seconds healthRefreshInterval{300};

// The knowledge-health refresh, supplied by the code that computes the findings; while none is
// installed the live indexer refreshes nothing.
struct HealthHooks {
  std::function<Status(Store&, std::string_view root, std::chrono::system_clock::time_point now)> ComputeHealth;
  std::function<Status(Store&, std::chrono::system_clock::time_point now)> ComputeContradictions;
};
// Installs the hooks for every live indexer of the process (at start-up, before any indexer runs).
void SetHealthHooks(HealthHooks hooks);

class LiveIndexer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LiveIndexer(Store& s, std::string root);
  LiveIndexer(const LiveIndexer&) = delete;
  LiveIndexer& operator=(const LiveIndexer&) = delete;

  // One pass. The seeding pass reports every kept note as added. A failed seeding pass leaves the
  // indexer unseeded, so the next pass tries again. Queued ops and the health refresh never fail a
  // pass (their failures are logged).
  //
  // The seeding pass over an index that is complete compares every note with its row and writes
  // only what differs (nothing when the index is in line with the vault), keeping the notes packed
  // as it goes; over an index that never completed a full write it is a full reindex.
  //
  // changed, when given to a pass that is not authoritative, lists the vault-relative paths that
  // changed on disk since the last pass (as the file watcher saw them): the pass then looks at
  // those and at the files the index leaves out, instead of walking the vault.
  Result<Reconciliation> Reconcile(bool authoritative, const std::vector<std::string>* changed = nullptr);

  bool Seeded() const;
  // The time source of the health refresh (tests).
  void SetClock(Clock now);

 private:
  void refreshHealthIfDue();

  Store& store_;
  std::string root_;
  mutable std::mutex mu_;
  NoteCache cache_;
  bool seeded_ = false;
  std::optional<std::chrono::system_clock::time_point> lastHealth_;
  Clock now_;
};

}  // namespace qelt::index
