// qelt watch: a standalone owning writer that keeps the vault's index fresh while notes are edited.
// It claims the vault for its lifetime (taking it over from a preemptible owner such as an MCP
// server), reindexes fully at start, then after every burst of changes and on a periodic tick,
// until SIGINT, SIGTERM or SIGHUP.
#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "index/live_indexer.h"
#include "index/oneshot.h"
#include "index/store.h"
#include "vault/walk.h"
#include "watch/watcher.h"

namespace qelt::cmd {

namespace {

// Turns the watch flags into one run of the watcher over a vault whose index this process owns.
// Setup has a fixed order: check the vault, claim ownership, open the store under that lock, then
// start signal handling. The watcher decides when a pass is due and calls back; the callback
// reconciles the store and returns the counts. Once the watcher returns, with or without an error,
// these pieces are shut down in reverse order.
constexpr const char* kWatchLong =
    "A long-running reindexer: an edited note is searchable at once, with no commit and no manual `qelt "
    "index`. It reconciles the index at start, after every change once the debounce window is quiet, and on a "
    "periodic safety tick, and keeps .qelt/qelt.db fresh for `qelt search` and every other reader. In a live "
    "MCP session use `qelt mcp --watch` instead, so the server reloads its own in-memory index.";

Status runWatch(Command& cmd, const Args& args, std::chrono::nanoseconds debounce, std::chrono::nanoseconds reconcile,
                std::chrono::nanoseconds fullReconcile) {
  const std::string vault = vaultArg(args);
  auto& out = cmd.OutOrStdout();
  QELT_TRY(vault::RequireRoot(vault));
  QELT_TRY(requireNotesOrIndex(cmd.Context(), vault));
  QELT_ASSIGN_OR_RETURN(std::shared_ptr<index::OwnerLock> lock, index::claimIndexOwnership(vault, "qelt watch"));
  // The result is tested by hand because the lock is already held: the early-return macro would
  // leave without the explicit release.
  auto opened = index::OpenOwned(vault, lock);
  if (!opened) {
    (void)lock->Release();
    return Fail(opened.error());
  }
  std::unique_ptr<index::Store> store = std::move(*opened);

  auto [ctx, cancel] = WithCancel(cmd.Context());
  // By now both the store and the lock are held, so a failure here closes the store first and
  // releases the lock after it.
  auto signals = SignalStop::Start(cancel);
  if (!signals) {
    (void)store->Close();
    (void)lock->Release();
    return Fail(signals.error());
  }

  // The absolute path only serves the message; if it cannot be worked out, the vault is shown as
  // given.
  std::string abs = vault;
  if (auto a = path::Abs(vault)) abs = *a;
  // Counted before the first pass, so it tells what the index held when opened. A failed count
  // shows as 0 and does not stop the watch.
  const int64_t notes = store->Count("notes").value_or(0);
  out << fmt::format("watching {} ({} notes indexed); edits reindex live. Ctrl-C to stop.", abs, notes) << std::endl;

  index::LiveIndexer live(*store, vault);
  // Kept in a local and not returned at once, so that an error from the watcher still goes through
  // the shutdown below.
  Status result = watch::Run(
      ctx, watch::Options{
               .Root = vault,
               .Debounce = debounce,
               .Reconcile = reconcile,
               .FullReconcile = fullReconcile,
               .OnReindex = [&](const watch::Pass& p) -> Result<watch::PassResult> {
                 // A pass with Changed unset hands over a null pointer, while one that is set but
                 // empty still hands over a pointer.
                 QELT_ASSIGN_OR_RETURN(index::Reconciliation r,
                                       live.Reconcile(p.Authoritative, p.Changed ? &*p.Changed : nullptr));
                 return watch::PassResult{.Added = r.Added,
                                          .Changed = r.Changed,
                                          .Removed = r.Removed,
                                          .Reindexed = r.Reindexed,
                                          .Dur = r.Dur};
               },
               .Logf =
                   [&](std::string_view line) {
                     out << fmtx::FormatTime(std::chrono::system_clock::now(), "15:04:05") << "  " << line
                         << std::endl;
                   },
           });
  out << "stopped." << std::endl;
  // The lock goes last, so the store is already closed here when another process can claim the
  // vault.
  signals->reset();
  (void)store->Close();
  (void)lock->Release();
  return result;
}

}  // namespace

std::unique_ptr<Command> watchCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "watch [vault]",
      .short_help = "Watch the vault and live-reindex on every change (local-first immediacy)",
      .long_help = kWatchLong,
      .args = MaximumNArgs(1),
  });
  auto* debounce = c->Flags().Duration("debounce", std::chrono::milliseconds(300),
                                       "quiet window to coalesce a burst of saves");
  auto* reconcile = c->Flags().Duration("reconcile", std::chrono::seconds(8),
                                        "periodic reconcile safety net (0 to disable); keep it under the write-back "
                                        "bound so a note that missed its file event is still indexed in time");
  // With the defaults, 300 s against ticks of 8 s, about one tick in 38 escalates.
  auto* full = c->Flags().Duration(
      "full-reconcile", std::chrono::minutes(5),
      "how often the safety net escalates to the authoritative content-hash pass over every note");
  // The pointers are captured by value because these locals end with watchCmd; the durations are
  // read only when the command runs.
  c->run = [debounce, reconcile, full](Command& cmd, const Args& args) {
    return runWatch(cmd, args, *debounce, *reconcile, *full);
  };
  return c;
}

}  // namespace qelt::cmd
