/*
 * Polls the index store until a change made for another process to pick up is seen to have landed.
 * The three Await functions differ only in the probe they hand to awaitOwner, which handles the
 * deadline, the sleeps and the choice of error. A probe must turn the expected "not there yet"
 * into a plain false, because awaitOwner gives up on its first error.
 */
#include "index/owner_wait.h"

#include <atomic>

#include "base/defer.h"
#include "base/fileutil.h"
#include "base/path.h"
#include "index/drift.h"
#include "index/ops.h"
#include "index/pipeline.h"
#include "vault/fs.h"

namespace qelt::index {

const Error ErrOwnerNotIndexing =
    Error::New("the change was saved but the owning writer did not apply it in time; it is NOT queryable yet");

namespace {
// Zero means no override. It is atomic because waits on other threads may read it while it is
// being set.
std::atomic<int64_t> waitLimitNS{0};
}  // namespace

std::chrono::nanoseconds defaultOwnerWaitLimit() {
  const int64_t ns = waitLimitNS.load();
  if (ns > 0) return std::chrono::nanoseconds(ns);
  return OwnerIndexBound;
}

void setDefaultOwnerWaitLimit(std::chrono::nanoseconds d) { waitLimitNS.store(d.count() > 0 ? d.count() : 0); }

Status awaitOwner(const Context& ctx, std::chrono::nanoseconds limit,
                  const std::function<Result<bool>(const Context&)>& probe) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (limit <= std::chrono::nanoseconds::zero()) limit = defaultOwnerWaitLimit();
  auto [probeCtx, cancel] = WithTimeout(ctx, limit);
  Defer release{[&] { cancel(); }};
  // The caller's context is tested first: its end can end probeCtx too, and the other order would
  // report a cancellation as ErrOwnerNotIndexing.
  const auto check = [&]() -> Status {
    if (ctx.Done()) return Fail(ctx.Err());
    if (probeCtx.Done()) return Fail(ErrOwnerNotIndexing);
    return Ok();
  };
  for (;;) {
    QELT_TRY(check());
    auto holds = probe(probeCtx);
    // Before the probe's own answer: a probe cut short by the limit still means "not in time".
    QELT_TRY(check());
    if (!holds) return Fail(holds.error());
    if (*holds) return Ok();
    // A true result means the context ended during the sleep, and check() picks the matching
    // error. With the 10 s default and 50 ms sleeps, a wait makes about 200 probes at most.
    if (probeCtx.SleepFor(OwnerIndexPollInterval)) return check();
  }
}

Status AwaitNoteIndexed(Store& s, const Context& ctx, std::string_view id, std::chrono::nanoseconds limit) {
  const std::string want(id);
  return awaitOwner(ctx, limit, [&](const Context& pc) -> Result<bool> {
    auto p = NotePathContext(s, pc, want);
    if (p) return true;
    if (errors::Is(p.error(), sql::ErrNoRows)) return false;
    return Fail(p.error());
  });
}

Status AwaitOpApplied(Store& s, const Context& ctx, std::string_view name, std::chrono::nanoseconds limit) {
  if (name.empty()) return Ok();
  const std::string n(name);
  return awaitOwner(ctx, limit, [&](const Context& pc) -> Result<bool> {
    QELT_ASSIGN_OR_RETURN(bool queued, OpQueuedContext(s, pc, n));
    // Absence is the whole test, so a name that was never queued also counts as applied.
    return !queued;
  });
}

Status AwaitOwnerCaughtUp(Store& s, const Context& ctx, std::string_view root, std::chrono::nanoseconds limit) {
  const std::string r(root);
  return awaitOwner(ctx, limit, [&](const Context& pc) -> Result<bool> {
    QELT_ASSIGN_OR_RETURN(Drift d, PendingDriftContext(s, pc, r));
    return !d.Any();
  });
}

Result<bool> OpQueuedContext(Store& s, const Context& ctx, std::string_view name) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (name.empty()) return false;
  auto st = vault::StatContext(ctx, path::Join({OpsDir(s.QeltDir()), name}));
  if (st) return true;
  if (errors::Is(st.error(), fileutil::ErrNotExist)) return false;
  return Fail(st.error());
}

}  // namespace qelt::index
