// The agent server (MCP): one per `qelt mcp` process, over one vault.
//
// Index ownership. At start the server claims the vault's index as a preemptible owner when no live
// owner holds it, else it follows the live owner read-only (NewOwningServer). An owner reindexes the
// vault itself; a follower reloads what the owner wrote, and while no live owner exists it brings
// the index up to date through short-lived claims (recovery passes). An owner whose claim is taken
// over by a long-running owner (`qelt watch`) carries on as a follower; ownership is tested anew at
// every step and never regained for good.
//
// Snapshots. Tool handlers read an immutable pair of graph and retriever (snapshot) that a pass
// replaces whole (swap): the new retriever is built with no lock held and published by one
// reference swap, so handlers never wait for a reload and keep the pair they took to the end.
//
// Threads. The initial load runs on a task of its own; `tools/call` and `resources/read` wait for it
// (awaitReady). After a successful load a poller applies queued operation files every 250 ms. Any
// number of request threads may call dispatch at once. Locks, when nested, are taken in the order
// reindexMu_, electMu_ (released before anything further), reloadMu_, mu_. Close waits for the
// background tasks, closes the store and releases the claim; the server must outlive every request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "code/code_index.h"
#include "graph/graph.h"
#include "health/health.h"
#include "index/note_cache.h"
#include "index/owner_lock.h"
#include "index/reconcile.h"
#include "index/store.h"
#include "mcp/jsonrpc.h"

namespace qelt::retrieve {
class Retriever;
}

namespace qelt::mcp {

// The longest line of standard input served; a longer one is skipped with an error reply.
inline constexpr size_t maxStdioLineBytes = 4 * 1024 * 1024;

// Every wait for an owner (start-up election, write-back, catch-up) polls this often, this long.
inline constexpr std::chrono::milliseconds ownerPollInterval{50};
inline constexpr std::chrono::seconds ownerIndexTimeout{10};
// The operation-queue poller's period.
inline constexpr std::chrono::milliseconds ownerOpPollInterval{250};
// Remote reindex requests this soon after the last cached pass get the cached answer.
inline constexpr std::chrono::seconds reindexThrottle{5};

// What a method call runs with: the cancellation context, and whether the caller is the local
// operator (every request over standard input/output; never an HTTP request).
struct CallContext {
  Context ctx = Context::Background();
  bool localOperator = false;
};

// The outcome of a pass together with its error: some passes report both (a refresh after an owner
// that did not catch up in time).
struct PassOutcome {
  index::Reconciliation rec;
  Error err;
};

// The outcome of a code refresh: the counts of the reindex (an owner) or of the index as it stands
// (a follower), whether code indexing is configured, and a text for the caller to pass on.
struct CodeRefresh {
  index::CodeStats stats;
  bool enabled = false;
  std::string note;
};

// The note a follower's code refresh carries with its totals.
extern const char* const CodeRefreshFollowerNote;

// One consistent pair of graph and retriever.
struct Snapshot {
  std::shared_ptr<const graph::Graph> graph;
  std::shared_ptr<const retrieve::Retriever> retriever;
};

// A one-shot signal: raised once, awaited by any number of threads.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised (true) or ctx ends (false).
  bool Wait(const Context& ctx) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class Server {
 public:
  using LineWriter = std::function<void(const std::string&)>;

  // Elects owner or follower over the vault at vaultRoot and starts the initial load. role is what
  // the owner lock records ("qelt mcp" or "qelt mcp --watch"). diag receives the server's own lines
  // ("qelt mcp: ...") and defaults to standard error.
  static Result<std::unique_ptr<Server>> NewOwningServer(std::string vaultRoot, std::string role,
                                                         std::ostream* diag = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Whether this server may write the index now: its store may write and its claim, when it has
  // one, is still held.
  bool OwnsIndex() const;
  const std::string& VaultRoot() const { return vaultRoot_; }

  // Serves standard input/output: one line after another from in, each holding one or more JSON
  // values, one reply line per request to out. A line that is not JSON is answered with -32700, a
  // value that is not a request with -32600 (both with id null), and serving goes on. Ends with no
  // error at the end of input, with the error when a reply cannot be written.
  Status ServeStdio(std::istream& in, std::ostream& out);
  // The same over a descriptor (the process's standard input), and also ending, with no error, once
  // ctx ends; the method running then sees ctx end and its reply is still written.
  Status ServeStdioFD(const Context& ctx, int inFD, std::ostream& out);

  // Runs one method.
  Reply dispatch(const CallContext& cc, const Request& req);

  // Whether a follower's poller reloads the snapshot by itself once the owner has committed a
  // change to the notes (on by default); off, only passes and write-backs move it.
  void FollowOwnerCommits(bool on) { followCommits_ = on; }

  // Runs the vault watcher until ctx ends: after each pass an owner has reindexed what changed and
  // a follower has refreshed its snapshot (recovering the index when no owner is alive).
  Status Watch(const Context& ctx, std::chrono::nanoseconds debounce, std::chrono::nanoseconds reconcile,
               std::chrono::nanoseconds fullReconcile, LineWriter lines);

  // Waits for the load task, stops the poller, closes the store and releases the claim (a claim
  // taken over by another process is left alone). The store's close error, else the release error.
  Status Close();

  // ---- used by the tool handlers ----
  Snapshot snapshot() const;
  // No error once the initial load succeeded; the load error when it failed; "index still
  // loading: ..." when ctx ends first.
  Status awaitReady(const Context& ctx) const;
  index::Store& store() { return *store_; }
  std::string agentName() const;

  // ---- passes (also used by later tools) ----
  // A pass over the vault: an owner drains the queue and reconciles incrementally (comparing hashes
  // when authoritative; over the changed paths alone when the watcher lists them); a follower
  // recovers the index when no owner is alive and refreshes.
  Result<index::Reconciliation> reconcileOnce(bool authoritative, const std::vector<std::string>* changed = nullptr);
  // An owner: an authoritative pass. A follower: a recovery pass, then a refresh when it
  // reconciled, else a wait for the live owner to catch up.
  PassOutcome reindexPass(const Context& ctx);
  // reindexPass behind the throttle for remote callers: sets throttled when the answer is the
  // cached one of a pass that ended less than reindexThrottle ago.
  PassOutcome reconcileThrottled(const Context& ctx, bool remote, bool& throttled);
  // The code tables brought up to date, when code indexing is on (the [code] switch or
  // QELT_CODE_INDEX=1) or QELT_CODE_ROOTS names roots: an owner reindexes the roots incrementally and
  // relinks the notes; a follower writes nothing and reports the current totals with a note.
  // Neither switch, or no root: zero counts, not enabled. An unreadable configuration, a failed
  // reindex or count is the error.
  Result<CodeRefresh> refreshCode(const Context& ctx);
  // The note at notePath (under the vault root) made queryable through this server's snapshot.
  Status publishWriteBack(const Context& ctx, std::string_view noteID, std::string_view notePath);

 private:
  Server(std::string vaultRoot, std::string role, std::unique_ptr<index::Store> store,
         std::shared_ptr<index::OwnerLock> owner, std::ostream* diag);

  void diagLine(const std::string& line);
  Status serveLine(const CallContext& cc, std::string_view line, std::ostream& out);
  void start();
  void loadTask();
  Status load();
  Status reload();
  // Gives the pages that passes and replaced snapshots freed back to the system (rate-limited).
  void releaseFreedMemory();
  std::atomic<int64_t> lastTrimMs_{0};
  // Frees a replaced snapshot, then releaseFreedMemory, off the caller's thread (releaseThread_).
  void releaseLater(Snapshot replaced);
  std::mutex releaseMu_;
  std::thread releaseThread_;
  Result<index::Reconciliation> refresh();
  Result<index::Reconciliation> refreshLocked();
  index::Reconciliation installRefreshedGraph(std::shared_ptr<graph::Graph> g,
                                              std::optional<std::map<std::string, std::string>> hashes);
  std::optional<std::map<std::string, std::string>> noteHashesBeforeLoad();
  // ranker: g's own, when already built.
  void swap(std::shared_ptr<graph::Graph> g, std::shared_ptr<const graph::Ranker> ranker = nullptr);
  Result<bool> reconcileAfterOwnerExit();
  PassOutcome awaitOwnerCaughtUp(const Context& ctx);
  Status awaitOwnerIndexed(const Context& ctx, std::string_view noteID, std::string_view notePath);
  void pollOwnerOps();
  // A follower's view kept in step with the owner's commits: when the index's data changed since
  // the last look and its notes are no longer those of the snapshot, the stored graph is loaded.
  void followOwnerCommits();

  // Replies of the methods.
  Reply handleInitialize(std::string_view params);
  Reply handleToolsCall(const CallContext& cc, std::string_view params);
  Reply handleResourcesRead(const CallContext& cc, std::string_view params);
  Reply toolSearch(const CallContext& cc, std::string_view args);
  Reply toolSecretStatus(const CallContext& cc, std::string_view args);
  Reply toolSecretList(const CallContext& cc, std::string_view args);
  Reply toolSecretUse(const CallContext& cc, std::string_view args);
  Reply toolFetch(const CallContext& cc, std::string_view args);
  Reply toolGodNodes(const CallContext& cc, std::string_view args);
  std::string statsJSON(const Context& ctx);
  Reply toolNeighbors(const CallContext& cc, std::string_view args);
  Reply toolCommunity(const CallContext& cc, std::string_view args);
  Reply toolCodeSearch(const CallContext& cc, std::string_view args);
  Reply toolCodeNeighbors(const CallContext& cc, std::string_view args);
  Reply toolCodeContext(const CallContext& cc, std::string_view args);
  Reply toolChangedSince(const CallContext& cc, std::string_view args);
  Reply toolAppendNote(const CallContext& cc, std::string_view args);
  Reply toolWriteEntity(const CallContext& cc, std::string_view args);
  Reply toolSetupHooks(const CallContext& cc, std::string_view args);
  Reply toolReindex(const CallContext& cc, std::string_view args);
  Reply toolHealth(const CallContext& cc, std::string_view args);
  Reply toolWrite(const CallContext& cc, std::string_view args, std::string_view forcedType);

  const std::string vaultRoot_;
  const std::string qeltDir_;
  const std::string ownerRole_;
  std::unique_ptr<index::Store> store_;
  std::shared_ptr<index::OwnerLock> owner_;
  std::ostream* diag_;
  std::mutex diagMu_;

  mutable std::shared_mutex mu_;  // graph_, retriever_, agent_
  std::shared_ptr<const graph::Graph> graph_;
  std::shared_ptr<const retrieve::Retriever> retriever_;
  std::string agent_;

  std::mutex reloadMu_;
  std::mutex electMu_;
  index::NoteCache cache_;
  // The seeding of cache_ after the start-up pass, which the first answers need not wait for: every
  // later use of cache_ waits for it first, under reloadMu_. After cache_, so it ends before it.
  std::future<void> seeding_;
  std::optional<std::map<std::string, std::string>> viewHashes_;  // guarded by reloadMu_
  // Whether the vault watcher runs beside the server (mcp --watch): edits on disk then reach the
  // index through it, and a write-back need look at nothing but the note it wrote.
  std::atomic<bool> watching_{false};
  // The poller's own connection, whose data version tells when another process committed.
  std::atomic<bool> followCommits_{true};
  // Write-backs waiting for the owner to index their note: each loads the graph it needs itself.
  std::atomic<int> writeBackWaits_{0};
  std::optional<index::sql::DB> commitProbe_;
  std::optional<int64_t> seenDataVersion_;

  std::mutex reindexMu_;
  std::optional<Clock::time_point> lastReindexAt_;
  index::Reconciliation lastReindex_;
  Error lastReindexErr_;

  Signal ready_;
  Error readyErr_;  // written once before ready_ is raised
  Signal bg_;
  Signal opDone_;
  Context opCtx_ = Context::Background();
  CancelFunc opCancel_;
  std::thread loadThread_;
  std::thread pollThread_;
  std::thread warmThread_;  // builds the token encoder beside the initial load

  std::once_flag closeOnce_;
  Status closeErr_;
};

// The result envelope of a tool: {"content":[{"text":T,"type":"text"}]} with T the given text.
std::string textResult(std::string_view text);
// -32603 "internal error"; the cause is logged ("qelt mcp internal error", err) and never shown.
RPCError internalErr(const Error& err);
// The error of a failed retrieval: a deadline or a cancellation named as such with its reason
// data, anything else an internal error.
RPCError retrievalErr(const Error& err);
// -32602 with a message (and optional raw JSON data).
RPCError invalidParams(std::string message, std::string data = "");

}  // namespace qelt::mcp
