/*
 * Holds the state behind the web routes: an open index store, the current graph and a retriever
 * built from both. A read-only server just opens and loads; an owning one takes the owner lock,
 * reindexes, and keeps applying queued ops on a poller thread. Graph updates made here pass one at
 * a time through graphUpdateGate_, are published under mu_ and drop the cached retriever, which
 * the next retrieverContext call rebuilds. On a read-only store, index changes go through the op
 * queue instead.
 */
#include "web/server.h"

#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "code/note_code_links.h"
#include "index/drain.h"
#include "index/errors.h"
#include "index/oneshot.h"
#include "index/owner_wait.h"
#include "index/pipeline.h"
#include "index/reconcile.h"
#include "index/usage.h"
#include "web/member.h"

namespace qelt::web {

// A gate for one holder whose wait can end with ctx, which a plain mutex does not offer. Unlike a
// mutex, it may be released by another thread than the one that took it. An ended ctx wins even
// over a free gate.
Status Gate::Acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  while (!free_) {
    if (ctx.Done()) return Fail(webContextErr(ctx));
    ctx.WaitUntil(lk, cv_, Clock::now() + std::chrono::hours(1), [&] { return free_; });
  }
  if (ctx.Done()) return Fail(webContextErr(ctx));
  free_ = false;
  return Ok();
}

void Gate::Release() {
  {
    std::lock_guard lk(mu_);
    free_ = true;
  }
  cv_.notify_one();
}

Error webContextErr(const Context& ctx) {
  if (!ctx.Done()) return Error();
  if (Error c = ctx.Cause()) return c;
  return ctx.Err();
}

// Picks what a failed start reports. If ctx ended and startupErr stems from that, the result is
// the plain ctx.Err(), or cleanupErr if there is one. Otherwise neither error hides the other:
// both are joined.
Error startupFailure(const Context& ctx, const Error& startupErr, const Error& cleanupErr) {
  if (ctx.Done() && startupErr &&
      (errors::Is(startupErr, ctx.Err()) || (ctx.Cause() && errors::Is(startupErr, ctx.Cause())))) {
    return cleanupErr ? cleanupErr : ctx.Err();
  }
  if (!cleanupErr) return startupErr;
  if (!startupErr) return cleanupErr;
  return Error::Join({startupErr, cleanupErr});
}

// Gives a prefix that can stand straight before a rooted path: " /ui// " becomes "/ui" and "/"
// becomes "", so no double slash arises.
std::string normalizeBasePath(std::string_view p) {
  p = utf8::TrimSpace(p);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return "";
  return "/" + std::string(p);
}

Result<std::unique_ptr<Server>> newServerContext(const Context& ctx, std::string vaultRoot,
                                                 std::unique_ptr<index::Store> store, index::GraphPtr g) {
  std::unique_ptr<Server> s(new Server());
  s->vaultRoot_ = std::move(vaultRoot);
  s->store_ = std::move(store);
  s->graph_ = std::move(g);
  s->buildRetriever_ = [](const Context& c, index::Store* st, index::GraphPtr gr) -> Result<RetrieverPtr> {
    return retrieve::Retriever::NewFromEnvContext(c, st, std::move(gr));
  };
  s->reindexStore_ = [](const Context& c, index::Store& st, const std::string& root) {
    return index::ReindexContext(st, c, root);
  };
  s->logins_ = std::make_unique<rateLimiter>(1.0 / 12, 5);
  s->asks_ = std::make_unique<rateLimiter>(0.2, 4);
  s->lifetimeCtx_ = ctx;
  return s;
}

Result<std::unique_ptr<Server>> NewServerContext(const Context& ctx, const std::string& vaultRoot) {
  if (ctx.Done()) return Fail(ctx.Err());
  QELT_ASSIGN_OR_RETURN(std::unique_ptr<index::Store> store, index::OpenReadOnly(vaultRoot));
  auto g = index::LoadGraphContext(*store, ctx);
  if (!g) {
    Status closed = store->Close();
    return Fail(startupFailure(ctx, g.error(), closed ? Error() : closed.error()));
  }
  return newServerContext(ctx, vaultRoot, std::move(store), std::move(*g));
}

Result<std::unique_ptr<Server>> NewOwningServerContext(const Context& ctx, const std::string& vaultRoot) {
  return newOwningServerContext(ctx, vaultRoot, [](const Context& c, index::Store& st, const std::string& root) {
    return index::ReindexContext(st, c, root);
  });
}

// The order matters: the lock is taken before the store is opened, the reindex runs before queued
// ops are applied, and the poller starts last, when the Server it works on is complete.
Result<std::unique_ptr<Server>> newOwningServerContext(const Context& ctx, std::string vaultRoot,
                                                       ReindexStoreFn reindex) {
  if (ctx.Done()) return Fail(ctx.Err());
  QELT_ASSIGN_OR_RETURN(std::shared_ptr<index::OwnerLock> lock,
                        index::AcquireOwnerLock(path::Join({vaultRoot, ".qelt"}), "qelt ui --own-index", false));
  auto releaseErr = [&]() -> Error {
    Status st = lock->Release();
    return st ? Error() : st.error();
  };
  if (ctx.Done()) return Fail(startupFailure(ctx, ctx.Err(), releaseErr()));
  auto opened = index::OpenOwnedContext(ctx, vaultRoot, lock);
  if (!opened) return Fail(startupFailure(ctx, opened.error(), releaseErr()));
  std::unique_ptr<index::Store> store = std::move(*opened);
  // The store is closed before the lock is released, because another process may take over as soon
  // as the lock is free.
  auto cleanup = [&]() -> Error {
    Status closed = store->Close();
    Error rel = releaseErr();
    std::vector<Error> errs;
    if (!closed) errs.push_back(closed.error());
    if (rel) errs.push_back(rel);
    if (errs.empty()) return Error();
    return errs.size() == 1 ? errs[0] : Error::Join(errs);
  };

  auto g = reindex(ctx, *store, vaultRoot);
  if (!g) return Fail(startupFailure(ctx, g.error(), cleanup()));
  int applied = 0;
  // Only an ended ctx stops the start here; after another failure the poller drains the queue
  // again later.
  if (Status st = index::DrainOpsContext(*store, ctx, applied); !st) {
    if (ctx.Done()) return Fail(startupFailure(ctx, st.error(), cleanup()));
    log::Warn("qelt ui: could not drain the owner op queue at startup", {{"error", st.error()}});
  }
  if (auto b = index::BackfillWritebacksContext(*store, ctx); !b && ctx.Done()) {
    return Fail(startupFailure(ctx, b.error(), cleanup()));
  }
  if (auto l = index::LinkNotesToCodeContext(*store, ctx, vaultRoot); !l && ctx.Done()) {
    return Fail(startupFailure(ctx, l.error(), cleanup()));
  }
  if (ctx.Done()) return Fail(startupFailure(ctx, ctx.Err(), cleanup()));

  // The store now belongs to the Server, whose destructor closes it. cleanup works on the
  // moved-from pointer and must not be called from here on.
  QELT_ASSIGN_OR_RETURN(std::unique_ptr<Server> s, newServerContext(ctx, std::move(vaultRoot), std::move(store), *g));
  s->owner_ = lock;
  auto [pollCtx, cancel] = WithCancel(s->lifetimeContext());
  s->ownerOpCancel_ = cancel;
  // The raw pointer stays good because Close joins this thread before the Server is destroyed, and
  // moving the unique_ptr does not move the Server.
  s->poller_ = std::thread([srv = s.get(), pollCtx = pollCtx] { srv->pollOwnerOps(pollCtx); });
  return s;
}

// Drains the op queue at each interval or wake-up until ctx ends. wakeMu_ is let go during the
// drain, so wakePoller does not block on it; wake_ is cleared before the drain, so a wake-up that
// arrives meanwhile makes the next wait return at once.
void Server::pollOwnerOps(Context ctx) {
  std::unique_lock lk(wakeMu_);
  for (;;) {
    ctx.WaitUntil(lk, wakeCv_, Clock::now() + ownerOpPollInterval, [&] { return wake_; });
    wake_ = false;
    if (ctx.Done()) return;
    lk.unlock();
    int applied = 0;
    Status st = index::DrainOpsContext(*store_, ctx, applied);
    lk.lock();
    if (!st) {
      if (ctx.Done()) return;
      log::Warn("qelt ui: owner op queue remains pending", {{"error", st.error()}});
    } else if (applied > 0) {
      log::Debug("qelt ui: applied queued owner ops", {{"count", applied}});
    }
  }
}

void Server::wakePoller() {
  if (!poller_.joinable()) return;
  {
    std::lock_guard lk(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

Server::~Server() { (void)Close(); }

// Does its work once; later calls, the destructor's included, get the same closeErr_. The poller
// uses store_, so it is joined before the store is closed, and the lock goes last. A failed step
// does not skip the next.
Status Server::Close() {
  std::call_once(closeOnce_, [&] {
    if (ownerOpCancel_) ownerOpCancel_();
    if (poller_.joinable()) poller_.join();
    std::vector<Error> errs;
    if (store_) {
      if (Status st = store_->Close(); !st) errs.push_back(st.error());
    }
    if (owner_) {
      if (Status st = owner_->Release(); !st) errs.push_back(st.error());
    }
    if (errs.size() == 1) closeErr_ = Fail(errs[0]);
    if (errs.size() > 1) closeErr_ = Fail(Error::Join(errs));
  });
  return closeErr_;
}

// A new limiter forgets what the old one counted. Here and in setAskClock the numbers repeat those
// in newServerContext and have to change together with them.
void Server::setLoginClock(rateLimiter::Clock c) { logins_ = std::make_unique<rateLimiter>(1.0 / 12, 5, std::move(c)); }
void Server::setAskClock(rateLimiter::Clock c) { asks_ = std::make_unique<rateLimiter>(0.2, 4, std::move(c)); }

index::GraphPtr Server::currentGraph() const {
  std::shared_lock lk(mu_);
  return graph_;
}

// Returns the cached retriever or builds one, with buildGate_ letting one caller build at a time.
// The build runs without mu_, so a publish may overtake it: if the generation was read as 3 and
// publishGraph raises it to 4 meanwhile, the result is dropped and the loop starts over with the
// new graph.
Result<RetrieverPtr> Server::retrieverContext(const Context& ctx) {
  if (ctx.Done()) return Fail(webContextErr(ctx));
  if (auto r = cachedRetriever_.load()) return r;
  QELT_TRY(buildGate_.Acquire(ctx));
  struct Releaser {
    Gate& g;
    ~Releaser() { g.Release(); }
  } release{buildGate_};
  if (ctx.Done()) return Fail(webContextErr(ctx));
  // A caller that had to wait at the gate may find the retriever its predecessor built.
  if (auto r = cachedRetriever_.load()) return r;
  for (;;) {
    index::GraphPtr g;
    uint64_t gen = 0;
    {
      std::shared_lock lk(mu_);
      g = graph_;
      gen = retrieverGeneration_;
    }
    auto built = buildRetriever_(ctx, store_.get(), g);
    if (!built) return Fail(built.error());
    if (!*built) return Fail(Error::New("retriever build returned nil"));
    if (ctx.Done()) return Fail(webContextErr(ctx));
    bool current = false;
    {
      std::shared_lock lk(mu_);
      // The generation is compared besides the graph because invalidateRetriever raises it while
      // the graph stays the same.
      current = graph_ == g && retrieverGeneration_ == gen;
      // Stored under the lock, so a publish that follows cannot be overtaken by this store.
      if (current && !ctx.Done()) cachedRetriever_.store(*built);
    }
    if (ctx.Done()) return Fail(webContextErr(ctx));
    if (current) return *built;
  }
}

// All three change under one exclusive lock, so a builder cannot pair the new graph with the old
// generation.
void Server::publishGraph(index::GraphPtr g) {
  std::unique_lock lk(mu_);
  graph_ = std::move(g);
  retrieverGeneration_++;
  cachedRetriever_.store(nullptr);
}

void Server::invalidateRetriever() {
  std::unique_lock lk(mu_);
  retrieverGeneration_++;
  cachedRetriever_.store(nullptr);
}

// The returned function must be called once on every path: letting it go out of scope does not
// free the gate, and later updates would be stuck waiting.
Result<std::function<void()>> Server::acquireGraphUpdate(const Context& ctx) {
  if (ctx.Done()) return Fail(webContextErr(ctx));
  QELT_TRY(graphUpdateGate_.Acquire(ctx));
  return std::function<void()>([this] { graphUpdateGate_.Release(); });
}

// The gate is held from load to publish, so a slow load cannot overwrite a newer graph published
// through it.
Status Server::refreshContext(const Context& ctx) {
  QELT_ASSIGN_OR_RETURN(auto release, acquireGraphUpdate(ctx));
  auto g = index::LoadGraphContext(*store_, ctx);
  if (!g) {
    release();
    return Fail(g.error());
  }
  publishGraph(std::move(*g));
  release();
  return Ok();
}

Status Server::reindexAndPublish(const Context& ctx, bool drainOps) {
  QELT_ASSIGN_OR_RETURN(auto release, acquireGraphUpdate(ctx));
  // Drained first, so that the reindex works on a store with the queued ops applied. If the drain
  // fails while ctx is still live, the reindex runs all the same.
  if (drainOps) {
    int applied = 0;
    if (Status st = index::DrainOpsContext(*store_, ctx, applied); !st) {
      if (ctx.Done()) {
        release();
        return Fail(webContextErr(ctx));
      }
      log::Warn("qelt ui: could not drain the owner op queue", {{"error", st.error()}});
    }
  }
  auto g = reindexStore_(ctx, *store_, vaultRoot_);
  if (!g) {
    release();
    return Fail(g.error());
  }
  publishGraph(std::move(*g));
  release();
  return Ok();
}

// Takes ownership of the index for one pass. False means another process holds it, which is no
// error; true means pass ran and succeeded. No graph is published, so graph_ stays as it was.
Result<bool> Server::passAsBriefOwner(const Context& ctx, const std::function<Status(index::Store&)>& pass) {
  QELT_ASSIGN_OR_RETURN(auto release, acquireGraphUpdate(ctx));
  auto opened = index::openOneShotCurrent(vaultRoot_, "qelt ui");
  if (!opened) {
    release();
    if (errors::Is(opened.error(), index::ErrOwnerHeld)) return false;
    return Fail(opened.error());
  }
  int applied = 0;
  if (Status st = index::DrainOpsContext(*opened->store, ctx, applied); !st && !ctx.Done()) {
    log::Warn("qelt ui: could not drain the owner op queue", {{"error", st.error()}});
  }
  Status st = ctx.Done() ? Status(Fail(webContextErr(ctx))) : pass(*opened->store);
  opened->close();
  release();
  if (!st) return Fail(st.error());
  return true;
}

// Brings a change into the index; true means it may still be pending, false that it is applied. A
// writable store runs direct and falls back to the queue, which the poller drains. A read-only one
// queues first, then applies the queue as owner if nobody holds the vault, or else waits for the
// process that does.
Result<bool> Server::resolveIndexWrites(const Context& ctx, const std::function<Status()>& direct,
                                        const std::vector<index::Op>& ops, bool reconcile) {
  if (!store_->ReadOnly()) {
    Status st = direct();
    if (st) return false;
    for (const auto& op : ops) {
      auto q = index::EnqueueOp(*store_, op);
      if (!q) {
        return Fail(Error::Join({st.error(), Error::Wrap(q.error(), "queue owner follow-through")}));
      }
    }
    wakePoller();
    return true;
  }
  std::string last;
  for (const auto& op : ops) {
    // Only the last op is asked about below; it can stand for the batch as long as ops are applied
    // in the order they were queued.
    QELT_ASSIGN_OR_RETURN(last, index::EnqueueOp(*store_, op));
  }
  // Nobody indexes the vault: apply the ops as its owner for the moment rather than wait for one.
  auto brief = passAsBriefOwner(ctx, [&](index::Store& owned) -> Status {
    if (!reconcile) return Ok();
    auto rec = index::Reconcile(owned, vaultRoot_);
    return rec ? Ok() : Fail(rec.error());
  });
  if (!brief) {
    if (ctx.Done()) return Fail(brief.error());
    // The change is on disk and queued; the index may not show it yet.
    log::Warn("qelt ui: could not apply the change as the index's owner", {{"error", brief.error()}});
    return true;
  }
  if (*brief) {
    // passAsBriefOwner only logs a failed drain, so its true does not prove that the ops were
    // applied; the queue is asked instead.
    QELT_ASSIGN_OR_RETURN(bool queued, index::OpQueuedContext(*store_, ctx, last));
    return queued;
  }
  Status waited = index::AwaitOpApplied(*store_, ctx, last, ownerWait_);
  if (waited) return false;
  if (errors::Is(waited.error(), index::ErrOwnerNotIndexing)) return true;
  return Fail(waited.error());
}

std::optional<vault::ScopeSet> Server::allowedScopes(const Request& r) const {
  if (!scopeResolver_) return std::nullopt;
  return scopeResolver_(r);
}

PathPredicate Server::allowedPath(const Request& r) const {
  if (!pathResolver_) return nullptr;
  return pathResolver_(r);
}

bool Server::canReadPath(const Request& r, std::string_view p) const {
  // An empty predicate sets no limit, so a resolver that means to refuse all paths must return one
  // that answers false.
  PathPredicate pred = allowedPath(r);
  return !pred || pred(p);
}

std::string Server::exposedVaultRoot() const {
  if (!member_) return vaultRoot_;
  // With member auth only the last path element is shown, "/srv/vaults/team" becoming "team", not
  // where the vault lies on the host.
  return path::Base(vaultRoot_);
}

}  // namespace qelt::web
