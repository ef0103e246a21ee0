/*
 * Opens a vault's index for the length of one command. An owned open takes the owner lock in the
 * vault's .qelt folder first, opens the store under it, and returns a close function that shares
 * ownership of both. When another owner holds the vault, one variant falls back to a read-only
 * store with no lock behind it. The long-running claim is taken without opening a store.
 */
#include "index/oneshot.h"

#include <functional>
#include <mutex>

#include "base/path.h"

namespace qelt::index {

namespace {

// Closes the store, then releases the owner lock, on the first call only.
std::function<void()> closeOnce(std::shared_ptr<Store> store, std::shared_ptr<OwnerLock> lock) {
  // The flag sits on the heap because std::function copies its target: copies of the returned
  // function share one flag, so the close still happens once among them.
  auto once = std::make_shared<std::once_flag>();
  return [store = std::move(store), lock = std::move(lock), once] {
    std::call_once(*once, [&] {
      (void)store->Close();
      (void)lock->Release();
    });
  };
}

}  // namespace

Result<OneShotOpen> openOneShotRebuild(std::string_view vaultDir, std::string_view role) {
  QELT_ASSIGN_OR_RETURN(std::shared_ptr<OwnerLock> lock,
                        AcquireOneShotOwnerLock(path::Join({vaultDir, ".qelt"}), role));
  auto opened = OpenRebuildOwned(vaultDir, lock);
  if (!opened) {
    (void)lock->Release();
    return Fail(opened.error());
  }
  OneShotOpen out;
  out.store = std::move(opened->store);
  out.recovered = opened->recovered;
  out.corruptAside = opened->corruptAside;
  out.close = closeOnce(out.store, lock);
  return out;
}

Result<OneShotOpen> openOneShotCurrent(std::string_view vaultDir, std::string_view role) {
  QELT_ASSIGN_OR_RETURN(std::shared_ptr<OwnerLock> lock,
                        AcquireOneShotOwnerLock(path::Join({vaultDir, ".qelt"}), role));
  auto opened = OpenCurrentOwned(vaultDir, lock);
  if (!opened) {
    (void)lock->Release();
    return Fail(opened.error());
  }
  OneShotOpen out;
  out.store = std::move(*opened);
  out.close = closeOnce(out.store, lock);
  return out;
}

Result<OneShotMaybeOwned> openOneShotCurrentOrReadOnly(std::string_view vaultDir, std::string_view role) {
  auto owned = openOneShotCurrent(vaultDir, role);
  if (owned) return OneShotMaybeOwned{std::move(*owned), true};
  // Only a held vault leads to the fallback; a refused layout or an I/O failure goes back to the
  // caller instead of being hidden behind a read-only store.
  if (!errors::Is(owned.error(), ErrOwnerHeld)) return Fail(owned.error());
  QELT_ASSIGN_OR_RETURN(std::unique_ptr<Store> ro, OpenReadOnly(vaultDir));
  OneShotMaybeOwned out;
  out.open.store = std::move(ro);
  out.open.close = [store = out.open.store] { (void)store->Close(); };
  return out;
}

Result<std::shared_ptr<OwnerLock>> claimIndexOwnership(std::string_view vaultDir, std::string_view role) {
  return AcquireOwnerLock(path::Join({vaultDir, ".qelt"}), role, false);
}

}  // namespace qelt::index
