// The watcher hook of `mcp --watch`: every watcher pass is a pass of the server, so an owner
// reindexes what changed and a follower refreshes its snapshot (recovering the index while no owner
// is alive).
//
// A pass waits for the initial load first. An owner's incremental pass builds its graph from the
// note cache that the load's full reindex seeds; run before it (the watcher's startup pass races
// the load task), it would write a graph of the changed notes alone.
#include "mcp/server.h"
#include "watch/watcher.h"

namespace qelt::mcp {

Status Server::Watch(const Context& ctx, std::chrono::nanoseconds debounce, std::chrono::nanoseconds reconcile,
                     std::chrono::nanoseconds fullReconcile, LineWriter lines) {
  watch::Options opts;
  opts.Root = vaultRoot_;
  opts.Debounce = debounce;
  opts.Reconcile = reconcile;
  opts.FullReconcile = fullReconcile;
  watching_ = true;
  opts.OnReindex = [this, ctx](const watch::Pass& pass) -> Result<watch::PassResult> {
    QELT_TRY(awaitReady(ctx));
    // The files the watcher saw change are read whatever their stamps say.
    QELT_ASSIGN_OR_RETURN(index::Reconciliation rec,
                          reconcileOnce(pass.Authoritative, pass.Changed ? &*pass.Changed : nullptr));
    return watch::PassResult{rec.Added, rec.Changed, rec.Removed, rec.Reindexed, rec.Dur};
  };
  if (lines) opts.Logf = [lines](std::string_view line) { lines(std::string(line)); };
  Status st = watch::Run(ctx, std::move(opts));
  watching_ = false;
  return st;
}

}  // namespace qelt::mcp
