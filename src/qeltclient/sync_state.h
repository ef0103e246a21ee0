// What a vault keeps for team sync and the routines that turn one hub reply into file changes.
//
//   - `.qelt/sync.json` (syncState): the hub head last reached and the baseline, the content hash
//     of every note as it was when the vault last agreed with the hub. A note whose file differs
//     from its baseline hash (or that has none) is a local change.
//   - the per-vault sync lock: an in-process table of reference-counted mutexes, then flock on
//     `.qelt/sync.lock`, so two rounds of one vault never overlap, in one process or several.
//   - the checks a whole reply passes before a single file is written;
//   - applying the hub's deltas and tombstones so that a local edit always wins: the incoming
//     version is parked beside it in a conflict sibling instead;
//   - the baseline rules: everything that did not reach the hub stays marked as changed.
//
// Every file of the vault is touched only through the durable steps of durable.h. The root files
// (qelt.toml, .gitattributes) are owned by the hub: pulled, never pushed, never in the baseline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "syncproto/syncproto.h"

namespace qelt::qeltclient {

// Path -> content hash.
using Hashes = std::map<std::string, std::string>;

struct syncState {
  std::string head_sha;
  Hashes hashes;
  int64_t tomb_seq = 0;     // omitted when 0
  std::string vault_id;     // omitted when empty
  std::string hub_url;      // omitted when empty
};

std::string statePath(const std::string& vaultDir);
// Never fails: a missing file is the empty state; one that does not decode is logged and empty.
syncState readState(const std::string& vaultDir);
Status writeState(const std::string& vaultDir, const syncState& s);
std::string encodeState(const syncState& s);

// The release function of a held sync lock; only its first call acts.
class SyncLockRelease {
 public:
  SyncLockRelease() = default;
  explicit SyncLockRelease(std::function<void()> f) : f_(std::move(f)) {}
  SyncLockRelease(SyncLockRelease&& o) noexcept : f_(std::move(o.f_)) { o.f_ = nullptr; }
  SyncLockRelease& operator=(SyncLockRelease&& o) noexcept {
    if (this != &o) {
      (*this)();
      f_ = std::move(o.f_);
      o.f_ = nullptr;
    }
    return *this;
  }
  ~SyncLockRelease() { (*this)(); }
  void operator()() {
    if (f_) {
      auto f = std::move(f_);
      f_ = nullptr;
      f();
    }
  }

 private:
  std::function<void()> f_;
};
// Blocks, without a time limit, while another task or process runs a round of this vault.
Result<SyncLockRelease> acquireVaultSyncLock(const std::string& vaultDir);
// The number of vaults with an entry in the in-process table (tests).
size_t localVaultLockEntries();

// Go's standard base64 (with padding; CR and LF ignored).
std::string base64Encode(std::string_view in);
Result<std::string> base64Decode(std::string_view in);

struct Outbox {
  std::vector<syncproto::OutboxItem> items;  // upserts in walk order, then deletes
  Hashes current;
};
Result<Outbox> computeOutbox(const std::string& vaultDir, const Hashes& previous);
// The current hashes alone (computeOutbox against an empty baseline without building the items).
Result<Hashes> currentHashes(const std::string& vaultDir);
Result<Outbox> computeOutboxItems(const std::string& vaultDir, const Hashes& previous, bool items);

// The name under which two paths would be one file on a case-insensitive or normalising file
// system; nothing for a path that may not sync.
std::optional<std::string> clientPathCollisionKey(std::string_view p);

// The longest head id the client stores.
inline constexpr size_t maxHeadBytes = 256;

// Every delta's operation, path (refused by safeNotePath: the whole list fails), aliasing and
// content.
Status validateDeltas(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas);
// A head: non-empty, at most maxHeadBytes of printable ASCII without blanks.
Status validateHead(std::string_view head);
// The whole reply before anything is written: head, deltas, tombstones, rejected paths and the
// paths of conflicts; the first fault fails the round.
Status validateSyncResponse(const std::string& vaultDir, const std::vector<syncproto::OutboxItem>& sent,
                            const syncproto::SyncResponse& resp);

struct pathProtection {
  bool present = false;  // keep the local file when it exists
  bool missing = false;  // keep the local absence when it is missing
};
struct park {
  std::string note;
  std::string sibling;
};
struct Parks {
  std::vector<park> parks;
  Error err;
};
Parks applyDeltas(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas, const Hashes& sent,
                  const std::map<std::string, pathProtection>& protections);

struct Dropped {
  std::vector<std::string> paths;
  Error err;
};
Dropped dropTombstoned(const std::string& vaultDir, const std::vector<std::string>& tombstones, const Hashes& base,
                       std::vector<park>* parks);
Dropped dropFullReconcileOrphans(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas,
                                 const std::vector<std::string>& tombstones, const Hashes& base,
                                 std::vector<park>* parks);
struct Quarantined {
  std::vector<park> parks;
  std::vector<std::string> removed;
  Error err;
};
Quarantined quarantineUntrustedTombstones(const std::string& vaultDir, const std::vector<syncproto::Delta>& deltas,
                                          const std::vector<std::string>& tombstones);

void keepParkedDirty(Hashes& current, const Hashes& base, const std::vector<park>& parks);
void keepWindowEditsDirty(Hashes& current, const Hashes& sent, const std::vector<syncproto::Delta>& deltas,
                          const std::vector<std::string>& dropped);
void keepDeferredDirty(Hashes& current, const Hashes& base, const std::vector<std::string>& paths);

// A note whose path is empty but whose bytes sit in an "upsert-guard" or "delete-guard" capture
// (a round was killed between moving the note aside and publishing what replaces it) is linked
// back to its path, never over anything, so the next outbox does not read it as deleted. Only
// paths in the baseline are considered. Returns the note paths restored.
Result<std::vector<std::string>> restoreInterruptedCaptures(const std::string& vaultDir, const Hashes& base);
// Removes the hidden temporary files (".qelt-new-*", ".qelt-tmp-*") that a killed round left in the
// vault's folders and in ".qelt". Only sync steps make them, under the vault's sync lock, which the
// caller holds; so any found is a leftover. Returns the paths removed.
Result<std::vector<std::string>> sweepInterruptedTemps(const std::string& vaultDir);

}  // namespace qelt::qeltclient
