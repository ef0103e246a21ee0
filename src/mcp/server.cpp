#include "mcp/server.h"

#include <malloc.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "index/drain.h"
#include "index/drift.h"
#include "index/load_graph.h"
#include "index/ops.h"
#include "index/owner_wait.h"
#include "index/pipeline.h"
#include "index/reconcile_written.h"
#include "index/retrieval_hash.h"
#include "index/usage.h"
#include "retrieve/retriever.h"
#include "tokenize/encoder.h"
#include "vault/parse_md.h"

namespace qelt::mcp {

// ---- Signal ----

void Signal::Raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool Signal::Wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  return ctx.WaitUntil(lk, cv_, Clock::time_point::max(), [&] { return raised_; });
}

void Signal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_; });
}

// ---- election and construction ----

Result<std::unique_ptr<Server>> Server::NewOwningServer(std::string vaultRoot, std::string role,
                                                        std::ostream* diag) {
  const std::string qeltDir = path::Join({vaultRoot, ".qelt"});
  const auto deadline = Clock::now() + ownerIndexTimeout;
  for (;;) {
    auto claim = index::AcquireOwnerLock(qeltDir, role, /*preemptible=*/true);
    if (!claim) {
      if (!errors::Is(claim.error(), index::ErrOwnerHeld)) return Fail(claim.error());
      // A live owner holds the vault: follow it read-only.
      auto ro = index::OpenReadOnly(vaultRoot);
      const bool alive = index::OwnerStatus(qeltDir).second;
      if (!ro && !alive && Clock::now() < deadline) continue;  // the holder died: claim again at once
      if (ro && alive) {
        return std::unique_ptr<Server>(new Server(std::move(vaultRoot), std::move(role), std::move(*ro), nullptr, diag));
      }
      Error openErr;
      if (ro) {
        (void)(*ro)->Close();  // the holder died after the open
      } else {
        openErr = ro.error();  // no index yet, or another layout: the owner may still be creating it
      }
      if (Clock::now() >= deadline) return Fail(openErr ? openErr : index::ErrOwnerNotIndexing);
      std::this_thread::sleep_for(ownerPollInterval);
      continue;
    }
    std::shared_ptr<index::OwnerLock> lock = *claim;
    auto owned = index::OpenOwned(vaultRoot, lock);
    if (owned) {
      return std::unique_ptr<Server>(
          new Server(std::move(vaultRoot), std::move(role), std::move(*owned), std::move(lock), diag));
    }
    const bool held = lock->Held();
    (void)lock->Release();
    // A preempter took the claim between the claim and the open: follow it instead.
    if (!held && errors::Is(owned.error(), index::ErrReadOnly) && Clock::now() < deadline) continue;
    return Fail(owned.error());
  }
}

Server::Server(std::string vaultRoot, std::string role, std::unique_ptr<index::Store> store,
               std::shared_ptr<index::OwnerLock> owner, std::ostream* diag)
    : vaultRoot_(std::move(vaultRoot)),
      qeltDir_(path::Join({vaultRoot_, ".qelt"})),
      ownerRole_(std::move(role)),
      store_(std::move(store)),
      owner_(std::move(owner)),
      diag_(diag != nullptr ? diag : &std::cerr) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  opCtx_ = ctx;
  opCancel_ = cancel;
  start();
}

Server::~Server() { (void)Close(); }

void Server::start() {
  // Every search packs its cards to a token budget, and the first count builds the encoder's rank
  // table: about two thirds of the first search's time. It is built here, beside the initial
  // load, which every call waits for anyway.
  warmThread_ = std::thread([] { (void)tokenize::Encoder::Shared(); });
  loadThread_ = std::thread([this] { loadTask(); });
}

void Server::diagLine(const std::string& line) {
  std::lock_guard lk(diagMu_);
  *diag_ << line << '\n';
  diag_->flush();
}

bool Server::OwnsIndex() const {
  if (store_->ReadOnly()) return false;
  return owner_ == nullptr || owner_->Held();
}

std::string Server::agentName() const {
  std::shared_lock lk(mu_);
  return agent_;
}

// ---- the initial load ----

void Server::loadTask() {
  Status st = load();
  if (!st && errors::Is(st.error(), index::ErrReadOnly) && !OwnsIndex()) {
    // The claim was lost between the election and the load: catch up as a follower.
    auto [ctx, cancel] = WithTimeout(Context::Background(), ownerIndexTimeout + std::chrono::milliseconds(50));
    PassOutcome pass = reindexPass(ctx);
    cancel();
    st = Ok();
    if (pass.err && errors::Is(pass.err, index::ErrOwnerNotIndexing)) {
      auto rec = reconcileAfterOwnerExit();
      if (!rec) {
        st = Fail(rec.error());
      } else if (*rec) {
        auto r = refresh();
        if (!r) st = Fail(r.error());
      } else {
        st = Fail(pass.err);
      }
    } else if (pass.err) {
      st = Fail(pass.err);
    }
  }
  if (!st) {
    readyErr_ = Error::Wrap(st.error(), "initial index load");
    diagLine("qelt mcp: " + readyErr_.Message());
    ready_.Raise();
    opDone_.Raise();
    bg_.Raise();
    return;
  }
  pollThread_ = std::thread([this] { pollOwnerOps(); });
  ready_.Raise();
  if (OwnsIndex()) {
    // Enrichment that tool calls need not wait for.
    (void)index::BackfillWritebacksContext(*store_, Context::Background());
  }
  bg_.Raise();
}

Status Server::load() {
  if (OwnsIndex()) return reload();
  auto r = refresh();
  if (!r) return Fail(r.error());
  return Ok();
}

Status Server::awaitReady(const Context& ctx) const {
  if (!ready_.Wait(ctx)) {
    Error cause = ctx.Err();
    return Fail(Error::WithCause("index still loading: " + cause.Message(), cause));
  }
  if (readyErr_) return Fail(readyErr_);
  return Ok();
}

// ---- snapshots ----

Snapshot Server::snapshot() const {
  std::shared_lock lk(mu_);
  return Snapshot{graph_, retriever_};
}

void Server::swap(std::shared_ptr<graph::Graph> g, std::shared_ptr<const graph::Ranker> ranker) {
  // The retriever reads the environment and the vault configuration anew, with no lock held.
  std::shared_ptr<const graph::Graph> cg = std::move(g);
  std::shared_ptr<const retrieve::Retriever> r = retrieve::Retriever::NewFromEnv(store_.get(), cg, std::move(ranker));
  Snapshot replaced;
  {
    std::unique_lock lk(mu_);
    replaced.graph = std::exchange(graph_, std::move(cg));
    replaced.retriever = std::exchange(retriever_, std::move(r));
  }
  releaseLater(std::move(replaced));
}

void Server::releaseLater(Snapshot replaced) {
  // Freeing the snapshot of a large vault (its graph and the ranker) takes tens of milliseconds that
  // the pass's caller need not wait for: it is freed, and the pages given back, on a thread of its
  // own. One such thread at a time, so that releases never pile up: the previous one is long done
  // as a rule, one pass ago. A handler still reading the old snapshot frees it when it lets go.
  std::lock_guard lk(releaseMu_);
  if (releaseThread_.joinable()) releaseThread_.join();
  releaseThread_ = std::thread([this, replaced = std::move(replaced)]() mutable {
    replaced = Snapshot{};
    releaseFreedMemory();
  });
}

void Server::releaseFreedMemory() {
  // A pass and the snapshot it replaced free far more than stays in use; without a trim the
  // allocator keeps those pages resident in whichever arenas the passes ran on. At most once a
  // second: a trim walks every arena.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastTrimMs_.load();
  if (now - last < 1000 || !lastTrimMs_.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
}

Status Server::reload() {
  std::lock_guard lk(reloadMu_);
  int applied = 0;
  if (auto st = index::DrainOpsContext(*store_, Context::Background(), applied); !st) {
    log::Warn("qelt mcp: could not drain owner op queue", {{"err", st.error()}});
  }
  // The retriever's ranker reads only the notes' texts, so it is built while the pass goes on.
  std::shared_ptr<const graph::Ranker> ranker;
  QELT_ASSIGN_OR_RETURN(index::FullPassResult full,
                        index::ReindexFullContext(*store_, Context::Background(), vaultRoot_, [&](const graph::Graph& g) {
                          if (auto r = g.NewRankerContext(Context::Background())) ranker = std::move(*r);
                        }));
  // The cache is seeded while the new retriever is built and the first answers go out: only the
  // next pass reads the cache, and it waits for the seed first.
  seeding_ = std::async(std::launch::async, [this, kept = std::move(full.kept), written = full.graph] {
    cache_.Seed(kept);
    // The graph whose rows the pass just wrote: the next pass writes only the rows that differ.
    cache_.SetWrittenGraph(written);
  });
  // A ranker built over the pass's graph is the one the retriever would build.
  swap(full.graph, full.graph ? std::move(ranker) : nullptr);
  return Ok();
}

Result<index::Reconciliation> Server::refresh() {
  std::lock_guard lk(reloadMu_);
  return refreshLocked();
}

Result<index::Reconciliation> Server::refreshLocked() {
  std::optional<std::map<std::string, std::string>> hashes = noteHashesBeforeLoad();
  QELT_ASSIGN_OR_RETURN(index::GraphPtr g, index::LoadGraph(*store_));
  return installRefreshedGraph(std::move(g), std::move(hashes));
}

// The notes' hashes are read before the graph is loaded: an owner's commit that lands between the
// two reads then leaves the view's hashes older than the graph, so the next look reloads once more.
// Read the other way round, the view would record the newer hashes beside the older graph and never
// load the commit it missed.
std::optional<std::map<std::string, std::string>> Server::noteHashesBeforeLoad() {
  std::map<std::string, std::string> hashes;
  if (!index::NoteHashes(*store_, hashes)) return std::nullopt;
  return hashes;
}

index::Reconciliation Server::installRefreshedGraph(std::shared_ptr<graph::Graph> g,
                                                    std::optional<std::map<std::string, std::string>> read) {
  index::Reconciliation out;
  if (!read) {
    out.Reindexed = true;  // cannot tell what changed; the view stays as it was
  } else {
    std::map<std::string, std::string>& hashes = *read;
    if (viewHashes_) {
      for (const auto& [p, h] : hashes) {
        auto it = viewHashes_->find(p);
        if (it == viewHashes_->end()) {
          out.Added++;
        } else if (it->second != h) {
          out.Changed++;
        }
      }
      for (const auto& [p, h] : *viewHashes_) {
        if (!hashes.contains(p)) out.Removed++;
      }
      out.Reindexed = out.Any();
    } else {
      out.Reindexed = true;  // the first view: nothing to compare with
    }
    viewHashes_ = std::move(hashes);
  }
  swap(std::move(g));
  return out;
}

// ---- passes ----

Result<index::Reconciliation> Server::reconcileOnce(bool authoritative, const std::vector<std::string>* changed) {
  const auto start = Clock::now();
  if (OwnsIndex()) {
    std::lock_guard lk(reloadMu_);
    if (seeding_.valid()) seeding_.get();
    int applied = 0;
    if (auto st = index::DrainOpsContext(*store_, Context::Background(), applied); !st) {
      log::Warn("qelt mcp: could not drain owner op queue", {{"err", st.error()}});
    }
    QELT_ASSIGN_OR_RETURN(index::Reconciliation rec,
                          changed && !authoritative
                              ? index::ReconcilePaths(*store_, vaultRoot_, cache_, *changed)
                              : index::ReconcileIncremental(*store_, vaultRoot_, cache_, /*mtimeFast=*/!authoritative));
    if (rec.Reindexed && rec.Graph) swap(rec.Graph);
    return rec;
  }
  auto recovered = reconcileAfterOwnerExit();
  if (!recovered) return Fail(recovered.error());
  QELT_ASSIGN_OR_RETURN(index::Reconciliation rec, refresh());
  rec.Dur = Clock::now() - start;
  return rec;
}

Result<bool> Server::reconcileAfterOwnerExit() {
  if (OwnsIndex()) return false;
  std::lock_guard lk(electMu_);
  if (OwnsIndex()) return false;
  if (index::OwnerStatus(qeltDir_).second) return false;  // a live owner indexes
  auto claim = index::AcquireOwnerLock(qeltDir_, ownerRole_, /*preemptible=*/true);
  if (!claim) {
    if (errors::Is(claim.error(), index::ErrOwnerHeld)) return false;  // someone claimed it first
    return Fail(claim.error());
  }
  std::shared_ptr<index::OwnerLock> lock = *claim;
  auto owned = index::OpenOwned(vaultRoot_, lock);
  if (!owned) {
    const bool held = lock->Held();
    Status rel = lock->Release();
    Error openErr = owned.error();
    if (!held && errors::Is(openErr, index::ErrReadOnly)) openErr = Error();  // a preempter indexes
    Error joined = Error::Join({openErr, rel ? Error() : rel.error()});
    if (joined) return Fail(joined);
    return false;
  }
  std::unique_ptr<index::Store> s = std::move(*owned);
  int applied = 0;
  if (auto st = index::DrainOpsContext(*s, Context::Background(), applied); !st) {
    log::Warn("qelt mcp: could not drain owner op queue during recovery", {{"err", st.error()}});
  }
  auto rec = index::Reconcile(*s, vaultRoot_);
  const bool held = lock->Held();
  Status closed = s->Close();
  Status rel = lock->Release();
  Error closeErr = closed ? Error() : closed.error();
  Error relErr = rel ? Error() : rel.error();
  if (!held && !rec && errors::Is(rec.error(), index::ErrReadOnly)) {
    Error joined = Error::Join({closeErr, relErr});
    if (joined) return Fail(joined);
    return false;
  }
  Error joined = Error::Join({rec ? Error() : rec.error(), closeErr, relErr});
  if (joined) return Fail(joined);
  return true;
}

PassOutcome Server::awaitOwnerCaughtUp(const Context& ctx) {
  const auto start = Clock::now();
  Status st = index::AwaitOwnerCaughtUp(*store_, ctx, vaultRoot_, index::defaultOwnerWaitLimit());
  if (!st && !errors::Is(st.error(), index::ErrOwnerNotIndexing)) return PassOutcome{{}, st.error()};
  auto r = refresh();
  if (!r) return PassOutcome{{}, r.error()};
  r->Dur = Clock::now() - start;
  return PassOutcome{std::move(*r), st ? Error() : st.error()};
}

PassOutcome Server::reindexPass(const Context& ctx) {
  if (OwnsIndex()) {
    auto r = reconcileOnce(/*authoritative=*/true);
    if (!r) return PassOutcome{{}, r.error()};
    return PassOutcome{std::move(*r), Error()};
  }
  auto recovered = reconcileAfterOwnerExit();
  if (!recovered) return PassOutcome{{}, recovered.error()};
  if (*recovered) {
    auto r = refresh();
    if (!r) return PassOutcome{{}, r.error()};
    return PassOutcome{std::move(*r), Error()};
  }
  return awaitOwnerCaughtUp(ctx);
}

PassOutcome Server::reconcileThrottled(const Context& ctx, bool remote, bool& throttled) {
  std::lock_guard lk(reindexMu_);
  if (remote && lastReindexAt_ && Clock::now() - *lastReindexAt_ < reindexThrottle) {
    throttled = true;
    return PassOutcome{lastReindex_, lastReindexErr_};
  }
  throttled = false;
  PassOutcome out = reindexPass(ctx);
  if (!out.err || errors::Is(out.err, index::ErrOwnerNotIndexing)) {
    lastReindexAt_ = Clock::now();
    lastReindex_ = out.rec;
    lastReindexErr_ = out.err;
  }
  return out;
}

// ---- write-back publication ----

namespace {

// Whether a delta taken beside the write-back of the note at written finds any other change: a
// path other than written added, changed or removed, or other files left out than before.
bool changedBesides(const index::DriftDelta& d, const std::string& written, const std::vector<index::FileError>& droppedBefore) {
  for (const auto* list : {&d.Drift.Added, &d.Drift.Changed, &d.Drift.Removed}) {
    for (const auto& p : *list) {
      if (p != written) return true;
    }
  }
  // A note left out before and still left out may be left out for another reason now (an edit to
  // a broken header moves its error): the reasons count as much as the paths.
  std::vector<std::pair<std::string, std::string>> before, now;
  for (const auto& fe : droppedBefore) before.emplace_back(fe.Path, fe.Err.Message());
  for (const auto& fe : d.Dropped) {
    if (fe.Path != written) now.emplace_back(fe.Path, fe.Err.Message());
  }
  std::sort(before.begin(), before.end());
  std::sort(now.begin(), now.end());
  return before != now;
}

}  // namespace

Status Server::publishWriteBack(const Context& ctx, std::string_view noteID, std::string_view notePath) {
  if (OwnsIndex()) {
    // The note just written is indexed on its own (with what links to it); the whole vault is the
    // watcher's and the reindex tool's to sweep. A note that cannot be folded in on its own gets
    // the whole pass.
    if (auto rel = path::Rel(vaultRoot_, notePath); rel && !rel->starts_with("..")) {
      std::unique_lock lk(reloadMu_);
      if (seeding_.valid()) seeding_.get();
      int applied = 0;
      if (auto st = index::DrainOpsContext(*store_, Context::Background(), applied); !st) {
        log::Warn("qelt mcp: could not drain owner op queue", {{"err", st.error()}});
      }
      // The retriever's ranker reads only the notes' texts, so it is built while the rows are written,
      // from the current one: only the notes whose texts changed are cut into terms again.
      std::shared_ptr<const graph::Ranker> ranker;
      const graph::Graph* rankedGraph = nullptr;
      const Snapshot current = snapshot();
      const graph::Ranker* prevRanker = current.retriever ? current.retriever->GraphRanker().get() : nullptr;
      auto rankWhileWriting = [&](const graph::Graph& g) {
        if (auto r = g.NewRankerAfterContext(Context::Background(), prevRanker)) {
          ranker = std::move(*r);
          rankedGraph = &g;
        }
      };
      std::optional<index::Reconciliation> rec;
      const std::string written = path::Clean(*rel);
      if (watching_) {
        QELT_ASSIGN_OR_RETURN(rec, index::ReconcileWritten(*store_, vaultRoot_, cache_, written, rankWhileWriting));
      } else {
        // No watcher takes in what was edited on disk meanwhile: the stamps of the rest of the
        // vault are looked at while the note is written, and when they show anything else that
        // changed, a pass over the stamps takes it in (reading only what changed) before the
        // write-back returns.
        const std::vector<index::FileError> droppedBefore = store_->droppedList().snapshot();
        auto others = std::async(std::launch::async, [this] {
          return index::DriftDeltaReport(*store_, vaultRoot_, /*mtimeFast=*/true, cache_);
        });
        auto one = index::ReconcileWritten(*store_, vaultRoot_, cache_, written, rankWhileWriting);
        auto seen = others.get();
        // What it read again without a change is trusted from this read on.
        if (seen) cache_.Remember(seen->Reread);
        if (!one) return Fail(one.error());
        rec = std::move(*one);
        if (rec && (!seen || changedBesides(*seen, written, droppedBefore))) {
          const auto start = Clock::now();
          QELT_ASSIGN_OR_RETURN(index::Reconciliation more, index::ReconcileIncremental(*store_, vaultRoot_, cache_,
                                                                                      /*mtimeFast=*/true, {written}, {}));
          if (more.Reindexed && more.Graph) {
            rec->Added += more.Added;
            rec->Changed += more.Changed;
            rec->Removed += more.Removed;
            rec->Reindexed = true;
            rec->Graph = std::move(more.Graph);
            rec->Dropped = more.Dropped;
            rec->Dur += Clock::now() - start;
          }
        }
      }
      if (rec) {
        if (rec->Reindexed && rec->Graph) swap(rec->Graph, rankedGraph == rec->Graph.get() ? std::move(ranker) : nullptr);
        return Ok();
      }
    }
    auto r = reconcileOnce(/*authoritative=*/true);
    if (!r) return Fail(r.error());
    return Ok();
  }
  auto recovered = reconcileAfterOwnerExit();
  if (!recovered) return Fail(recovered.error());
  return awaitOwnerIndexed(ctx, noteID, notePath);
}

Status Server::awaitOwnerIndexed(const Context& ctx, std::string_view noteID, std::string_view notePath) {
  QELT_ASSIGN_OR_RETURN(std::string rel, path::Rel(vaultRoot_, notePath));
  rel = path::Clean(rel);
  const std::string file(notePath);
  const auto deadline = Clock::now() + index::defaultOwnerWaitLimit();
  writeBackWaits_++;
  struct Done {
    std::atomic<int>& n;
    ~Done() { n--; }
  } done{writeBackWaits_};
  // The hash of the file as it is on disk now; nothing while it does not exist.
  auto currentHash = [&]() -> Result<std::optional<std::string>> {
    auto parsed = vault::ParseFileContext(ctx, file);
    if (!parsed) {
      if (errors::Is(parsed.error(), fileutil::ErrNotExist)) return std::optional<std::string>();
      return Fail(parsed.error());
    }
    vault::ParsedNotePtr n = *parsed;
    n->Path = rel;
    return std::optional<std::string>(index::RetrievalHash(*n));
  };
  for (;;) {
    QELT_ASSIGN_OR_RETURN(std::optional<std::string> hash, currentHash());
    if (hash) {
      bool matched = false;
      {
        std::lock_guard lk(reloadMu_);
        std::optional<std::map<std::string, std::string>> hashes = noteHashesBeforeLoad();
        QELT_ASSIGN_OR_RETURN(index::VersionedGraph vg, index::LoadGraphAtNoteVersion(*store_, noteID, rel, *hash));
        if (vg.matched) {
          matched = true;
          (void)installRefreshedGraph(std::move(vg.graph), std::move(hashes));
        }
      }
      if (matched) {
        QELT_ASSIGN_OR_RETURN(bool still, index::NoteVersionMatches(*store_, noteID, rel, *hash));
        QELT_ASSIGN_OR_RETURN(std::optional<std::string> again, currentHash());
        // A file edited again meanwhile: wait for the newer version.
        if (still && again && *again == *hash) return Ok();
      }
    }
    if (Clock::now() >= deadline) return Fail(index::ErrOwnerNotIndexing);
    if (Error e = ctx.SleepFor(ownerPollInterval)) return Fail(e);
  }
}

// ---- the operation-queue poller ----

void Server::pollOwnerOps() {
  const std::string opsDir = index::OpsDir(qeltDir_);
  while (!opCtx_.SleepFor(ownerOpPollInterval)) {
    auto files = index::opFiles(opsDir);
    if (!files) {
      log::Warn("qelt mcp: cannot inspect owner op queue", {{"err", files.error()}});
      continue;
    }
    if (followCommits_ && !OwnsIndex()) followOwnerCommits();
    if (files->empty()) continue;
    // A live owner applies the queue itself.
    if (!OwnsIndex() && index::OwnerStatus(qeltDir_).second) continue;
    if (auto r = reconcileOnce(/*authoritative=*/false); !r) {
      log::Warn("qelt mcp: owner op queue remains pending", {{"err", r.error()}});
    }
  }
  opDone_.Raise();
}

void Server::followOwnerCommits() {
  // The owner's passes reach the full-text table at once (searches read it), but the graph is this
  // process's own copy: it is loaded again once the notes the index holds differ from the view's.
  // Any commit changes the data version (telemetry and health findings too); only then are the
  // notes' hashes read and compared.
  if (!commitProbe_) {
    auto db = index::sql::DB::Open(store_->Path(), index::sql::kReadOnly);
    if (!db) return;
    commitProbe_ = std::move(*db);
  }
  auto version = commitProbe_->QueryInt64("PRAGMA data_version");
  if (!version) return;
  if (seenDataVersion_ == *version) return;
  // A write-back that waits for its note loads the graph that holds it (and looks again after).
  if (writeBackWaits_ > 0) return;
  // A pass that holds the lock loads the snapshot itself (a write-back's wait, a watcher's pass):
  // this commit is looked at again at the next tick.
  std::unique_lock lk(reloadMu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  seenDataVersion_ = *version;
  std::map<std::string, std::string> hashes;
  if (viewHashes_ && index::NoteHashes(*store_, hashes) && hashes == *viewHashes_) return;
  if (auto r = refreshLocked(); !r) {
    log::Warn("qelt mcp: could not reload the owner's index", {{"err", r.error()}});
    seenDataVersion_.reset();  // looked at again at the next tick
  }
}

// ---- close ----

Status Server::Close() {
  std::call_once(closeOnce_, [this] {
    bg_.Wait();
    if (loadThread_.joinable()) loadThread_.join();
    if (warmThread_.joinable()) warmThread_.join();
    opCancel_();
    opDone_.Wait();
    if (pollThread_.joinable()) pollThread_.join();
    {
      std::lock_guard lk(releaseMu_);
      if (releaseThread_.joinable()) releaseThread_.join();
    }
    Status closed = store_->Close();
    Status released = owner_ ? owner_->Release() : Ok();
    closeErr_ = !closed ? closed : released;
  });
  return closeErr_;
}

}  // namespace qelt::mcp
