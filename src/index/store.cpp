/*
 * Opens, serves and closes a vault's index database. Opening prepares the connection pools, moves
 * them into a Store and starts its one background thread: writer() for an owned store, forwarder()
 * for a read-only one. WriteContext queues a Job, which writer() runs through runTxContext on the
 * write connection, while reads borrow from readDB_ and bypass the queue. The queue, the Job flags
 * and done_ share mu_ and cv_. Shutdown sets done_ and joins the thread before it closes the pools
 * that thread uses.
 */
#include "index/store.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "index/schema.h"
#include "index/telemetry.h"
#include "shellpath/shellpath.h"

namespace qelt::index {

const Error errStoreClosed = Error::New("store is closed");

// Shared between the waiting caller and the writer thread. After queueing, the flags are read and
// set under mu_, and result may be read only once replied is true.
struct Store::Job {
  Context ctx = Context::Background();
  WriteFn fn;
  // Once this is set the caller can no longer withdraw the job and has to wait for replied.
  bool taken = false;
  bool replied = false;
  Status result;
};

namespace {

// Limits how long runTxContext goes on retrying BEGIN. The last attempt may start just before the
// limit, so the total wait can exceed it by one busy timeout.
constexpr auto kBeginBusyBudget = std::chrono::seconds(30);
constexpr auto kTruncateCheckpointLimit = std::chrono::seconds(3);

// Most of these settings belong to a connection, not to the file, so every writable pool has to
// pass them. OwnedPragmas(2000), for instance, yields busy_timeout=2000 with a 16777216-byte
// journal limit and autocheckpoint at 1000 pages.
std::vector<std::string> OwnedPragmas(int busyMS) {
  return {"journal_mode=WAL", fmt::format("busy_timeout={}", busyMS), "foreign_keys=on",
          fmt::format("journal_size_limit={}", walSizeLimit), fmt::format("wal_autocheckpoint={}", walAutocheckpointPages)};
}


// Trims ASCII whitespace at both ends and ignores case: " OK\n" matches, "okay" does not because
// of its length.
bool EqualFoldOK(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s.size() == 2 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'k' || s[1] == 'K');
}

// Both lists count: the tables dropped on a version change and those kept across it.
bool IsIndexTable(std::string_view t) {
  return std::find(dropOnVersionChange.begin(), dropOnVersionChange.end(), t) != dropOnVersionChange.end() ||
         std::find(keptTables.begin(), keptTables.end(), t) != keptTables.end();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- file modes ----

void NarrowDBFiles(const std::string& dbPath) {
  for (const std::string& p : {dbPath, dbPath + "-wal", dbPath + "-shm"}) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) continue;
    // Keeps the special bits along with the permissions, so chmod below clears nothing but group
    // and other. Mode 0644 has 0044 set under the mask and becomes 0600; 0600 is skipped.
    const mode_t perm = st.st_mode & 07777;
    if (!(perm & 0077)) continue;
    if (chmod(p.c_str(), perm & ~mode_t(0077)) != 0) {
      log::Warn("index: cannot narrow world-readable index file",
                {{"path", p}, {"mode", fmtx::FileMode(st.st_mode & 0777)}, {"err", fileutil::PathError("chmod", p, errno)}});
    }
  }
}

// ---- opens ----

Result<std::unique_ptr<Store>> openAtContext(const Context& ctx, std::string_view vaultRoot, std::string_view qeltDirV,
                                             bool allowSchemaRebuild) {
  QELT_TRY(CheckContext(ctx));
  const std::string qeltDir(qeltDirV);
  QELT_TRY(ensureVaultQeltDir(qeltDir));
  QELT_TRY(CheckContext(ctx));

  const std::string dbPath = path::Join({qeltDir, "qelt.db"});
  // Recorded before any pool is made, because the write pool may create the file and the schema
  // step needs to know whether it was there before.
  bool dbExisted = true;
  {
    struct stat st {};
    if (stat(dbPath.c_str(), &st) != 0) {
      // Only a missing file counts as new. Any other stat failure ends the open instead of being
      // taken for an empty index.
      if (errno != ENOENT) return Fail(fileutil::PathError("stat", dbPath, errno));
      dbExisted = false;
    }
  }
  // Runs on every return from here on, after SQLite has had the chance to create the database,
  // -wal and -shm files. It is declared before the pools, so on a failed open it also runs after
  // they are destroyed.
  Defer narrow{[&] { NarrowDBFiles(dbPath); }};

  // Limited to one connection and the only pool allowed to create the file. It has its own busy
  // timeout because runTxContext repeats BEGIN itself and checks the context between tries.
  sql::Pool writeDB(sql::Pool::Config{dbPath, sql::kReadWrite | sql::kCreate, OwnedPragmas(writeBusyPollMS), 1});
  sql::Pool readDB(sql::Pool::Config{dbPath, sql::kReadWrite, OwnedPragmas(busyTimeoutMS), 0});

  auto st = ensureSchemaCheckedContext(ctx, writeDB, allowSchemaRebuild, dbExisted);
  if (!st) {
    (void)writeDB.Close();
    (void)readDB.Close();
    // Order matters: an unreadable file becomes the corrupt-index error that recoverCorruptIndex
    // acts on. Only then is a schema mismatch given its repair command, and a too-new schema goes
    // without that hint.
    Error err = st.error();
    if (isUnreadableDB(err)) return Fail(corruptIndexError(vaultRoot, dbPath, err));
    if (errors::Is(err, ErrSchemaMismatch) && !errors::Is(err, ErrSchemaTooNew)) {
      err = Error::WithCause(fmt::format("{}\n  fix: qelt index {}", err.Message(), shellpath::Quote(vaultRoot)), err);
    }
    return Fail(Wrapf(err, "apply schema"));
  }

  // The constructor is private and this function is a friend, so std::make_unique could not call
  // it.
  auto s = std::unique_ptr<Store>(new Store());
  s->dir_ = qeltDir;
  s->dbPath_ = dbPath;
  s->writeDB_ = std::move(writeDB);
  s->readDB_ = std::move(readDB);
  s->readOnly_ = false;
  // Comes last because the new thread reads readOnly_, the path and the pools without a lock.
  s->StartBackground();
  return s;
}

// Until this runs, acquireWriteAuthorization grants writes with an empty lease. The owning opens
// therefore hold a lease of their own from before the open until after this call.
void attachOwnerLease(Store& s, std::shared_ptr<OwnerLock> owner) {
  std::unique_lock<std::shared_mutex> lk(s.writeGuardMu_);
  s.writeLease_ = std::move(owner);
}

Result<std::unique_ptr<Store>> OpenOwnedContext(const Context& ctx, std::string_view vaultRoot,
                                                std::shared_ptr<OwnerLock> owner) {
  QELT_TRY(CheckContext(ctx));
  // A null owner gives an empty lease and so ends in ErrReadOnly. The local lease lives until
  // return, covering schema work and the start of the writer thread before the claim is attached.
  Lease lease = owner ? owner->acquireLease() : Lease();
  if (!lease) return Fail(ErrReadOnly);
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(auto s, openAtContext(ctx, vaultRoot, path::Join({vaultRoot, ".qelt"}), true));
  attachOwnerLease(*s, std::move(owner));
  return s;
}

Result<std::unique_ptr<Store>> OpenOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner) {
  return OpenOwnedContext(Context::Background(), vaultRoot, std::move(owner));
}

Result<std::unique_ptr<Store>> OpenCurrentOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner) {
  Lease lease = owner ? owner->acquireLease() : Lease();
  if (!lease) return Fail(ErrReadOnly);
  QELT_ASSIGN_OR_RETURN(auto s,
                        openAtContext(Context::Background(), vaultRoot, path::Join({vaultRoot, ".qelt"}), false));
  attachOwnerLease(*s, std::move(owner));
  return s;
}

// One lease spans the whole sequence of opening, checking, moving the corrupt file aside and
// opening again, so the files are not renamed without the claim.
Result<RebuildOpen> OpenRebuildOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner) {
  Lease lease = owner ? owner->acquireLease() : Lease();
  if (!lease) return Fail(ErrReadOnly);
  QELT_ASSIGN_OR_RETURN(RebuildOpen r, openRebuild(vaultRoot));
  attachOwnerLease(*r.store, std::move(owner));
  return r;
}

Result<std::string> recoverCorruptIndex(const std::string& dbPath, const Error& openErr) {
  if (!errors::Is(openErr, ErrIndexCorrupt)) return Fail(openErr);
  // The file is kept, not deleted: it may still hold embeddings, counters and candidates that a
  // person can salvage by hand, and a rebuild cannot give those back.
  std::string aside = fmt::format("{}.corrupt-{}", dbPath, UnixNow());
  struct stat st {};
  // Looks for a name not in use, since rename would replace an existing file. If
  // qelt.db.corrupt-1700000000 exists, the next try in the same second is
  // qelt.db.corrupt-1700000000.1. lstat makes a dangling symlink count as taken too.
  for (int n = 1; lstat(aside.c_str(), &st) == 0; ++n) aside = fmt::format("{}.corrupt-{}.{}", dbPath, UnixNow(), n);
  const std::pair<std::string, std::string> moves[] = {
      {dbPath, aside}, {dbPath + "-wal", aside + "-wal"}, {dbPath + "-shm", aside + "-shm"}};
  // The three files keep matching names so that SQLite can still pair the log with its database. A
  // missing one is skipped; on another failure, files already renamed stay where they are and both
  // errors are returned.
  for (const auto& [from, to] : moves) {
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Error e = Error::New(fmt::format("rename {} {}: {}", from, to, strerror(errno)));
      return Fail(Error::Join({openErr, e}));
    }
  }
  return aside;
}

// Corruption can show up in the open itself or only in the integrity check. Both paths leave their
// error in failure, and recoverCorruptIndex hands it back unless it means a corrupt index.
Result<RebuildOpen> openRebuild(std::string_view vaultRoot) {
  const std::string qeltDir = path::Join({vaultRoot, ".qelt"});
  Error failure;
  auto s = openAtContext(Context::Background(), vaultRoot, qeltDir, true);
  if (s) {
    auto check = (*s)->CheckIntegrity(vaultRoot);
    if (check) return RebuildOpen{std::move(*s), false, ""};
    // The store has to be closed before its files are renamed, or its connections would go on
    // using the moved files.
    auto closed = (*s)->Close();
    if (!closed) return Fail(Error::Join({check.error(), closed.error()}));
    failure = check.error();
  } else {
    failure = s.error();
  }
  QELT_ASSIGN_OR_RETURN(std::string aside, recoverCorruptIndex(path::Join({qeltDir, "qelt.db"}), failure));
  QELT_ASSIGN_OR_RETURN(auto fresh, openAtContext(Context::Background(), vaultRoot, qeltDir, true));
  return RebuildOpen{std::move(fresh), true, aside};
}

std::string CorruptIndexReplacedWarning(std::string_view dbPath, std::string_view asidePath) {
  return fmt::format(
      "warning: {} was corrupt and unreadable; moved it aside to {} and rebuilt the index from the markdown. Notes "
      "are intact. What the notes cannot give back stayed with the corrupt file: stored embeddings, usage counters, "
      "write-back reuse measures and pending candidate notes. Re-run qelt embed if you use semantic search.\n",
      dbPath, asidePath);
}

namespace {
constexpr int kSqliteReadOnly = 8;  // SQLITE_READONLY, the primary code of every READONLY_* variant
}  // namespace

Result<std::unique_ptr<Store>> OpenReadOnlyAt(std::string_view vaultRoot, std::string_view qeltDirV,
                                              bool requireComplete) {
  const std::string qeltDir(qeltDirV);
  const std::string dbPath = path::Join({qeltDir, "qelt.db"});
  Defer narrow{[&] { NarrowDBFiles(dbPath); }};
  {
    struct stat st {};
    // Only an existing directory is passed on and the result is ignored, so reading a vault
    // without an index creates no directory and ends in the no-index error below.
    if (stat(qeltDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)ensureVaultQeltDir(qeltDir);
  }
  {
    struct stat st {};
    if (stat(dbPath.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return Fail(Error::WithCause(
            fmt::format("{} at {}: start the owning writer first (`qelt watch` or `qelt sync --watch`), or run "
                        "`qelt index` once",
                        ErrNoIndexYet.Message(), dbPath),
            ErrNoIndexYet));
      }
      return Fail(fileutil::PathError("stat", dbPath, errno));
    }
  }
  // query_only makes SQLite refuse changes on these connections, in addition to the read-only open
  // mode. The journal settings are absent because they are for connections that write.
  sql::Pool readDB(sql::Pool::Config{
      dbPath, sql::kReadOnly, {fmt::format("busy_timeout={}", busyTimeoutMS), "foreign_keys=on", "query_only=true"}, 0});
  {
    // A ping that reads the file header, so an unreadable file is caught here.
    auto conn = readDB.Acquire();
    Status ping = conn ? (*conn)->ExecScript("PRAGMA schema_version") : Status(Fail(conn.error()));
    if (!ping) {
      if (conn) conn->Discard();
      (void)readDB.Close();
      if (isUnreadableDB(ping.error())) return Fail(corruptIndexError(vaultRoot, dbPath, ping.error()));
      // A writer killed mid-transaction leaves a log that only a writable connection can recover, so
      // a read-only open is refused with SQLITE_READONLY. The run was interrupted and the next owner
      // or `qelt index` recovers it: say that instead of SQLite's "attempt to write a readonly database".
      if (sql::ResultCode(ping.error()) == kSqliteReadOnly) return Fail(incompleteIndexError(vaultRoot, dbPath));
      return Fail(Wrapf(ping.error(), "open read-only index"));
    }
    // A successful ping implies that conn holds a connection, so it can be dereferenced here.
    auto acc = checkReadOnlySchemaVersion(**conn, vaultRoot, dbPath, requireComplete);
    if (!acc) {
      conn->Discard();
      (void)readDB.Close();
      return Fail(acc.error());
    }
  }
  auto s = std::unique_ptr<Store>(new Store());
  s->dir_ = qeltDir;
  s->dbPath_ = dbPath;
  s->readDB_ = std::move(readDB);
  // writeDB_ stays default-constructed. WriteContext, acquireWriteAuthorization and shutdown test
  // this flag before anything reaches that pool.
  s->readOnly_ = true;
  s->StartBackground();
  return s;
}

Result<std::unique_ptr<Store>> OpenReadOnly(std::string_view vaultRoot) {
  return OpenReadOnlyAt(vaultRoot, path::Join({vaultRoot, ".qelt"}));
}

Result<std::unique_ptr<Store>> OpenReadOnlyToAwaitOwner(std::string_view vaultRoot) {
  return OpenReadOnlyAt(vaultRoot, path::Join({vaultRoot, ".qelt"}), false);
}

// ---- write authorisation ----

WriteAuthorization Store::acquireWriteAuthorization() const {
  if (readOnly_) return {};
  std::shared_ptr<OwnerLock> owner;
  {
    // The pointer is copied out so that the mutex is not held during acquireLease; the copy keeps
    // the claim alive meanwhile.
    std::shared_lock<std::shared_mutex> lk(writeGuardMu_);
    owner = writeLease_;
  }
  if (!owner) return WriteAuthorization{true, Lease()};
  Lease lease = owner->acquireLease();
  if (!lease) return {};
  return WriteAuthorization{true, std::move(lease)};
}

// Takes a lease and drops it at once, so the answer may be outdated when the caller acts on it.
// Real work should hold the result of acquireWriteAuthorization.
bool Store::canWrite() const { return static_cast<bool>(acquireWriteAuthorization()); }

// ---- the write path ----

Status Store::WriteContext(const Context& ctx, WriteFn fn) {
  QELT_TRY(CheckContext(ctx));
  if (readOnly_) return Fail(ErrReadOnly);
  auto job = std::make_shared<Job>();
  job->ctx = ctx;
  job->fn = std::move(fn);
  std::unique_lock<std::mutex> lk(mu_);
  // Checked under the same lock that guards the queue: once the writer has seen done_ it exits,
  // and a job added later would never be taken.
  if (done_) return Fail(errStoreClosed);
  jobs_.push_back(job);
  // Wakes all, because callers and the writer wait on the same condition variable and a single
  // wake-up could reach a caller instead of the writer.
  cv_.notify_all();
  ctx.WaitUntil(lk, cv_, Clock::time_point::max(), [&] { return job->taken || done_; });
  // The job is removed under the lock that the writer needs to take it, so a caller that gets an
  // error here knows fn did not run and will not run. If the store closed and the context ended
  // together, the closed error wins.
  if (!job->taken) {
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    if (done_) return Fail(errStoreClosed);
    return Fail(ctx.Err());
  }
  // Taken: the writer watches the context from here on.
  cv_.wait(lk, [&] { return job->replied; });
  return job->result;
}

// Runs on the writer thread. auth is declared before conn, so the connection goes back to the pool
// before the lease is let go.
Status Store::runTxContext(const Context& ctx, const WriteFn& fn) {
  QELT_TRY(CheckContext(ctx));
  WriteAuthorization auth = acquireWriteAuthorization();
  if (!auth) return Fail(ErrReadOnly);
  QELT_ASSIGN_OR_RETURN(auto conn, writeDB_.Acquire(ctx));
  sql::DB& db = *conn;

  const auto deadline = Clock::now() + kBeginBusyBudget;
  for (;;) {
    QELT_TRY(CheckContext(ctx));
    // IMMEDIATE takes SQLite's write lock up front, so waiting for another process happens here,
    // where repeating is harmless, and not halfway through fn.
    auto begun = db.ExecScript("BEGIN IMMEDIATE");
    if (begun) break;
    QELT_TRY(CheckContext(ctx));
    // There is no sleep because the connection's busy timeout already does the waiting. A busy
    // failure 29 s in is tried again; one after 30 s is returned.
    if (isBusy(begun.error()) && Clock::now() < deadline) continue;
    return begun;
  }

  Status result = Ok();
  {
    // The context applies to the statements of fn only. COMMIT and ROLLBACK run after this block,
    // so an ended context cannot interrupt the clean-up.
    sql::DB::ContextScope scope(db, ctx);
    sql::Tx tx(db, ctx);
    // An exception leaving the thread function would terminate the process and leave the caller
    // without a reply, so it is turned into a failed status and rolled back.
    try {
      result = fn(tx);
    } catch (const std::exception& e) {
      result = Fail(Errorf("index write panicked: {}", e.what()));
    } catch (...) {
      result = Fail(Errorf("index write panicked: {}", "unknown exception"));
    }
  }
  // fn may succeed although its context ended meanwhile; the work is then rolled back and the
  // context's error returned.
  if (result) result = CheckContext(ctx);
  if (result) result = db.ExecScript("COMMIT");
  // Some errors make SQLite roll back by itself, while a failed COMMIT can leave the transaction
  // open. On the only write connection an open one would make the next BEGIN fail.
  if (!result && db.InTransaction()) (void)db.ExecScript("ROLLBACK");
  return result;  // the lease is released after COMMIT or ROLLBACK, as auth goes out of scope
}

void Store::StartBackground() {
  background_ = std::thread([this] {
    if (readOnly_) {
      forwarder();
    } else {
      writer();
    }
  });
}

// Holds mu_ except while it runs a job or a tick, so callers can queue and withdraw jobs during a
// long transaction.
void Store::writer() {
  auto nextCheckpoint = Clock::now() + walCheckpointInterval;
  auto nextTelemetry = Clock::now() + TelemetryFlushInterval();
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait_until(lk, std::min(nextCheckpoint, nextTelemetry), [&] { return done_ || !jobs_.empty(); });
    // Tested before the queue: jobs not yet taken are left there, and their callers withdraw them
    // with errStoreClosed.
    if (done_) return;
    if (!jobs_.empty()) {
      auto job = jobs_.front();
      jobs_.pop_front();
      job->taken = true;
      cv_.notify_all();
      lk.unlock();
      Status r = runTxContext(job->ctx, job->fn);
      lk.lock();
      job->result = std::move(r);
      job->replied = true;
      cv_.notify_all();
      // Goes back for the next job first; ticks that have come due run on the first pass that
      // finds the queue empty.
      continue;
    }
    const auto now = Clock::now();
    if (now >= nextCheckpoint) {
      // Counted from now, not from the missed time: a checkpoint due at 120 s but started at 150 s
      // is next due at 270 s, with no catching up.
      nextCheckpoint = now + walCheckpointInterval;
      lk.unlock();
      checkpointTick();
      lk.lock();
    }
    if (now >= nextTelemetry) {
      nextTelemetry = now + TelemetryFlushInterval();
      lk.unlock();
      telemetryTick();
      readDB_.CloseIdle(readConnIdleLimit, readConnsKeptIdle);
      lk.lock();
    }
  }
}

void Store::forwarder() {
  auto next = Clock::now() + TelemetryFlushInterval();
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait_until(lk, next, [&] { return done_; });
    // Only a forward that starts after Close has begun may be the last one: counters recorded
    // while an earlier forward was writing its op would be left behind otherwise.
    const bool last = done_;
    lk.unlock();
    forwardTelemetryTick();
    // Skipped on the last round, since shutdown closes the whole pool right after the join.
    if (!last) readDB_.CloseIdle(readConnIdleLimit, readConnsKeptIdle);
    lk.lock();
    if (last) return;
    next = Clock::now() + TelemetryFlushInterval();
  }
}

// telemetryTick, forwardTelemetryTick and flushTelemetryOnClose live with the buffer's other
// code in telemetry.cpp.

// ---- checkpoints ----

int64_t Store::walBytes() const {
  struct stat st {};
  // A missing log counts as 0 bytes, which keeps checkpointTick from truncating.
  if (stat((dbPath_ + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void Store::checkpointTick() {
  WriteAuthorization auth = acquireWriteAuthorization();
  if (!auth) return;
  {
    // The inner block returns the write connection before the size test. PASSIVE does not wait for
    // readers or writers, so the log may stay large; above 16777216 bytes the waiting TRUNCATE
    // form follows.
    auto conn = writeDB_.Acquire();
    if (conn) (void)(*conn)->ExecScript("PRAGMA wal_checkpoint(PASSIVE)");
  }
  if (walBytes() > walSizeLimit) checkpointTruncateBestEffortAuthorized();
}

// The caller must already hold the write authorisation. A separate pool is used for its shorter
// busy timeout of 2000 ms, and the 3 s context bounds the whole statement, including the copying.
void Store::checkpointTruncateBestEffortAuthorized() {
  sql::Pool pool(sql::Pool::Config{dbPath_, sql::kReadWrite, OwnedPragmas(checkpointBusyTimeoutMS), 1});
  {
    auto conn = pool.Acquire();
    if (!conn) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kTruncateCheckpointLimit);
    sql::DB::ContextScope scope(**conn, ctx);
    (void)(*conn)->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");
    cancel();
  }
  (void)pool.Close();
}

void Store::checkpointTruncateBestEffort() {
  WriteAuthorization auth = acquireWriteAuthorization();
  if (!auth) return;
  checkpointTruncateBestEffortAuthorized();
}

// ---- close ----

Status Store::Close() {
  // Concurrent callers block until the first one has finished, so closeErr_ is set before anyone
  // reads it.
  std::call_once(closeOnce_, [this] { closeErr_ = shutdown(); });
  return closeErr_;
}

Store::~Store() { (void)Close(); }

Status Store::shutdown() {
  // Runs while the writer still accepts jobs. A read-only store needs no call here, because
  // forwarder() makes its last pass after done_ is set.
  if (!readOnly_) flushTelemetryOnClose();
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  // Not joinable when a store is destroyed before StartBackground ran. After the join no job of
  // this store competes with the final checkpoint or uses the pools.
  if (background_.joinable()) background_.join();
  if (readOnly_) return readDB_.Close();
  checkpointTruncateBestEffort();
  auto w = writeDB_.Close();
  auto r = readDB_.Close();
  if (!w) return w;
  return r;
}

// ---- reads ----

Status Store::ReadContext(const Context& ctx, const std::function<Status(sql::DB&)>& fn) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(auto conn, readDB_.Acquire(ctx));
  sql::DB::ContextScope scope(*conn, ctx);
  return fn(*conn);
}

Status Store::ReadTxContext(const Context& ctx, const std::function<Status(sql::DB&)>& fn) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(auto conn, readDB_.Acquire(ctx));
  sql::DB& db = *conn;
  // A plain BEGIN takes no snapshot yet; the committed state is fixed by the first read in fn.
  QELT_TRY(db.ExecScript("BEGIN"));
  Status st = Ok();
  {
    sql::DB::ContextScope scope(db, ctx);
    st = fn(db);
  }
  if (st) st = db.ExecScript("COMMIT");
  // Covers a failed fn as well as a failed COMMIT. A connection returned with an open transaction
  // would show its next user old data and hold back log checkpoints.
  if (db.InTransaction()) (void)db.ExecScript("ROLLBACK");
  return st;
}

Status Store::ReadTxEachContext(const Context& ctx, const std::vector<std::function<Status(sql::DB&)>>& fns) {
  QELT_TRY(CheckContext(ctx));
  // With none or one there is nothing to align, so the single transaction at the end handles it.
  if (fns.size() > 1) {
    std::vector<sql::Pool::Conn> conns;
    for (size_t i = 0; i < fns.size(); i++) {
      QELT_ASSIGN_OR_RETURN(auto c, readDB_.Acquire(ctx));
      conns.push_back(std::move(c));
    }
    auto rollback = [&] {
      for (auto& c : conns) {
        if (c->InTransaction()) (void)c->ExecScript("ROLLBACK");
      }
    };
    // A connection's data version changes exactly when another connection has committed since its
    // last read. The first transaction starts after every other connection has read its version
    // and before any of them starts its own; an unchanged version at the start of each of those
    // then means no commit came in between, so all see the first one's state.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
      std::vector<int64_t> before(conns.size());
      // Starts at 1 because connection 0 is the reference. Version numbers are comparable only
      // within one connection, so each is checked against its own earlier value: 7 before and 8
      // after means a commit came between.
      for (size_t i = 1; i < conns.size(); i++) {
        QELT_ASSIGN_OR_RETURN(before[i], conns[i]->QueryInt64("PRAGMA data_version"));
      }
      bool same = true;
      Status st = Ok();
      for (size_t i = 0; i < conns.size() && st; i++) {
        st = conns[i]->ExecScript("BEGIN");
        if (!st) break;
        auto v = conns[i]->QueryInt64("PRAGMA data_version");  // starts the read transaction
        if (!v) {
          st = Fail(v.error());
        } else if (i > 0 && *v != before[i]) {
          same = false;
        }
      }
      if (!st) {
        rollback();
        return st;
      }
      if (!same) {
        rollback();
        continue;
      }
      // Sized before the threads start, so each writes its own element without a lock or
      // reallocation.
      std::vector<Status> results(fns.size(), Ok());
      {
        std::vector<std::thread> threads;
        for (size_t i = 1; i < fns.size(); i++) {
          threads.emplace_back([&, i] {
            sql::DB::ContextScope scope(*conns[i], ctx);
            results[i] = fns[i](*conns[i]);
          });
        }
        {
          sql::DB::ContextScope scope(*conns[0], ctx);
          results[0] = fns[0](*conns[0]);
        }
        // The transactions may be ended only after all threads are done with their connections.
        for (auto& t : threads) t.join();
      }
      Status ended = Ok();
      for (auto& c : conns) {
        Status end = c->ExecScript("COMMIT");
        if (ended && !end) ended = end;
      }
      // Ends any transaction whose COMMIT failed, before the connections return to the pool.
      rollback();
      for (auto& r : results) {
        if (!r) return r;
      }
      return ended;
    }
  }
  // Reached with fewer than two functions or after three disturbed attempts, when the connections
  // above have been given back. Here a failure stops the functions after it, whereas the parallel
  // path runs them all.
  return ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    for (const auto& fn : fns) QELT_TRY(fn(db));
    return Ok();
  });
}

Status Store::CheckIntegrity(std::string_view vaultRoot) {
  std::string result;
  auto st = ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    // The argument 1 ends the check at the first problem, which is enough to condemn the file and
    // becomes part of the error text.
    QELT_ASSIGN_OR_RETURN(result, db.QueryText("PRAGMA quick_check(1)"));
    return Ok();
  });
  if (!st) {
    if (isUnreadableDB(st.error())) return Fail(corruptIndexError(vaultRoot, dbPath_, st.error()));
    return Fail(Wrapf(st.error(), "check index integrity"));
  }
  if (EqualFoldOK(result)) return Ok();
  return Fail(corruptIndexError(vaultRoot, dbPath_, Errorf("PRAGMA quick_check: {}", result)));
}

Result<int64_t> Store::CountContext(const Context& ctx, std::string_view table) {
  // The name goes into the statement text, so only the index's own table names are accepted.
  if (!IsIndexTable(table)) return Fail(Errorf("count rows: {} is not a table of the index", fmtx::Quote(table)));
  int64_t n = 0;
  auto st = ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(n, db.QueryInt64("SELECT count(*) FROM " + std::string(table)));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return n;
}

Status Store::NoteDates(std::map<std::string, NoteDate>& out) {
  out.clear();
  return ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    // COALESCE turns NULL into the empty string that NoteDate uses for a missing date.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, COALESCE(updated,''), COALESCE(review_by,'') FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out[q.Text(0)] = NoteDate{q.Text(1), q.Text(2)};
    }
  });
}

// ---- the operation-drain gate ----

bool Store::acquireOpsDrainGate(const Context& ctx) {
  std::unique_lock<std::mutex> lk(opsGateMu_);
  if (!ctx.WaitUntil(lk, opsGateCv_, Clock::time_point::max(), [&] { return opsGateFree_; })) return false;
  opsGateFree_ = false;
  return true;
}

// Call it only after acquireOpsDrainGate returned true. The holder is not recorded, so an extra
// release would let a second drain in beside the first.
void Store::releaseOpsDrainGate() {
  std::lock_guard<std::mutex> lk(opsGateMu_);
  opsGateFree_ = true;
  opsGateCv_.notify_one();
}

}  // namespace qelt::index
