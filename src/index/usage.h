// Usage counters (table metrics) and the write-back reuse measurement (table note_reuse) of a
// vault's index: what the agent server and the web app record, and what the flywheel report reads.
//
// Counters and reuse events never write on the request path: IncrMetric and RecordReuse only add
// to the store's telemetry buffer (telemetry.h). The reports flush that buffer first (waiting at
// most 1 s), so they include what this process has recorded; on a store that may not write the
// buffer goes to the owner as an op instead and the report shows what is stored. Writes go through
// Store::WriteContext and fail with ErrReadOnly on a store that may not write now.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::json {
class Writer;
}

namespace qelt::index {

class Store;

// A note fetched at least 10 minutes after its write-back counts as reused.
inline constexpr int64_t fetchReuseGapSec = 600;

struct ReusedNote {
  std::string NoteID;
  int64_t ReuseCount = 0;
};

struct FetchCount {
  std::string NoteID;
  int64_t Count = 0;
};

struct FlywheelStats {
  int64_t Authored = 0;            // written-back notes tracked
  int64_t Reused = 0;              // of those, reused at least once
  double ReuseRatePct = 0;         // Reused / Authored * 100
  int64_t TotalReuses = 0;         // sum of the reuse counts
  double MedianHoursToReuse = 0;   // median delay from write-back to first reuse
  double WritesPer100Reads = 0;    // writes / (queries + fetches) * 100
};

// JSON objects with the keys note_id, reuse_count / note_id, count / authored, reused,
// reuse_rate_pct, total_reuses, median_hours_to_reuse, writes_per_100_reads.
void WriteJSON(json::Writer& w, const ReusedNote& r);
void WriteJSON(json::Writer& w, const FetchCount& f);
void WriteJSON(json::Writer& w, const FlywheelStats& f);

// Adds n to the buffered counter key (queries, fetches, writes, fetch:<note id>); an empty key is
// ignored. Never fails.
void IncrMetric(Store& s, std::string_view key, int64_t n);

// The counter's stored value (after a flush); 0 when it has no row.
Result<int64_t> MetricContext(Store& s, const Context& ctx, std::string_view key);
Result<int64_t> Metric(Store& s, std::string_view key);

// The most fetched notes (after a flush), most first; limit <= 0 means 10.
Result<std::vector<FetchCount>> TopFetchedContext(Store& s, const Context& ctx, int limit);
Result<std::vector<FetchCount>> TopFetched(Store& s, int limit);

// Records a write-back of noteID now; the first record of a note wins. An empty id does nothing.
Status RecordWritebackContext(Store& s, const Context& ctx, std::string_view noteID, std::string_view source);
Status RecordWriteback(Store& s, std::string_view noteID, std::string_view source);

// Seeds note_reuse with every indexed note whose source is "agent" (authored at its modification
// time), skipping notes already tracked; the number of rows added (0 when the write failed).
Result<int64_t> BackfillWritebacksContext(Store& s, const Context& ctx);
Result<int64_t> BackfillWritebacks(Store& s);

// Buffers one use of noteID now that counts as a reuse when it comes at least gapSec seconds after
// the note's write-back. An empty id does nothing. Never fails.
void RecordReuse(Store& s, std::string_view noteID, int64_t gapSec);

// The most reused notes (after a flush), ties by note id; n <= 0 means 8. Reports no errors: a
// failed read gives what could be read.
std::vector<ReusedNote> TopReused(Store& s, int n);

// The flywheel measures (after a flush). On an error, out holds the measures computed so far.
Status FlywheelStatsContext(Store& s, const Context& ctx, FlywheelStats& out);
Status GetFlywheelStats(Store& s, FlywheelStats& out);

}  // namespace qelt::index
