// One command's use of the index under the owner claim: claim the vault's owner lock (neither
// preemptible nor preempting), open the writable store, and hand both back with one close
// function that closes the store and then releases the claim.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "index/owner_lock.h"
#include "index/store.h"

namespace qelt::index {

struct OneShotOpen {
  std::shared_ptr<Store> store;
  // The database was unreadable: it was moved aside to corruptAside and the index created anew.
  bool recovered = false;
  std::string corruptAside;
  // Closes the store, then releases the claim; errors of both are ignored. Safe to call twice.
  std::function<void()> close = [] {};
};

// Claims the vault with role (e.g. "qelt index") and opens the store allowing a layout change and
// the replacement of a corrupt file. While any live owner holds the vault the claim is refused
// with OwnerHeldError (ErrOwnerHeld). A failed open releases the claim before returning.
Result<OneShotOpen> openOneShotRebuild(std::string_view vaultDir, std::string_view role);

// As openOneShotRebuild, but a layout change is refused (OpenCurrentOwned) and no file is replaced.
Result<OneShotOpen> openOneShotCurrent(std::string_view vaultDir, std::string_view role);

// As openOneShotCurrent; while a live owner holds the vault, a read-only store instead (owned is
// then false and close only closes the store). Other failures come back without that fallback.
struct OneShotMaybeOwned {
  OneShotOpen open;
  bool owned = false;
};
Result<OneShotMaybeOwned> openOneShotCurrentOrReadOnly(std::string_view vaultDir, std::string_view role);

// The claim of a long-running owner (watch, sync --watch): not preemptible, so it takes the vault
// over from a live preemptible owner. The caller holds it for its lifetime and releases it.
Result<std::shared_ptr<OwnerLock>> claimIndexOwnership(std::string_view vaultDir, std::string_view role);

}  // namespace qelt::index
