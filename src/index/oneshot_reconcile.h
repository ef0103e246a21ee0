// Bringing the index up to date once, for a command that is not a long-running owner (init, sync,
// join, ingest, conflicts resolve).
//
// The command claims the vault as a short-lived preemptible owner and runs one reconcile pass.
// When a live owner already holds the vault (or takes it over between the claim and the open, or
// during the pass) it writes nothing itself: it opens the index read-only and waits, up to the
// owner-wait limit, for that owner to catch up with the vault. The claim is held for one pass at
// most and never past the return. Runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "index/reconcile.h"
#include "index/store.h"

namespace qelt::index {

// The wait of a reconcile that found a live owner: context, read-only store, vault root, limit.
using ownerCatchUpWait =
    std::function<Status(const Context&, Store&, std::string_view, std::chrono::nanoseconds)>;
// The pass of a reconcile that owns the vault: owned store and vault root.
using oneShotIndexReconcile = std::function<Result<Reconciliation>(Store&, std::string_view)>;

// With Reconcile as the pass and AwaitOwnerCaughtUp as the wait. Fails with ErrOwnerNotIndexing
// when it had to wait and the owner did not catch up in time.
Status reconcileOneShotThroughOwner(const Context& ctx, std::string_view vaultDir, std::string_view role);
Status reconcileOneShotThroughOwnerWithWait(const Context& ctx, std::string_view vaultDir, std::string_view role,
                                            const ownerCatchUpWait& wait);
Status reconcileOneShotThroughOwnerWithHooks(const Context& ctx, std::string_view vaultDir, std::string_view role,
                                             const ownerCatchUpWait& wait, const oneShotIndexReconcile& reconcile);

}  // namespace qelt::index
