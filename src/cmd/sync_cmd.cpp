// qelt join and qelt sync: the command-line face of team sync.
//
//   join <hub-url> <invite> [vault]  redeem an invite, store the credentials, clone with a round;
//   sync [vault]                     one round, then the index brought up to date via its owner;
//   sync --watch                     the vault's index owner that pushes local edits after the
//                                    debounce and pulls on hub nudges and periodic ticks.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "cmd/commands.h"
#include "cmd/signals.h"
#include "index/live_indexer.h"
#include "index/oneshot.h"
#include "index/oneshot_reconcile.h"
#include "index/owner_lock.h"
#include "index/store.h"
#include "netaddr/netaddr.h"
#include "qeltclient/events.h"
#include "qeltclient/sync.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"
#include "watch/watcher.h"

namespace qelt::cmd {

constexpr std::chrono::nanoseconds defaultLocalReconcile = std::chrono::seconds(8);
constexpr std::chrono::nanoseconds defaultHubSync = std::chrono::seconds(60);

// Whether a pass runs a hub round: every pass but a periodic tick, and a tick once the hub
// interval has passed since the last round started (every tick when the interval is 0 or less).
bool hubDue(std::string_view reason, std::chrono::system_clock::time_point last, std::chrono::nanoseconds interval,
            std::chrono::system_clock::time_point now) {
  if (reason != "tick") return true;
  if (last == std::chrono::system_clock::time_point{}) return true;
  return now - last >= interval;
}

namespace {

std::string absPath(const std::string& p) {
  auto a = path::Abs(p);
  return a ? *a : p;
}

// "http://host[:port]/..." with a host beyond this machine: the invite and the token would
// travel in the clear.
bool plainHTTPBeyondLoopback(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return !netaddr::IsLoopback(rest);
}

namespace fs = std::filesystem;

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// What sync and join make in .qelt before a hub has ever answered: the locks and an index of the
// folder. Anything else there (the credentials of a redeemed invite, sync state, configuration, a
// live owner's lock) means the folder is in use.
bool madeBeforeAnyHub(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  std::error_code ec;
  if (name == "ops") return e.is_directory(ec) && fs::is_empty(e.path(), ec);
  if (!e.is_regular_file(ec)) return false;
  return name == "sync.lock" || name == "owner.lock.guard" || name == "qelt.db" || name == "qelt.db-wal" ||
         name == "qelt.db-shm" || name == "qelt.db-journal";
}

// A failed sync or join leaves no working folder it made: the folder would otherwise pass for a
// vault (watch and mcp would serve it). Removed only when it holds nothing but what the command
// made; a vault folder that join made is removed too when that leaves it empty.
void removeWhatAFailedRunMade(const std::string& vault, bool hadVault, bool hadQelt) {
  const std::string qelt = path::Join({vault, ".qelt"});
  std::error_code ec;
  if (!hadQelt && fs::is_directory(qelt, ec)) {
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(qelt, ec)) {
      if (!madeBeforeAnyHub(e)) return;
      made.push_back(e.path());
    }
    if (ec) return;
    for (const auto& p : made) fs::remove(p, ec);
    fs::remove(qelt, ec);  // only when empty
  }
  if (!hadVault) fs::remove(vault, ec);  // only when empty
}

// Runs a sync or join and undoes what a failure left of it.
Status cleanOnFailure(const std::string& vault, const std::function<Status()>& run) {
  const bool hadVault = exists(vault);
  const bool hadQelt = exists(path::Join({vault, ".qelt"}));
  Status st = run();
  if (!st) removeWhatAFailedRunMade(vault, hadVault, hadQelt);
  return st;
}

}  // namespace

Status finishJoin(const Context& ctx, const std::string& vaultDir,
                  const std::function<Status(const Context&, std::string_view, std::string_view)>& reconcile,
                  const qeltclient::Summary& summary, std::ostream& out) {
  out << fmt::format("joined and cloned {}", absPath(vaultDir)) << '\n';
  for (const auto& line : summary.Lines()) out << line << '\n';
  if (auto st = reconcile(ctx, vaultDir, "qelt join"); !st) {
    out << fmt::format("index stale: the invite was redeemed and the join/sync file writes are complete, but the "
                       "owning writer did not make them queryable: {}",
                       fmtx::ErrorText(st.error()))
        << std::endl;
    return st;
  }
  const std::string q = shellpath::Quote(vaultDir);
  out << "next:\n";
  out << "  qelt sync " << q << "                       # push your edits, pull teammates'\n";
  out << fmt::format("  qelt mcp --vault {} --watch       # point your agent at the vault", q) << std::endl;
  return Ok();
}

Status runJoin(Command& cmd, const Args& args) {
  const std::string hubURL = args[0];
  const std::string invite = args[1];
  const std::string vault = args.size() > 2 ? args[2] : ".";
  if (plainHTTPBeyondLoopback(hubURL)) {
    cmd.ErrOrStderr() << "warning: " << hubURL
                      << " is plain http:// to another machine: the invite and the client token travel "
                         "unencrypted; use an https:// hub URL"
                      << std::endl;
  }
  return cleanOnFailure(vault, [&]() -> Status {
    QELT_ASSIGN_OR_RETURN(qeltclient::Summary summary, qeltclient::JoinVault(hubURL, invite, vault));
    return finishJoin(cmd.Context(), vault,
                      [](const Context& ctx, std::string_view v, std::string_view role) {
                        return index::reconcileOneShotThroughOwner(ctx, v, role);
                      },
                      summary, cmd.OutOrStdout());
  });
}

namespace {

constexpr const char* kSyncLong =
    "One pull-based reconcile round: pushes your changed notes, applies the hub's merged result and any "
    "teammates' changes, and reindexes. Additive edits to a shared page auto-merge; a true overwrite keeps the "
    "hub version and saves yours to a *.sync-conflict sibling. Add --watch to stay running: local edits push and "
    "the hub's changes pull in real time (SSE), with a periodic reconcile as the safety net.";

Status runSyncOnce(Command& cmd, const std::string& vault) {
  auto& out = cmd.OutOrStdout();
  QELT_TRY(vault::RequireRoot(vault));
  auto round = qeltclient::SyncVault(vault);
  Status indexed = index::reconcileOneShotThroughOwner(cmd.Context(), vault, "qelt sync");
  if (round) {
    for (const auto& line : round->Lines()) out << line << '\n';
    out.flush();
  }
  if (!indexed) {
    out << fmt::format("index stale: the sync round and its file writes are complete, but the owning writer did "
                       "not make them queryable: {}",
                       fmtx::ErrorText(indexed.error()))
        << std::endl;
  }
  if (!round && !indexed) return Fail(Error::Join({round.error(), indexed.error()}));
  if (!round) return Fail(round.error());
  return indexed;
}

struct WatchFlags {
  std::chrono::nanoseconds debounce, reconcile, fullReconcile, hubInterval;
};

Status runSyncWatch(Command& cmd, const std::string& vault, const WatchFlags& f) {
  auto& out = cmd.OutOrStdout();
  QELT_TRY(vault::RequireRoot(vault));
  QELT_ASSIGN_OR_RETURN(std::shared_ptr<index::OwnerLock> lock,
                        index::claimIndexOwnership(vault, "qelt sync --watch"));
  auto opened = index::OpenOwned(vault, lock);
  if (!opened) {
    (void)lock->Release();
    return Fail(opened.error());
  }
  std::unique_ptr<index::Store> store = std::move(*opened);
  index::LiveIndexer live(*store, vault);
  std::chrono::system_clock::time_point lastHub{};

  auto [ctx, cancel] = WithCancel(cmd.Context());
  auto signals = SignalStop::Start(cancel);
  if (!signals) {
    (void)store->Close();
    (void)lock->Release();
    return Fail(signals.error());
  }

  // Each call prints one whole line; both threads print through it.
  auto outMu = std::make_shared<std::mutex>();
  auto logf = [&out, outMu](std::string_view line) {
    std::lock_guard<std::mutex> lk(*outMu);
    out << fmtx::FormatTime(std::chrono::system_clock::now(), "15:04:05") << "  " << line << std::endl;
  };

  out << fmt::format("syncing {} continuously: local edits push, hub changes pull. Ctrl-C to stop.", absPath(vault))
      << std::endl;
  qeltclient::SetLogf(logf);

  auto nudge = std::make_shared<watch::Trigger>();
  // The event task ends with the context; nothing waits for it beyond the join below, which the
  // cancelled context makes prompt.
  std::thread events([ctx = ctx, vault, nudge, logf] {
    if (auto st = qeltclient::StreamEvents(ctx, vault, nudge); !st) {
      logf(fmt::format("event stream unavailable, falling back to periodic sync: {}", fmtx::ErrorText(st.error())));
    }
  });

  // The round's failure is the hub's (or the network's): it is named as such here, apart from the
  // index's, which the watcher reports as a failed reindex.
  auto syncOnce = [&](const watch::Pass& p) -> std::pair<qeltclient::Summary, Error> {
    qeltclient::Summary sum;
    Error roundErr;
    const auto now = std::chrono::system_clock::now();
    if (hubDue(p.Reason, lastHub, f.hubInterval, now)) {
      lastHub = now;
      auto r = qeltclient::SyncVaultContext(ctx, vault);
      if (r) {
        sum = std::move(*r);
      } else {
        roundErr = r.error();
      }
    }
    return {sum, roundErr};
  };

  Status result = watch::Run(ctx, watch::Options{
                                      .Root = vault,
                                      .Debounce = f.debounce,
                                      .Reconcile = f.reconcile,
                                      .FullReconcile = f.fullReconcile,
                                      .OnReindex = [&](const watch::Pass& p) -> Result<watch::PassResult> {
                                        auto [sum, roundErr] = syncOnce(p);
                                        // Stopping: the round was cut short on purpose, and the
                                        // next owner reconciles the index anyway.
                                        if (ctx.Done()) return watch::PassResult{.Failed = true};
                                        if (roundErr) {
                                          logf(fmt::format("hub sync failed ({}): {}", p.Reason,
                                                           fmtx::ErrorText(roundErr)));
                                        }
                                        auto rec = live.Reconcile(p.Authoritative);
                                        if (!rec) return Fail(rec.error());
                                        if (roundErr) return watch::PassResult{.Failed = true};
                                        if (sum.Moved()) {
                                          for (const auto& line : sum.Lines()) logf(line);
                                        }
                                        return watch::PassResult{};
                                      },
                                      .Logf = logf,
                                      .Trigger = nudge,
                                  });
  out << "stopped." << std::endl;
  cancel();
  signals->reset();
  if (events.joinable()) events.join();
  qeltclient::SetLogf(nullptr);
  (void)store->Close();
  (void)lock->Release();
  return result;
}

}  // namespace

std::unique_ptr<Command> syncCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "sync [vault]",
      .short_help = "Reconcile the vault with the hub (push local edits, pull teammates', no git)",
      .long_help = kSyncLong,
      .args = MaximumNArgs(1),
  });
  auto* watchFlag = c->Flags().Bool(
      "watch", false,
      "stay running: push local edits and pull hub changes in real time (SSE) plus a periodic safety reconcile");
  auto* debounce = c->Flags().Duration("debounce", std::chrono::milliseconds(500),
                                       "quiet window to coalesce a burst of local saves before syncing");
  auto* reconcile = c->Flags().Duration(
      "reconcile", defaultLocalReconcile,
      "periodic LOCAL reconcile interval (0 to disable); keep it under the write-back bound so a note that missed "
      "its file event is still indexed in time");
  auto* full = c->Flags().Duration(
      "full-reconcile", std::chrono::minutes(5),
      "how often the safety net escalates to the authoritative content-hash pass over every note");
  auto* hub = c->Flags().Duration("hub-interval", defaultHubSync,
                                  "how often the periodic tick also syncs with the hub (local edits and SSE nudges "
                                  "always sync immediately)");
  c->run = [=](Command& cmd, const Args& args) -> Status {
    const std::string vault = vaultArg(args);
    // A vault that is not there is refused before anything is made, and nothing is undone for it.
    QELT_TRY(vault::RequireRoot(vault));
    return cleanOnFailure(vault, [&]() -> Status {
      if (*watchFlag) return runSyncWatch(cmd, vault, WatchFlags{*debounce, *reconcile, *full, *hub});
      return runSyncOnce(cmd, vault);
    });
  };
  return c;
}

}  // namespace qelt::cmd
