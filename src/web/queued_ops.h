// What the operation queue still holds for the owning writer, as the web app's reader mode needs
// it: a viewer that does not own the index hands its writes to the owner as op files, and until an
// owner applies them the index does not show them. The review queue and the dashboard read them
// here so that what the user did shows at once: a candidate already kept or discarded is not
// offered again, and the searches this viewer served are counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "index/ops.h"

namespace qelt::index {
class Store;
}

namespace qelt::web {

// The op files waiting in the store's queue, decoded, in queue order. A file that vanished (the
// owner took it) or does not decode is left out; a queue that cannot be listed reads as empty.
std::vector<index::Op> queuedOps(const Context& ctx, const index::Store& s);

// The pending-candidate ids of the queued delete_pending ops.
std::unordered_set<std::string> queuedPendingDeletes(const std::vector<index::Op>& ops);

// The counter increments of the queued telemetry ops, summed by key.
std::map<std::string, int64_t> queuedCounts(const std::vector<index::Op>& ops);

}  // namespace qelt::web
