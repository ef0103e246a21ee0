/*
 * Keeps at most one owner per vault through a record file, owner.lock, whose changes are made
 * under a separate guard file. A claim creates the record with a random nonce, and a heartbeat
 * thread then keeps its modification time fresh. A record whose process is gone or whose time is
 * too old may be replaced, as may a live preemptible one by a claimant allowed to preempt. An
 * owner recognises its claim by the nonce, so after a takeover it leaves the successor's record
 * alone. Heartbeat, release, ownership test and lease each take the guard and reread the record
 * before acting on it.
 */
#include "index/owner_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "shellpath/shellpath.h"

namespace qelt::index {

namespace {

// The first attempt may meet a record that can be replaced and remove it; the second then creates
// the new one.
constexpr int kClaimAttempts = 2;
std::atomic<int64_t> g_heartbeat_ms{5000};

std::string LocalHostname() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a truncated name
  // is still terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::chrono::milliseconds OwnerHeartbeatInterval() { return std::chrono::milliseconds(g_heartbeat_ms.load()); }
// A heartbeat reads the interval once when it starts, so a change affects only locks claimed
// afterwards.
void SetOwnerHeartbeatInterval(std::chrono::milliseconds d) { g_heartbeat_ms.store(d.count()); }

// ---- the record ----

std::string OwnerInfo::Describe() const {
  // With role "qelt watch", pid 4242 and host "box" the text is "qelt watch (pid 4242 on box)";
  // without a pid only the role is given.
  std::string who = Role.empty() ? std::string("an unknown qelt process") : Role;
  if (PID == 0) return who;
  if (!Host.empty()) return fmt::format("{} (pid {} on {})", who, PID, Host);
  return fmt::format("{} (pid {})", who, PID);
}

std::string OwnerInfo::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("pid").Int(PID);
  w.Key("host").String(Host);
  w.Key("role").String(Role);
  w.Key("preemptible").Bool(Preemptible);
  w.Key("started_at").Int(StartedAt);
  w.Key("nonce").String(Nonce);
  w.EndObject();
  return w.Take();
}

// Decoding is all or nothing: a known key with a wrong type, or a missing pid, gives an empty
// record. Callers test for PID 0 or an empty nonce instead of handling an error. Unknown keys are
// ignored.
OwnerInfo DecodeOwnerInfo(std::string_view data) {
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {};
  OwnerInfo info;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) continue;  // like Go: null leaves the field alone
    const std::string k = ToLower(it.key());
    if (k == "pid" || k == "started_at") {
      int64_t n = 0;
      if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
        n = v.get<int64_t>();
      } else {
        return {};
      }
      (k == "pid" ? info.PID : info.StartedAt) = n;
    } else if (k == "host" || k == "role" || k == "nonce") {
      if (!v.is_string()) return {};
      (k == "host" ? info.Host : k == "role" ? info.Role : info.Nonce) = v.get<std::string>();
    } else if (k == "preemptible") {
      if (!v.is_boolean()) return {};
      info.Preemptible = v.get<bool>();
    }
  }
  if (info.PID <= 0) return {};
  return info;
}

std::string OwnerHeldError::Error() const {
  return fmt::format("{}: {}. Stop it, or run this surface read-only beside it", ErrOwnerHeld.Message(),
                     Info.Describe());
}

namespace {

OwnerInfo ReadRecord(const std::string& lockPath) {
  auto data = fileutil::ReadFile(lockPath);
  if (!data) return {};
  return DecodeOwnerInfo(*data);
}

// Whether a process with this pid exists: {alive, known}.
std::pair<bool, bool> processAlive(int64_t pid) {
  // Zero and negative values would make kill address process groups instead of one process, and
  // larger ones do not fit pid_t, so none of them reaches the call.
  if (pid <= 0 || pid > INT32_MAX) return {false, true};
  if (kill(static_cast<pid_t>(pid), 0) == 0) return {true, true};
  // Not being permitted to signal the process still proves that it exists.
  if (errno == EPERM) return {true, true};
  if (errno == ESRCH) return {false, true};
  return {false, false};
}

}  // namespace

std::pair<OwnerInfo, bool> readOwner(const std::string& lockPath) {
  struct stat st {};
  if (stat(lockPath.c_str(), &st) != 0) return {OwnerInfo{}, false};
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The heartbeat renews the modification time, so the file's age tells how long ago the owner
  // last showed life.
  const bool aliveByAge = std::chrono::system_clock::now() - mtime < OwnerLockStaleAfter;
  OwnerInfo info = ReadRecord(lockPath);
  // A record that cannot be read names nobody, yet a fresh file still counts as a live claim until
  // it goes stale.
  if (info.PID <= 0) return {OwnerInfo{}, aliveByAge};
  // A pid means something only on the machine that wrote it, and only while the record is fresh:
  // a pid reused by an unrelated process must not keep a dead owner's claim alive. A record with no
  // host name cannot be placed on any machine, so only its age counts.
  if (!info.Host.empty() && info.Host == LocalHostname()) {
    auto [alive, known] = processAlive(info.PID);
    // A process known to be gone frees the claim at once, without waiting for the record to age.
    // If kill gives no clear answer, the age decides.
    if (known && !alive) return {info, false};
  }
  return {info, aliveByAge};
}

std::pair<OwnerInfo, bool> OwnerStatus(std::string_view qeltDir) {
  // This reads without the guard, so the answer may be outdated on return. It may also meet a
  // record just created but not yet written, which counts as live by its age.
  return readOwner(path::Join({qeltDir, "owner.lock"}));
}

std::string NoOwnerRemedy(std::string_view vaultRoot) {
  // The path is quoted for a shell so that the suggested commands can be pasted as they are; the
  // placeholder stays unquoted.
  const std::string v = vaultRoot.empty() ? std::string("<vault>") : shellpath::Quote(vaultRoot);
  return fmt::format(
      "no owning writer detected: nothing is indexing this vault, so notes you write or edit stay invisible to "
      "search. Fix: point your agent at `qelt mcp --vault {} --watch`, which elects itself the owner when nothing "
      "else holds the vault, or run `qelt watch {}` (or `qelt sync --watch {}` on a team vault) and leave it "
      "running.",
      v, v, v);
}

Status ensureVaultQeltDir(const std::string& dir) {
  QELT_TRY(fileutil::MkdirAll(dir, 0700));
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", dir, errno));
  const mode_t perm = st.st_mode & 07777;
  if (perm & 0077) {
    // MkdirAll does not narrow a folder that already exists, so group and other bits are removed
    // here: 0755 becomes 0700. A failure is only logged, and the claim goes on.
    if (chmod(dir.c_str(), perm & ~mode_t(0077)) != 0) {
      log::Warn("index: cannot narrow world-readable vault .qelt",
                {{"dir", dir}, {"mode", fmtx::FileMode(st.st_mode & 0777)}, {"err", fileutil::PathError("chmod", dir, errno)}});
    }
  }
  return Ok();
}

// ---- the guard lock ----

namespace {

// One per working folder in this process: a binary semaphore (it may be released by another
// thread than the one that took it, as a lease can be) and the number of users.
struct PathEntry {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool taken = false;
  // Guarded by the table's mutex, not by mu.
  int refs = 0;
};

std::mutex& TableMu() {
  // Allocated once and not destroyed, like the table below, so a guard released while static
  // objects are being torn down still finds both.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, std::shared_ptr<PathEntry>>& Table() {
  static auto* t = new std::map<std::string, std::shared_ptr<PathEntry>>;
  return *t;
}

void Unref(const std::string& key, const std::shared_ptr<PathEntry>& e) {
  std::lock_guard<std::mutex> lk(TableMu());
  // The last user removes the entry. Waiters are counted before they wait, so an entry someone
  // waits on stays in the table.
  if (--e->refs == 0) Table().erase(key);
}

void GiveBack(PathEntry& e) {
  std::lock_guard<std::mutex> lk(e.mu);
  e.taken = false;
  e.cv.notify_one();
}

}  // namespace

// Exclusive access to one working folder's record, in two layers: a semaphore among the threads of
// this process and a flock on owner.lock.guard among processes. It is not reentrant: a thread that
// holds it, directly or through a Lease, and takes it again for the same folder waits for itself.
class OwnerGuard {
 public:
  static Result<std::unique_ptr<OwnerGuard>> Take(const std::string& qeltDir, bool create) {
    // The absolute path is the key, so a relative and an absolute spelling of one folder meet at
    // the same semaphore.
    auto key = path::Abs(qeltDir);
    if (!key) return Fail(key.error());
    std::shared_ptr<PathEntry> entry;
    {
      std::lock_guard<std::mutex> lk(TableMu());
      auto& slot = Table()[*key];
      if (!slot) slot = std::make_shared<PathEntry>();
      entry = slot;
      // Counted under the table lock before the wait below, so that the present holder's Unref
      // cannot erase the entry and send a later caller to a different semaphore.
      ++entry->refs;
    }
    {
      std::unique_lock<std::mutex> lk(entry->mu);
      entry->cv.wait(lk, [&] { return !entry->taken; });
      entry->taken = true;
    }
    const std::string guardPath = path::Join({qeltDir, "owner.lock.guard"});
    // Without create, a missing guard file is an error instead of being made anew. For a folder
    // that was deleted, the heartbeat then ends, Held says false and acquireLease returns an empty
    // lease.
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = open(guardPath.c_str(), flags, 0600);
    if (fd < 0) {
      Error e = fileutil::PathError("open", guardPath, errno);
      // Each failure from here on has to undo both the semaphore and the count, or the next taker
      // in this process would wait forever.
      GiveBack(*entry);
      Unref(*key, entry);
      return Fail(e);
    }
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      Error e = fileutil::PathError("flock", guardPath, errno);
      close(fd);
      GiveBack(*entry);
      Unref(*key, entry);
      return Fail(e);
    }
    auto g = std::unique_ptr<OwnerGuard>(new OwnerGuard);
    g->fd_ = fd;
    g->key_ = *key;
    g->path_ = guardPath;
    g->entry_ = std::move(entry);
    return g;
  }

  Status Release() {
    if (fd_ < 0) return Ok();
    Error unlockErr, closeErr;
    if (flock(fd_, LOCK_UN) != 0) unlockErr = fileutil::PathError("flock", path_, errno);
    if (close(fd_) != 0) closeErr = fileutil::PathError("close", path_, errno);
    // Marks the guard as released, which makes a second call, or the destructor after an explicit
    // release, do nothing. The semaphore is given back even if the unlock or close failed.
    fd_ = -1;
    GiveBack(*entry_);
    Unref(key_, entry_);
    entry_.reset();
    if (auto j = Error::Join({unlockErr, closeErr})) return Fail(j);
    return Ok();
  }

  ~OwnerGuard() { (void)Release(); }

 private:
  OwnerGuard() = default;
  int fd_ = -1;
  std::string key_;
  std::string path_;
  std::shared_ptr<PathEntry> entry_;
};

namespace {

// Runs fn under the guard and joins its error with the release error.
Status WithGuard(const std::string& qeltDir, bool create, const std::function<Status()>& fn) {
  // fn runs with the guard held, so it must not call anything that takes the guard for the same
  // folder, such as Held or Release.
  QELT_ASSIGN_OR_RETURN(auto g, OwnerGuard::Take(qeltDir, create));
  auto st = fn();
  auto rel = g->Release();
  if (!rel) return Fail(Error::Join({st ? Error() : st.error(), rel.error()}));
  return st;
}

}  // namespace

// ---- Lease ----

Lease::Lease() = default;
Lease::Lease(std::unique_ptr<OwnerGuard> g) : guard_(std::move(g)) {}
Lease::Lease(Lease&&) noexcept = default;
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The lease held so far is given up first. Its release error is dropped, as in the destructor.
    Release();
    guard_ = std::move(o.guard_);
  }
  return *this;
}
Lease::~Lease() { Release(); }
void Lease::Release() {
  if (guard_) {
    (void)guard_->Release();
    guard_.reset();
  }
}

// ---- OwnerLock ----

struct OwnerLock::Heartbeat {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, like the wait in the thread.
  bool stop = false;
  // Lets Release run more than once: the thread is joined a single time, and a concurrent caller
  // waits until that join is over.
  std::once_flag once;
  std::thread thread;
};

OwnerLock::OwnerLock(std::string qeltDir, OwnerInfo info)
    : dir_(std::move(qeltDir)), path_(path::Join({dir_, "owner.lock"})), info_(std::move(info)),
      hb_(std::make_unique<Heartbeat>()) {}

OwnerLock::~OwnerLock() { (void)Release(); }

void OwnerLock::StartHeartbeat() {
  const auto interval = OwnerHeartbeatInterval();
  // The thread uses this object through a plain pointer, so it must have been joined before the
  // object goes away; the destructor sees to that through Release.
  hb_->thread = std::thread([this, interval] {
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(hb_->mu);
        // A stop request ends the wait at once, so a release does not have to sit out the rest of
        // the interval.
        if (hb_->cv.wait_until(lk, next, [&] { return hb_->stop; })) return;
      }
      // The deadline advances from the last deadline, not from now, so time spent waiting for the
      // guard does not add up. With 5000 ms the beats fall due at 5, 10 and 15 seconds.
      next += interval;
      bool keepGoing = false;
      auto st = WithGuard(dir_, /*create=*/false, [&]() -> Status {
        // The record is reread under the guard at each beat; touching the file unseen could keep a
        // successor's record fresh after that successor had died.
        OwnerInfo rec = ReadRecord(path_);
        if (rec.Nonce.empty() || rec.Nonce != info_.Nonce) return Ok();  // replaced or removed: done
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        struct timespec ts[2];
        ts[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        // The remainder leaves the part below one second: 1700000000123456789 ns gives 1700000000
        // seconds and 123456789 ns.
        ts[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
        ts[1] = ts[0];
        if (utimensat(AT_FDCWD, path_.c_str(), ts, 0) != 0 && errno == ENOENT) return Ok();
        keepGoing = true;  // other failures to touch the file are ignored
        return Ok();
      });
      if (!st || !keepGoing) return;
    }
  });
}

void OwnerLock::StopHeartbeat() {
  std::call_once(hb_->once, [this] {
    {
      std::lock_guard<std::mutex> lk(hb_->mu);
      // Set under the mutex so that the thread cannot miss the notification between testing the
      // flag and going to sleep.
      hb_->stop = true;
    }
    hb_->cv.notify_all();
    if (hb_->thread.joinable()) hb_->thread.join();
  });
}

Status OwnerLock::Release() {
  // The heartbeat is joined before the guard is taken. In the other order the thread could be
  // waiting for the guard that this call holds while this call waits for the thread.
  StopHeartbeat();
  return WithGuard(dir_, /*create=*/false, [&]() -> Status {
    OwnerInfo rec = ReadRecord(path_);
    if (rec.Nonce.empty() || rec.Nonce != info_.Nonce) return Ok();  // a successor's record stays
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(fileutil::PathError("remove", path_, errno));
    return Ok();
  });
}

// Compares nonces only and does not look at the record's age. A guard that cannot be taken counts
// as not held. The guard is free again on return, so a takeover may follow at once; acquireLease
// is the way to rule that out for a while.
bool OwnerLock::Held() const {
  bool held = false;
  auto st = WithGuard(dir_, /*create=*/false, [&]() -> Status {
    OwnerInfo rec = ReadRecord(path_);
    held = !rec.Nonce.empty() && rec.Nonce == info_.Nonce;
    return Ok();
  });
  return st && held;
}

// The lease keeps the guard, and a claimant needs the guard to replace the record, so ownership
// cannot change until the lease is released. This owner's own heartbeat waits for that time too.
// An empty lease means that the guard failed or the claim is gone.
Lease OwnerLock::acquireLease() const {
  auto g = OwnerGuard::Take(dir_, /*create=*/false);
  if (!g) return Lease();
  OwnerInfo rec = ReadRecord(path_);
  if (rec.Nonce.empty() || rec.Nonce != info_.Nonce) return Lease();  // the guard goes with g
  return Lease(std::move(*g));
}

// ---- the claim ----

namespace {

// Eight random bytes as 16 hex digits. They identify one claim, which a pid cannot do, since pids
// are reused and one process may claim repeatedly.
Result<std::string> NewNonce() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random nonce: {}", strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                     b[7]);
}

// Creates owner.lock exclusively and writes the record; a failed write leaves no file behind.
// Returns the open errno (0 on success) and any write/close error.
std::pair<int, Error> CreateRecord(const std::string& lockPath, const std::string& data) {
  // O_EXCL makes the test for an existing record and its creation a single step; an existing file
  // comes back as EEXIST.
  int fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, Error()};
  Error writeErr;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = fileutil::PathError("write", lockPath, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  Error closeErr;
  if (close(fd) != 0) closeErr = fileutil::PathError("close", lockPath, errno);
  if (writeErr || closeErr) {
    unlink(lockPath.c_str());
    return {0, Error::Join({writeErr, closeErr})};
  }
  return {0, Error()};
}

}  // namespace

// Prepares the whole record first, then creates it under the guard, so the work done while others
// wait stays short. The heartbeat starts only after the claim has succeeded and the guard is free
// again.
Result<std::shared_ptr<OwnerLock>> acquireOwnerLock(std::string_view qeltDirView, std::string_view role,
                                                    bool preemptible, bool mayPreempt) {
  const std::string qeltDir(qeltDirView);
  QELT_TRY(ensureVaultQeltDir(qeltDir));

  OwnerInfo info;
  info.PID = getpid();
  info.Host = LocalHostname();
  info.Role = std::string(role);
  info.Preemptible = preemptible;
  info.StartedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  QELT_ASSIGN_OR_RETURN(info.Nonce, NewNonce());
  const std::string data = info.JSON();
  const std::string lockPath = path::Join({qeltDir, "owner.lock"});

  bool claimed = false;
  auto st = WithGuard(qeltDir, /*create=*/true, [&]() -> Status {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
      auto [openErrno, writeErr] = CreateRecord(lockPath, data);
      if (openErrno == 0) {
        if (writeErr) return Fail(writeErr);
        claimed = true;
        return Ok();
      }
      if (openErrno != EEXIST) return Fail(fileutil::PathError("open", lockPath, openErrno));
      auto [holder, alive] = readOwner(lockPath);
      // A live holder is displaced only if the claimant may preempt and the holder is preemptible;
      // other live holders end the claim with their record in the error. A dead or stale record
      // goes on to the removal whatever its flags say.
      if (alive && (!mayPreempt || !holder.Preemptible)) return Fail(Error::Typed(OwnerHeldError{holder}));
      // Finding the record already gone is as good as removing it, and the next attempt creates
      // the new one.
      if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) {
        return Fail(fileutil::PathError("remove", lockPath, errno));
      }
    }
    // Reached when the second attempt also found a record; the error names whoever it shows now.
    return Fail(Error::Typed(OwnerHeldError{readOwner(lockPath).first}));
  });
  if (!st) {
    if (claimed) unlink(lockPath.c_str());  // the guard failed to release after a claim: give it back
    return Fail(st.error());
  }
  auto lock = std::shared_ptr<OwnerLock>(new OwnerLock(qeltDir, std::move(info)));
  lock->StartHeartbeat();
  return lock;
}

Result<std::shared_ptr<OwnerLock>> AcquireOwnerLock(std::string_view qeltDir, std::string_view role, bool preemptible) {
  // The two flags are opposites here: a preemptible claimant does not displace a live owner, while
  // a lasting one displaces a preemptible owner.
  return acquireOwnerLock(qeltDir, role, preemptible, !preemptible);
}

Result<std::shared_ptr<OwnerLock>> AcquireOneShotOwnerLock(std::string_view qeltDir, std::string_view role) {
  // Neither flag is set, so this claim fails against any live owner, and while it is live itself
  // it cannot be taken over.
  return acquireOwnerLock(qeltDir, role, false, false);
}

}  // namespace qelt::index
