/*
 * Reads the store's waiting op files once into a vector, over which the two other functions make
 * plain passes, so one read can serve both the deletes and the counts.
 */
#include "web/queued_ops.h"

#include "base/path.h"
#include "index/store.h"
#include "vault/fs.h"

namespace qelt::web {

std::vector<index::Op> queuedOps(const Context& ctx, const index::Store& s) {
  std::vector<index::Op> out;
  const std::string dir = index::OpsDir(s.QeltDir());
  auto names = index::opFilesContext(ctx, dir);
  if (!names) return out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    // A cancelled request gets the ops decoded so far, so the caller must check the context before
    // trusting the result as complete.
    if (ctx.Done()) break;
    auto data = vault::ReadFileContext(ctx, path::Join({dir, name}));
    if (!data) continue;
    auto op = index::DecodeOp(*data);
    if (op) out.push_back(std::move(*op));
  }
  return out;
}

std::unordered_set<std::string> queuedPendingDeletes(const std::vector<index::Op>& ops) {
  std::unordered_set<std::string> ids;
  for (const auto& op : ops) {
    if (op.Kind == index::opKindDeletePending && !op.ID.empty()) ids.insert(op.ID);
  }
  return ids;
}

std::map<std::string, int64_t> queuedCounts(const std::vector<index::Op>& ops) {
  std::map<std::string, int64_t> sum;
  for (const auto& op : ops) {
    if (op.Kind != index::opKindTelemetry) continue;
    // A new key starts at 0: ops with 2 and 3 queries give 5.
    for (const auto& [key, n] : op.Counts) sum[key] += n;
  }
  return sum;
}

}  // namespace qelt::web
