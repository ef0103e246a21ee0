// Usage telemetry of a Store: how the buffered counters and reuse events (telemetry_buffer.h)
// reach the tables metrics and note_reuse.
//
// - An owned store that may write flushes its buffer in one write transaction every
//   TelemetryFlushInterval() on its writer thread, before its reports read, and when it closes.
// - A read-only store, and an owned store whose claim was taken over, hands the buffer to the
//   owner as one `telemetry` op file (ops.h) at the same interval and when it closes.
// - Each batch is written or queued once; a batch whose write or enqueue fails is lost with a
//   warning. No caller ever sees a telemetry error.
//
// All functions are thread-safe. None may be called from inside a write function of the same
// store (they ask whether the store may write, which takes the claim's guard lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "index/sqlite.h"
#include "index/telemetry_buffer.h"

namespace qelt::index {

class Store;

// The period of the owned store's flush and of the read-only store's forward: 2 s. Tests may
// shorten it; stores opened afterwards use the new period.
std::chrono::milliseconds TelemetryFlushInterval();
void SetTelemetryFlushInterval(std::chrono::milliseconds d);

// The telemetry transaction over one batch: for each key in order, add its increment to its
// metrics row (created when missing); then for each reuse event in order, count a reuse on the
// note_reuse row of its note when the use came at least GapSec seconds after the write-back. ctx
// is tested before every statement; the first failure fails the whole transaction.
std::function<Status(sql::Tx&)> telemetryTxContext(const Context& ctx, TelemetryBatch batch);

// Adds to the store's buffer; never fails and never waits for the database.
void recordTelemetry(Store& s, std::string_view key, int64_t n, const ReuseEvent* reuse);

// Takes the buffer and returns its transaction bound to ctx, or nothing when it was empty.
std::optional<std::function<Status(sql::Tx&)>> drainTelemetryContext(Store& s, const Context& ctx);

// Writes the buffer now, or queues it as an op when the store may not write. An ended context
// leaves the buffer for a later flush. flushTelemetry uses a fresh context limited to 1 s.
void flushTelemetryContext(Store& s, const Context& ctx);
void flushTelemetry(Store& s);

// Hands the buffer to the owner as one telemetry op (nothing when it is empty).
void queueTelemetry(Store& s);

}  // namespace qelt::index
