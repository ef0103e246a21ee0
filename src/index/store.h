// Store: one process's handle on a vault's index database `<vault>/.qelt/qelt.db`.
//
// Ownership and threads:
// - An owned store (OpenOwned, OpenCurrentOwned, OpenRebuildOwned) runs every write transaction of
//   its process, one at a time, on its own writer thread over a single connection; it holds the
//   owner claim's lease from before BEGIN to after COMMIT/ROLLBACK, so a process whose claim was
//   taken over can no longer write (writes then fail with ErrReadOnly). The writer also
//   checkpoints the write-ahead log every 120 s.
// - A read-only store (OpenReadOnly) never writes the database.
// - Reads go through a pool of connections opened on demand; any number of threads may read and
//   write at once. The Store is not copyable; destroying it closes it (Close may also be called
//   first, from any thread, any number of times).
// - A write function runs on the writer thread with the lease held: it must not call Write,
//   ReadOnly or canWrite on its own store, or take the owner guard of the vault in any other way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "index/errors.h"
#include "index/owner_lock.h"
#include "index/dropped_list.h"
#include "index/telemetry_buffer.h"
#include "index/sqlite.h"

namespace qelt::index {

inline constexpr std::chrono::seconds walCheckpointInterval{120};
inline constexpr std::chrono::seconds telemetryFlushInterval{2};
inline constexpr std::chrono::seconds telemetryFlushTimeout{1};
inline constexpr int busyTimeoutMS = 30000;
// A read connection that has not been lent for this long is closed (at the store's next periodic
// tick), but for the few most recently used: a burst of readers leaves no connections behind.
inline constexpr std::chrono::seconds readConnIdleLimit{10};
inline constexpr size_t readConnsKeptIdle = 2;
inline constexpr int checkpointBusyTimeoutMS = 2000;
inline constexpr int64_t walSizeLimit = 16777216;
inline constexpr int walAutocheckpointPages = 1000;
inline constexpr mode_t vaultQeltDirMode = 0700;

struct NoteDate {
  std::string Updated;   // "" when the note has none
  std::string ReviewBy;  // "" when the note has none
};

// "store is closed": a write after Close.
extern const Error errStoreClosed;

// The right to write now: ok, with the claim's lease to hold until the work is done (an empty
// lease when the store has no claim attached yet).
struct WriteAuthorization {
  bool ok = false;
  Lease lease;
  explicit operator bool() const { return ok; }
};

class Store {
 public:
  using WriteFn = std::function<Status(sql::Tx&)>;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Runs fn in one write transaction on the writer thread and waits for its result.
  Status WriteContext(const Context& ctx, WriteFn fn);
  Status Write(WriteFn fn) { return WriteContext(Context::Background(), std::move(fn)); }

  // Stops the store; the first call does the work, every call returns its result.
  Status Close();

  // SQLite's quick check; a problem is the corrupt-index error.
  Status CheckIntegrity(std::string_view vaultRoot);

  // Rows in one of the index's own tables; any other name is refused without touching SQL.
  Result<int64_t> CountContext(const Context& ctx, std::string_view table);
  Result<int64_t> Count(std::string_view table) { return CountContext(Context::Background(), table); }

  // The update and review dates of every note, by note id. On a failure after some rows were read,
  // out holds those rows and the failure is returned.
  Status NoteDates(std::map<std::string, NoteDate>& out);

  // Runs fn on a connection of the read pool; every statement it runs honours ctx.
  Status ReadContext(const Context& ctx, const std::function<Status(sql::DB&)>& fn);
  // The same inside one read transaction, so that fn sees one committed state.
  Status ReadTxContext(const Context& ctx, const std::function<Status(sql::DB&)>& fn);
  // Each of fns at once, on read connections and threads of their own (the first on the calling
  // thread), inside read transactions that all see the same committed state. When writers commit
  // while the transactions start, again and again, they run one after another in one transaction
  // instead, so fns must not wait for one another. The first failure in the order of fns is returned.
  Status ReadTxEachContext(const Context& ctx, const std::vector<std::function<Status(sql::DB&)>>& fns);

  const std::string& Path() const { return dbPath_; }
  const std::string& QeltDir() const { return dir_; }
  // The dropped notes of this store's last indexing pass (see index/dropped.h).
  DroppedList& droppedList() { return dropped_; }
  // True when the store may not write now (read-only, or its claim was taken over).
  bool ReadOnly() const { return !canWrite(); }

  bool canWrite() const;
  WriteAuthorization acquireWriteAuthorization() const;

  // The usage-counter buffer (index/telemetry.h flushes and forwards it).
  TelemetryBuffer& telemetry() { return telemetry_; }

  // The gate that one drain of the operation queue holds at a time; false when ctx ended first.
  bool acquireOpsDrainGate(const Context& ctx);
  void releaseOpsDrainGate();

  // The checkpoint the writer runs every walCheckpointInterval (exposed for tests).
  void checkpointTick();
  int64_t walBytes() const;
  void checkpointTruncateBestEffort();

 private:
  struct Job;
  friend Result<std::unique_ptr<Store>> openAtContext(const Context&, std::string_view, std::string_view, bool);
  friend Result<std::unique_ptr<Store>> OpenReadOnlyAt(std::string_view, std::string_view, bool);
  friend void attachOwnerLease(Store&, std::shared_ptr<OwnerLock>);

  Store() = default;
  void StartBackground();
  void writer();
  void forwarder();
  Status runTxContext(const Context& ctx, const WriteFn& fn);
  Status shutdown();
  void checkpointTruncateBestEffortAuthorized();
  // Hooks of the usage-counter buffer: the writer's periodic flush, the read-only store's periodic
  // forward, and the last flush at Close.
  void telemetryTick();
  void forwardTelemetryTick();
  void flushTelemetryOnClose();

  std::string dir_;
  std::string dbPath_;
  sql::Pool writeDB_;
  sql::Pool readDB_;
  bool readOnly_ = false;

  // The job hand-over and the done signal share one mutex.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool done_ = false;
  std::thread background_;

  std::once_flag closeOnce_;
  Status closeErr_;

  mutable std::shared_mutex writeGuardMu_;
  std::shared_ptr<OwnerLock> writeLease_;  // the claim whose lease authorises writes

  std::mutex opsGateMu_;
  std::condition_variable opsGateCv_;
  bool opsGateFree_ = true;

  DroppedList dropped_;
  TelemetryBuffer telemetry_;
};

// Attaches the claim whose lease authorises the store's writes.
void attachOwnerLease(Store& s, std::shared_ptr<OwnerLock> owner);

// The owning opens: the claim's lease is held for the whole open; a claim that was already taken
// over fails with ErrReadOnly itself.
Result<std::unique_ptr<Store>> OpenOwnedContext(const Context& ctx, std::string_view vaultRoot,
                                                std::shared_ptr<OwnerLock> owner);
Result<std::unique_ptr<Store>> OpenOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner);
// As OpenOwned, but any layout change is refused.
Result<std::unique_ptr<Store>> OpenCurrentOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner);

// The result of a rebuild open: when the database was unreadable it was moved aside to
// corruptAside (with its -wal and -shm beside it) and a new index was created.
struct RebuildOpen {
  std::unique_ptr<Store> store;
  bool recovered = false;
  std::string corruptAside;
};
Result<RebuildOpen> OpenRebuildOwned(std::string_view vaultRoot, std::shared_ptr<OwnerLock> owner);

// A read-only open refuses an index that never completed a full write (ErrIndexIncomplete): what it
// holds is not the vault.
Result<std::unique_ptr<Store>> OpenReadOnly(std::string_view vaultRoot);
Result<std::unique_ptr<Store>> OpenReadOnlyAt(std::string_view vaultRoot, std::string_view qeltDir,
                                              bool requireComplete = true);
// As OpenReadOnly, but an index whose first full write is still to commit opens too: for a reader
// that waits for the live owner to catch up (which completes it) before it reads.
Result<std::unique_ptr<Store>> OpenReadOnlyToAwaitOwner(std::string_view vaultRoot);

// The owned open itself (no lease handling).
Result<std::unique_ptr<Store>> openAtContext(const Context& ctx, std::string_view vaultRoot, std::string_view qeltDir,
                                             bool allowSchemaRebuild);
Result<RebuildOpen> openRebuild(std::string_view vaultRoot);
// Moves an unreadable database aside (qelt.db.corrupt-<unix seconds>, then its -wal and -shm);
// any failure that is not ErrIndexCorrupt comes back unchanged and nothing is moved.
Result<std::string> recoverCorruptIndex(const std::string& dbPath, const Error& openErr);

// The warning to print after a rebuild open replaced a corrupt database.
std::string CorruptIndexReplacedWarning(std::string_view dbPath, std::string_view asidePath);

// Clears the group and other permission bits of the database, its -wal and its -shm. Never fails.
void NarrowDBFiles(const std::string& dbPath);

}  // namespace qelt::index
