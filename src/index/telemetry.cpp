/*
 * Carries buffered counters and reuse events out of memory, either into the database or into an op
 * for the owning writer. A take empties the buffer under its mutex, and the batch then travels
 * inside a transaction closure or an Op. Nothing puts a taken batch back, so the checks for an
 * ended context and for write permission come before the take. Outside callers write through
 * WriteContext, while the store's own tick hands the closure to runTxContext.
 */
#include "index/telemetry.h"

#include <atomic>
#include <utility>

#include "base/log.h"
#include "index/ops.h"
#include "index/store.h"

namespace qelt::index {

namespace {

std::atomic<int64_t> flushIntervalMS{std::chrono::duration_cast<std::chrono::milliseconds>(telemetryFlushInterval).count()};

constexpr std::string_view kFlushFailed = "qelt: telemetry flush failed; this batch of counters is lost";

}  // namespace

std::chrono::milliseconds TelemetryFlushInterval() { return std::chrono::milliseconds(flushIntervalMS.load()); }

void SetTelemetryFlushInterval(std::chrono::milliseconds d) { flushIntervalMS.store(d.count()); }

// ---- the buffer ----

void TelemetryBuffer::Record(std::string_view key, int64_t n, const ReuseEvent* reuse) {
  std::lock_guard<std::mutex> lk(mu_);
  // A new key starts at 0, so recording 2 and then 3 under one key leaves a single entry of 5. An
  // empty key skips the counter, which lets a call carry only an event.
  if (!key.empty()) count_[std::string(key)] += n;
  if (reuse != nullptr) reuse_.push_back(*reuse);
}

TelemetryBatch TelemetryBuffer::Take() {
  std::map<std::string, int64_t> count;
  std::vector<ReuseEvent> reuse;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping with empty locals keeps the lock short; the copy into the batch's vector happens
    // after it is released.
    count.swap(count_);
    reuse.swap(reuse_);
  }
  TelemetryBatch b;
  b.counts.assign(count.begin(), count.end());  // the map keeps its keys in byte order
  b.reuse = std::move(reuse);
  return b;
}

// ---- the transaction ----

std::function<Status(sql::Tx&)> telemetryTxContext(const Context& ctx, TelemetryBatch batch) {
  return [ctx, batch = std::move(batch)](sql::Tx& tx) -> Status {
    for (const auto& [key, n] : batch.counts) {
      QELT_TRY(CheckContext(ctx));
      QELT_TRY(tx.Exec("INSERT INTO metrics(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=value+excluded.value",
                       key, n));
    }
    for (const auto& e : batch.reuse) {
      QELT_TRY(CheckContext(ctx));
      // With authored_at 1000 and GapSec 600, a use at 1600 counts, while one at 1599 matches no
      // row and changes nothing, without an error. COALESCE keeps an existing first_reuse;
      // last_reuse takes the time of each event that counts.
      QELT_TRY(tx.Exec("UPDATE note_reuse SET reuse_count=reuse_count+1, first_reuse=COALESCE(first_reuse,?1), "
                       "last_reuse=?1 WHERE note_id=?2 AND ?1-authored_at>=?3",
                       e.At, e.NoteID, e.GapSec));
    }
    return Ok();
  };
}

// ---- record, take, queue, flush ----

void recordTelemetry(Store& s, std::string_view key, int64_t n, const ReuseEvent* reuse) {
  s.telemetry().Record(key, n, reuse);
}

std::optional<std::function<Status(sql::Tx&)>> drainTelemetryContext(Store& s, const Context& ctx) {
  TelemetryBatch b = s.telemetry().Take();
  if (b.empty()) return std::nullopt;
  return telemetryTxContext(ctx, std::move(b));
}

void queueTelemetry(Store& s) {
  TelemetryBatch b = s.telemetry().Take();
  if (b.empty()) return;
  Op op;
  op.Kind = std::string(opKindTelemetry);
  op.Counts.insert(b.counts.begin(), b.counts.end());
  op.Reuse = std::move(b.reuse);
  if (auto queued = EnqueueOp(s, std::move(op)); !queued) {
    // The counters are gone once this fails, so say so where an operator can see it.
    log::Warn("qelt: could not queue usage counters for the owning writer", {{"err", queued.error()}});
  }
}

void flushTelemetryContext(Store& s, const Context& ctx) {
  // Must precede the take, because a batch drained under an ended context would fail its first
  // CheckContext and be lost.
  if (ctx.Done()) return;
  if (!s.canWrite()) {
    queueTelemetry(s);
    return;
  }
  auto tx = drainTelemetryContext(s, ctx);
  if (!tx) return;
  if (auto st = s.WriteContext(ctx, std::move(*tx)); !st) log::Warn(kFlushFailed, {{"err", st.error()}});
}

void flushTelemetry(Store& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), telemetryFlushTimeout);
  flushTelemetryContext(s, ctx);
  cancel();
}

// ---- the store's hooks ----

void Store::telemetryTick() {
  if (!canWrite()) {
    queueTelemetry(*this);
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), telemetryFlushTimeout);
  if (auto tx = drainTelemetryContext(*this, ctx)) {
    if (auto st = runTxContext(ctx, *tx); !st) log::Warn(kFlushFailed, {{"err", st.error()}});
  }
  cancel();
}

void Store::forwardTelemetryTick() { queueTelemetry(*this); }

void Store::flushTelemetryOnClose() { flushTelemetry(*this); }

}  // namespace qelt::index
