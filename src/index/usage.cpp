/*
 * Records usage and computes the reports on it. Counters and reuse events go to the telemetry
 * buffer, while write-backs are written to note_reuse at once, since a buffered reuse can only
 * update a row that already exists there. Each report flushes the buffer and then reads the
 * tables, so the flush has to come first for recent activity to show. The variants without a
 * context parameter mostly pass a background context to their counterparts.
 */
#include "index/usage.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "index/store.h"
#include "index/telemetry.h"

namespace qelt::index {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A report waits at most this long for its flush of the buffer.
void FlushBeforeReport(Store& s, const Context& ctx) {
  // The time limit covers only the flush. The report's own read goes on under ctx, so a flush that
  // runs out of time does not by itself fail the report.
  auto [fctx, cancel] = WithTimeout(ctx, telemetryFlushTimeout);
  flushTelemetryContext(s, fctx);
  cancel();
}

}  // namespace

void WriteJSON(json::Writer& w, const ReusedNote& r) {
  w.BeginObject();
  w.Key("note_id").String(r.NoteID);
  w.Key("reuse_count").Int(r.ReuseCount);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FetchCount& f) {
  w.BeginObject();
  w.Key("note_id").String(f.NoteID);
  w.Key("count").Int(f.Count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FlywheelStats& f) {
  w.BeginObject();
  w.Key("authored").Int(f.Authored);
  w.Key("reused").Int(f.Reused);
  w.Key("reuse_rate_pct").Double(f.ReuseRatePct);
  w.Key("total_reuses").Int(f.TotalReuses);
  w.Key("median_hours_to_reuse").Double(f.MedianHoursToReuse);
  w.Key("writes_per_100_reads").Double(f.WritesPer100Reads);
  w.EndObject();
}

void IncrMetric(Store& s, std::string_view key, int64_t n) {
  if (key.empty()) return;
  recordTelemetry(s, key, n, nullptr);
}

Result<int64_t> MetricContext(Store& s, const Context& ctx, std::string_view key) {
  FlushBeforeReport(s, ctx);
  int64_t v = 0;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    auto r = db.QueryInt64("SELECT value FROM metrics WHERE key=?", key);
    if (!r) {
      // A counter that was never written has no row, which is a normal state: v stays 0. Other
      // errors reach the caller, so a 0 result means absent or zero, not unreadable.
      if (errors::Is(r.error(), sql::ErrNoRows)) return Ok();
      return Fail(r.error());
    }
    v = *r;
    return Ok();
  }));
  return v;
}

Result<int64_t> Metric(Store& s, std::string_view key) { return MetricContext(s, Context::Background(), key); }

Result<std::vector<FetchCount>> TopFetchedContext(Store& s, const Context& ctx, int limit) {
  if (limit <= 0) limit = 10;
  FlushBeforeReport(s, ctx);
  std::vector<FetchCount> out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    // The range selects exactly the keys that begin with "fetch:" (';' follows ':').
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT substr(key,7), value FROM metrics WHERE key >= 'fetch:' AND "
                                           "key < 'fetch;' ORDER BY value DESC LIMIT ?",
                                           limit));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      // The query's substr(key,7) drops the six characters of the prefix, so the key fetch:abc
      // arrives here as the note id abc.
      out.push_back({q.Text(0), q.Int64(1)});
    }
  }));
  return out;
}

Result<std::vector<FetchCount>> TopFetched(Store& s, int limit) {
  return TopFetchedContext(s, Context::Background(), limit);
}

Status RecordWritebackContext(Store& s, const Context& ctx, std::string_view noteID, std::string_view source) {
  if (noteID.empty()) return Ok();
  // Read before the write is requested, so authored_at is the moment of the call even if the
  // transaction has to wait.
  const int64_t now = UnixNow();
  // The closure holds its own copies of both strings and so does not depend on how long the
  // caller's views live.
  return s.WriteContext(ctx, [id = std::string(noteID), src = std::string(source), now](sql::Tx& tx) -> Status {
    return tx.Exec("INSERT INTO note_reuse(note_id,authored_at,source) VALUES(?,?,?) ON CONFLICT(note_id) DO NOTHING",
                   id, now, src);
  });
}

Status RecordWriteback(Store& s, std::string_view noteID, std::string_view source) {
  return RecordWritebackContext(s, Context::Background(), noteID, source);
}

Result<int64_t> BackfillWritebacksContext(Store& s, const Context& ctx) {
  int64_t added = 0;
  auto st = s.WriteContext(ctx, [&added](sql::Tx& tx) -> Status {
    QELT_TRY(tx.Exec(
        "INSERT INTO note_reuse(note_id,authored_at,source) SELECT id, mtime, source FROM notes WHERE source='agent' "
        "ON CONFLICT(note_id) DO NOTHING"));
    // Must directly follow the insert on the same connection, because SQLite reports the changes
    // of the latest statement. Rows skipped by DO NOTHING are not counted: 5 agent notes with 2
    // already tracked give 3.
    added = tx.Conn().Changes();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return added;
}

Result<int64_t> BackfillWritebacks(Store& s) { return BackfillWritebacksContext(s, Context::Background()); }

void RecordReuse(Store& s, std::string_view noteID, int64_t gapSec) {
  if (noteID.empty()) return;
  // The event carries the time of the use, not of the later flush, so a delay in the buffer does
  // not affect the gap test made in the UPDATE.
  ReuseEvent e{std::string(noteID), gapSec, UnixNow()};
  recordTelemetry(s, "", 0, &e);
}

std::vector<ReusedNote> TopReused(Store& s, int n) {
  if (n <= 0) n = 8;
  flushTelemetry(s);
  std::vector<ReusedNote> out;
  (void)s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT note_id, reuse_count FROM note_reuse WHERE reuse_count > 0 "
                                           "ORDER BY reuse_count DESC, note_id ASC LIMIT ?",
                                           n));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back({q.Text(0), q.Int64(1)});
    }
  });
  return out;
}

Status FlywheelStatsContext(Store& s, const Context& ctx, FlywheelStats& out) {
  // Cleared first so that an early error cannot leave measures from a previous report in a reused
  // struct.
  out = FlywheelStats{};
  FlushBeforeReport(s, ctx);
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    // count(first_reuse) skips NULLs and so counts the notes reused at least once. The sum over an
    // empty table is NULL, hence the COALESCE. An aggregate without GROUP BY yields one row even
    // then, so a missing row is treated as an error.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT count(*), count(first_reuse), COALESCE(sum(reuse_count),0) "
                                           "FROM note_reuse"));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return Fail(sql::ErrNoRows);
    out.Authored = q.Int64(0);
    out.Reused = q.Int64(1);
    out.TotalReuses = q.Int64(2);
    return Ok();
  }));
  if (out.Authored > 0) out.ReuseRatePct = static_cast<double>(out.Reused) / static_cast<double>(out.Authored) * 100;

  std::vector<int64_t> delays;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    // Negative delays are left out, so they cannot pull the median down.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT first_reuse - authored_at FROM note_reuse "
                                           "WHERE first_reuse IS NOT NULL AND first_reuse >= authored_at"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      delays.push_back(q.Int64(0));
    }
  }));
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    const size_t m = delays.size() / 2;
    // An even count averages the two middle values: 3600, 7200, 10800 and 18000 have m = 2 and
    // give (7200 + 10800) / 2 = 9000 seconds, reported as 2.5 hours. An odd count takes the middle
    // one. The sort above is required for both.
    const int64_t median = delays.size() % 2 == 1 ? delays[m] : (delays[m - 1] + delays[m]) / 2;
    out.MedianHoursToReuse = static_cast<double>(median) / 3600;
  }

  // A counter that cannot be read counts as 0; only the end of the context ends the report.
  int64_t counters[3] = {0, 0, 0};
  const std::string_view keys[3] = {"queries", "fetches", "writes"};
  // Each MetricContext call flushes again and reads separately, so the three counters are not one
  // snapshot.
  for (int i = 0; i < 3; ++i) {
    if (auto v = MetricContext(s, ctx, keys[i])) counters[i] = *v;
    QELT_TRY(CheckContext(ctx));
  }
  const int64_t reads = counters[0] + counters[1];
  // 3 writes against 40 queries and 20 fetches give 5. Without reads the rate stays 0, which
  // avoids a division by zero.
  if (reads > 0) out.WritesPer100Reads = static_cast<double>(counters[2]) / static_cast<double>(reads) * 100;
  return Ok();
}

Status GetFlywheelStats(Store& s, FlywheelStats& out) { return FlywheelStatsContext(s, Context::Background(), out); }

}  // namespace qelt::index
