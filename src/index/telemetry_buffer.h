// The in-memory usage-counter buffer that every Store carries: counter increments by key and
// write-back reuse events, recorded by request handlers without touching the database and taken
// whole by the store's periodic flush or forward.
//
// Thread-safe: Record and Take may run on any number of threads at once. The mutex is held only
// to add to the buffer or to take it whole, never while a statement runs or a file is written, and
// since a take empties the buffer, two takes never share a record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::index {

// One use of a note that may count as a reuse of a written-back note: it counts when it happened
// at least GapSec seconds after the note's write-back was recorded.
struct ReuseEvent {
  std::string NoteID;
  int64_t GapSec = 0;
  int64_t At = 0;  // Unix seconds of the use
};

// What one take removes from the buffer: the summed increments with their keys in byte order, and
// the reuse events in the order recorded.
struct TelemetryBatch {
  std::vector<std::pair<std::string, int64_t>> counts;
  std::vector<ReuseEvent> reuse;
  bool empty() const { return counts.empty() && reuse.empty(); }
};

class TelemetryBuffer {
 public:
  // Adds n to the counter key (an empty key adds nothing) and appends the event when given.
  void Record(std::string_view key, int64_t n, const ReuseEvent* reuse);
  // Takes everything recorded so far and leaves the buffer empty.
  TelemetryBatch Take();

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> count_;  // std::string orders by bytes
  std::vector<ReuseEvent> reuse_;
};

}  // namespace qelt::index
