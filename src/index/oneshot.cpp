#include "index/oneshot.h"

#include <mutex>

#include "base/path.h"

namespace qelt::index {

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
  auto once = std::make_shared<std::once_flag>();
  out.close = [store = out.store, lock, once] {
    std::call_once(*once, [&] {
      (void)store->Close();
      (void)lock->Release();
    });
  };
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
  auto once = std::make_shared<std::once_flag>();
  out.close = [store = out.store, lock, once] {
    std::call_once(*once, [&] {
      (void)store->Close();
      (void)lock->Release();
    });
  };
  return out;
}

Result<OneShotMaybeOwned> openOneShotCurrentOrReadOnly(std::string_view vaultDir, std::string_view role) {
  auto owned = openOneShotCurrent(vaultDir, role);
  if (owned) return OneShotMaybeOwned{std::move(*owned), true};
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
