// The owner claim on a vault's index: at most one process at a time holds `.qelt/owner.lock` and
// writes `.qelt/qelt.db`.
//
// - OwnerLock is this process's claim. It is shared (std::shared_ptr) because the index store keeps
//   it for its write lease. Its heartbeat thread touches the record every OwnerHeartbeatInterval()
//   until Release (or destruction, which releases too). All methods are thread-safe.
// - Whether the claim is still held is never cached: another process may take the record over at
//   any moment between two guard-lock holds, and Held/acquireLease then turn false for good.
// - The guard lock on `.qelt/owner.lock.guard` (flock, exclusive) is held around every change of
//   the record, every heartbeat and check, and every lease. Inside one process a per-path entry
//   serialises the threads first; neither is re-entrant: a thread that holds a Lease must drop it
//   before it claims, checks, releases or leases again for the same folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "index/errors.h"

namespace qelt::index {

inline constexpr std::chrono::seconds OwnerLockStaleAfter{30};
// 5 s; tests may shorten it (affects claims made afterwards).
std::chrono::milliseconds OwnerHeartbeatInterval();
void SetOwnerHeartbeatInterval(std::chrono::milliseconds d);

// The record in owner.lock, written as compact JSON with keys in this order.
struct OwnerInfo {
  int64_t PID = 0;
  std::string Host;
  std::string Role;
  bool Preemptible = false;
  int64_t StartedAt = 0;
  std::string Nonce;

  // The holder in one phrase: "qelt watch (pid 12 on host)", or "an unknown qelt process".
  std::string Describe() const;
  std::string JSON() const;
  bool empty() const { return PID == 0 && Host.empty() && Role.empty() && Nonce.empty(); }
};

// Decodes a record; anything unreadable, or a pid not above 0, is the empty record.
OwnerInfo DecodeOwnerInfo(std::string_view data);

// A claim refused because a live owner holds the vault. Unwraps to ErrOwnerHeld.
struct OwnerHeldError {
  OwnerInfo Info;
  std::string Error() const;
  qelt::Error Unwrap() const { return ErrOwnerHeld; }
};

class OwnerGuard;  // a held guard lock (internal)

// The write lease: while it lives, the guard lock is held and the record carried this claim's
// nonce when it was taken, so no other process can take the claim over.
class Lease {
 public:
  Lease();
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  explicit operator bool() const { return guard_ != nullptr; }
  void Release();

 private:
  friend class OwnerLock;
  explicit Lease(std::unique_ptr<OwnerGuard> g);
  std::unique_ptr<OwnerGuard> guard_;
};

class OwnerLock {
 public:
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();  // releases

  // Whether owner.lock still carries this claim's nonce (read under the guard lock); false when
  // the guard cannot be taken.
  bool Held() const;
  // Stops the heartbeat and removes owner.lock if it is still this claim's. Safe to repeat.
  Status Release();
  // The write lease; an empty Lease when the claim was taken over or the guard cannot be taken.
  Lease acquireLease() const;

  const OwnerInfo& info() const { return info_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<OwnerLock>> acquireOwnerLock(std::string_view, std::string_view, bool, bool);
  struct Heartbeat;
  OwnerLock(std::string qeltDir, OwnerInfo info);
  void StartHeartbeat();
  void StopHeartbeat();

  std::string dir_;
  std::string path_;
  OwnerInfo info_;
  std::unique_ptr<Heartbeat> hb_;
};

// The claim of a long-running owner or of a reconcile pass: a preemptible claimant may not preempt;
// one that is not preemptible may.
Result<std::shared_ptr<OwnerLock>> AcquireOwnerLock(std::string_view qeltDir, std::string_view role, bool preemptible);
// The claim of one command's use of the index: neither preemptible nor preempting.
Result<std::shared_ptr<OwnerLock>> AcquireOneShotOwnerLock(std::string_view qeltDir, std::string_view role);
Result<std::shared_ptr<OwnerLock>> acquireOwnerLock(std::string_view qeltDir, std::string_view role, bool preemptible,
                                                    bool mayPreempt);

// Reads <qeltDir>/owner.lock without the guard: the record and whether its owner counts as alive.
std::pair<OwnerInfo, bool> OwnerStatus(std::string_view qeltDir);
// Whether the record at path counts as alive, with the record.
std::pair<OwnerInfo, bool> readOwner(const std::string& lockPath);

// The advice given when no live owner exists.
std::string NoOwnerRemedy(std::string_view vaultRoot);

// Creates the working folder (0700) when missing and clears its group and other permission bits.
Status ensureVaultQeltDir(const std::string& dir);

}  // namespace qelt::index
