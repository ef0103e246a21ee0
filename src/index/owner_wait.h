// Waiting for the owning writer: a process that does not own the index (and so cannot make its own
// change queryable) polls the index through its read-only store until the owner has picked the
// change up, or a time limit passes.
//
// Every wait polls every OwnerIndexPollInterval on the caller's thread. The caller's context wins
// over the limit: a cancelled caller gets its own cancellation, never ErrOwnerNotIndexing. A probe
// that fails for any other reason ends the wait with that failure at once. The waits only read and
// may run in any number, in any process, beside the owner's passes.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "index/store.h"

namespace qelt::index {

// "the change was saved but the owning writer did not apply it in time; it is NOT queryable yet"
extern const Error ErrOwnerNotIndexing;

inline constexpr std::chrono::seconds OwnerIndexBound{10};
inline constexpr std::chrono::milliseconds OwnerIndexPollInterval{50};

// The limit a wait uses when given 0 or less: OwnerIndexBound, unless a test shortened it.
std::chrono::nanoseconds defaultOwnerWaitLimit();
void setDefaultOwnerWaitLimit(std::chrono::nanoseconds d);  // 0 or less restores OwnerIndexBound

// The common wait: probe answers whether the condition holds (or fails) under a context that ends
// with the limit.
Status awaitOwner(const Context& ctx, std::chrono::nanoseconds limit,
                  const std::function<Result<bool>(const Context&)>& probe);

// Holds once the index has a note row with that id.
Status AwaitNoteIndexed(Store& s, const Context& ctx, std::string_view id, std::chrono::nanoseconds limit);
// Holds once the op file of that name (as EnqueueOp returned it) has left the queue; an empty name
// holds at once, without looking at the context.
Status AwaitOpApplied(Store& s, const Context& ctx, std::string_view name, std::chrono::nanoseconds limit);
// Holds once the drift between the vault at root and the index lists nothing.
Status AwaitOwnerCaughtUp(Store& s, const Context& ctx, std::string_view root, std::chrono::nanoseconds limit);

// Whether the op file is still queued: an ended context gives its error, an empty name false;
// otherwise a cancellable stat of the name in the queue folder (missing: false; other failures
// are returned).
Result<bool> OpQueuedContext(Store& s, const Context& ctx, std::string_view name);

}  // namespace qelt::index
