// The web app's server: one Server per running `qelt ui`, the value every route handler works on.
//
// Two modes:
// - reader (NewServerContext): the index is opened read-only and the server follows whatever
//   process owns it; writes the review queue needs go to the owner as queued operations;
// - owner (NewOwningServerContext): the server holds the vault's owner lock for its lifetime, opens
//   the index writable, reindexes at start and drains the operation queue every 250 ms on a poller
//   thread of its own.
//
// The graph is an immutable snapshot, replaced whole under mu_ (publishGraph). The retriever is
// built lazily for the current graph (retrieverContext): one build at a time behind buildGate, and a
// build overtaken by a publish or an invalidation is neither cached nor returned.
//
// Lock order: a gate before mu_; mu_ is held only for short field updates. The Server is not
// copyable; Close (or destruction) stops the poller, closes the store and releases the lock. Every
// method may be called from any request thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/load_graph.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/store.h"
#include "retrieve/retriever.h"
#include "web/auth.h"
#include "web/export.h"
#include "web/http.h"

namespace qelt::web {

inline constexpr std::chrono::milliseconds ownerOpPollInterval{250};
inline constexpr int askMaxInFlight = 3;
inline constexpr std::chrono::seconds askMaxDuration{90};
inline constexpr size_t maxWebNoteBytes = 1 << 20;
// The largest request body the server accepts; a larger one is refused with 413 unread.
inline constexpr size_t webBodyLimit = 1 << 20;

using RetrieverPtr = std::shared_ptr<retrieve::Retriever>;
using BuildRetrieverFn = std::function<Result<RetrieverPtr>(const Context&, index::Store*, index::GraphPtr)>;
using ReindexStoreFn = std::function<Result<index::GraphPtr>(const Context&, index::Store&, const std::string&)>;

// Team-mode callbacks, supplied by a host program (see member.cpp).
using VerifyFn = std::function<bool(const std::string& clientToken, int64_t& id, std::string& text)>;
using ScopesForFn = std::function<std::optional<vault::ScopeSet>(int64_t id)>;
using PathsForFn = std::function<PathPredicate(int64_t id)>;
using RoleForFn = std::function<bool(int64_t id, std::string& role, int64_t& createdAt)>;

// A one-slot gate: Acquire waits for the slot or for ctx to end (its error).
class Gate {
 public:
  Status Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool free_ = true;
};

struct memberAuth;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole route tree: security headers, base path, guard and router (not the drain).
  Handler MakeHandler();
  // Stops the poller and waits for it, closes the store, releases the owner lock; the errors are
  // joined. Safe to repeat.
  Status Close();
  // Turns team mode on.
  void SetMemberAuth(VerifyFn verify, ScopesForFn scopesFor, PathsForFn pathsFor, RoleForFn roleFor);

  // ---- settings made before serving (ServeContext, tests) ----
  void setAuth(authConfig a) { auth_ = std::move(a); }
  void setBasePath(std::string p) { basePath_ = std::move(p); }
  void setBoundHost(std::string h) { boundHost_ = std::move(h); }
  void setBuildRetriever(BuildRetrieverFn f) { buildRetriever_ = std::move(f); }
  void setReindexStore(ReindexStoreFn f) { reindexStore_ = std::move(f); }
  void setOwnerWait(std::chrono::nanoseconds d) { ownerWait_ = d; }
  void setLoginClock(rateLimiter::Clock c);
  void setAskClock(rateLimiter::Clock c);
  // The most one answer may take (askMaxDuration unless a test shortens it).
  void setAskMaxDuration(std::chrono::nanoseconds d) { askMaxDuration_ = d; }

  // ---- what the route handlers use ----
  Result<RetrieverPtr> retrieverContext(const Context& ctx);
  void invalidateRetriever();
  Status refreshContext(const Context& ctx);
  Status reindexAndPublish(const Context& ctx, bool drainOps);
  Result<std::function<void()>> acquireGraphUpdate(const Context& ctx);
  void publishGraph(index::GraphPtr g);
  // Applies a write now when the store may write, else routes it to the owner as queued ops and
  // waits up to ownerWait for them. ownerDown: durable on disk, not yet in the index.
  // Without a live owner, the reader becomes one for the moment: see passAsBriefOwner. reconcile
  // asks that pass to bring the index up to date with the vault as well (a promote's new note).
  Result<bool> resolveIndexWrites(const Context& ctx, const std::function<Status()>& direct,
                                  const std::vector<index::Op>& ops, bool reconcile = false);
  // Reader mode: when no live owner holds the vault, claims it as a short-lived owner (as the
  // one-shot commands do), applies the queued operations, runs pass on the writable store and lets
  // the claim go, all under the graph-update gate. false: a live owner holds the vault and nothing
  // was done.
  Result<bool> passAsBriefOwner(const Context& ctx, const std::function<Status(index::Store&)>& pass);
  bool canReadPath(const Request& r, std::string_view path) const;
  std::optional<vault::ScopeSet> allowedScopes(const Request& r) const;
  PathPredicate allowedPath(const Request& r) const;
  std::string exposedVaultRoot() const;
  const Context& lifetimeContext() const { return lifetimeCtx_; }
  index::GraphPtr currentGraph() const;
  std::string baseHref() const { return basePath_.empty() ? "/" : basePath_ + "/"; }
  std::string cookiePath() const { return basePath_.empty() ? "/" : basePath_; }
  bool teamMode() const { return member_ != nullptr; }
  bool ownsIndex() const { return owner_ != nullptr; }
  index::Store& store() { return *store_; }
  const std::string& vaultRoot() const { return vaultRoot_; }
  // Whether a team-mode request is from a member of at least the admin rank; otherwise writes
  // 403 and returns false. Always true outside team mode.
  bool requireAdmin(Request& r, Response& w);

  // The handlers of this routes.
  void handleIndex(Request& r, Response& w);
  void handleAsset(Request& r, Response& w);
  void handleStatus(Request& r, Response& w);
  void handleGraph(Request& r, Response& w);
  void handleLogin(Request& r, Response& w);
  void handleLogout(Request& r, Response& w);
  void handleSearch(Request& r, Response& w);
  void handleNote(Request& r, Response& w);
  void handleDocsList(Request& r, Response& w);
  void handleDoc(Request& r, Response& w);
  void handleDashboard(Request& r, Response& w);
  void handleAsk(Request& r, Response& w);
  void handlePendingList(Request& r, Response& w);
  void handlePendingPromote(Request& r, Response& w);
  void handlePendingDiscard(Request& r, Response& w);
  void handleGetConfig(Request& r, Response& w);
  void handlePutConfig(Request& r, Response& w);
  void handleReindex(Request& r, Response& w);
  // The reindex reply: the index's counts, and the warning when it did not catch up.
  void writeReindexed(Response& w, const Context& ctx, bool stale);
  void handleMCPTools(Request& r, Response& w);
  void handleOpenAPI(Request& r, Response& w);

  // Tests: runs between the note reader's first look at a file and its open.
  void setNoteReadHook(std::function<void(const std::string& absPath)> h) { noteReadHook_ = std::move(h); }

  std::string loginKey(const Request& r) const;
  // The ask limiter's key: "member:<id>" for a team member, else "peer:" and the peer key.
  std::string askKey(const Request& r) const;

 private:
  friend Result<std::unique_ptr<Server>> newServerContext(const Context& ctx, std::string vaultRoot,
                                                          std::unique_ptr<index::Store> store, index::GraphPtr g);
  friend Result<std::unique_ptr<Server>> newOwningServerContext(const Context& ctx, std::string vaultRoot,
                                                                ReindexStoreFn reindex);
  Server() = default;
  void pollOwnerOps(Context ctx);
  void wakePoller();
  Handler guardFor(Handler next);

  std::string vaultRoot_;
  std::unique_ptr<index::Store> store_;
  std::shared_ptr<index::OwnerLock> owner_;
  CancelFunc ownerOpCancel_;
  std::thread poller_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
  Context lifetimeCtx_ = Context::Background();
  authConfig auth_;
  std::string basePath_;
  std::string boundHost_ = "127.0.0.1";
  std::shared_ptr<memberAuth> member_;
  std::function<std::optional<vault::ScopeSet>(const Request&)> scopeResolver_;
  std::function<PathPredicate(const Request&)> pathResolver_;

  mutable std::shared_mutex mu_;
  index::GraphPtr graph_;
  uint64_t retrieverGeneration_ = 0;
  std::atomic<std::shared_ptr<retrieve::Retriever>> cachedRetriever_;
  Gate buildGate_;
  BuildRetrieverFn buildRetriever_;
  Gate graphUpdateGate_;
  ReindexStoreFn reindexStore_;
  Gate configGate_;
  std::chrono::nanoseconds ownerWait_ = std::chrono::seconds(10);
  std::unique_ptr<rateLimiter> logins_;
  std::unique_ptr<rateLimiter> asks_;
  // Asks running now; at most askMaxInFlight (a counting semaphore that never waits).
  std::atomic<int> asksInFlight_{0};
  std::chrono::nanoseconds askMaxDuration_ = askMaxDuration;
  std::function<void(const std::string&)> noteReadHook_;

  std::once_flag closeOnce_;
  Status closeErr_;

  // The review queue's promotes: at most one at a time per candidate, and each candidate this
  // server turned into a note, so that a second Keep answers with that note instead of writing
  // another while the index still lists the candidate.
  struct promotedNote {
    std::string id;    // the new note's id
    std::string path;  // its vault-relative path
  };
  friend struct promoteSlot;
  std::mutex promoteMu_;
  std::condition_variable promoteCv_;
  std::set<std::string> promoting_;
  std::map<std::string, promotedNote> promoted_;
};

// Reader mode. A vault that was never indexed fails with index::ErrNoIndexYet.
Result<std::unique_ptr<Server>> NewServerContext(const Context& ctx, const std::string& vaultRoot);
// Owner mode, reindexing with index::ReindexContext.
Result<std::unique_ptr<Server>> NewOwningServerContext(const Context& ctx, const std::string& vaultRoot);
Result<std::unique_ptr<Server>> newServerContext(const Context& ctx, std::string vaultRoot,
                                                 std::unique_ptr<index::Store> store, index::GraphPtr g);
Result<std::unique_ptr<Server>> newOwningServerContext(const Context& ctx, std::string vaultRoot,
                                                       ReindexStoreFn reindex);

// A failed start's error: quiet (the clean-up error or the context's) when the start was
// interrupted, else the two joined.
Error startupFailure(const Context& ctx, const Error& startupErr, const Error& cleanupErr);
// none while ctx is live, then its cause (or its error).
Error webContextErr(const Context& ctx);

// What a write route adds when its change is on disk but the owning writer has not applied it.
inline constexpr std::string_view ownerDownWarning =
    "This took effect on disk but the index has NOT caught up: the single owning writer did not apply it inside the "
    "wait, and this viewer only reads what that writer persists. The usual cause is that `qelt watch` / `qelt sync "
    "--watch` is not running, so check that first; the change is picked up as soon as one runs.";

// The text with every em dash and en dash replaced by "-".
std::string noDash(std::string_view s);

// "" or "/a/b": trimmed of blanks, then of slashes at both ends.
std::string normalizeBasePath(std::string_view p);

// The four security headers that every reply carries.
const std::vector<std::pair<std::string, std::string>>& securityHeaderFields();

// The JSON response: application/json, no-store, the body and a line break.
void writeJSON(Response& w, std::string body);

// Team-mode callbacks for ServeContext; all empty outside team mode.
struct TeamCallbacks {
  VerifyFn verify;
  ScopesForFn scopesFor;
  PathsForFn pathsFor;
  RoleForFn roleFor;
};

// Where ServeContext prints its start-up lines, and a hook tests use to learn the bound address.
struct ServeOptions {
  std::ostream* out = nullptr;                           // standard output when null
  std::function<void(const std::string& addr)> onServing;  // after "serving at"
  std::function<void(Server&)> onServer;                  // once the server is built (tests)
};

// Runs the web app until ctx ends or serving fails.
Status ServeContext(const Context& ctx, const std::string& vaultRoot, const std::string& addr,
                    const std::string& token, const std::string& basePath, bool ownIndex,
                    const TeamCallbacks& team = {}, const ServeOptions& opts = {});

}  // namespace qelt::web
