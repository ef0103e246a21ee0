#include "index/oneshot_reconcile.h"

#include <memory>
#include <vector>

#include "base/path.h"
#include "index/owner_lock.h"
#include "index/owner_wait.h"

namespace qelt::index {

namespace {

// The errors that are present, joined in order; nothing when none is.
Status joined(std::initializer_list<Error> errs) {
  std::vector<Error> present;
  for (const auto& e : errs) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return Ok();
  return Fail(Error::Join(present));
}

Error errOf(const Status& st) { return st ? Error() : st.error(); }

// Opens the index read-only and waits for the live owner; the store is closed before returning.
// openErr receives the failure of the read-only open, wait's result is returned. An owner may be in
// its first full write: the wait is for that too.
Status waitReadOnly(const Context& ctx, std::string_view vaultDir, const ownerCatchUpWait& wait, Error& openErr) {
  auto ro = OpenReadOnlyToAwaitOwner(vaultDir);
  if (!ro) {
    openErr = ro.error();
    return Fail(ro.error());
  }
  Status st = wait(ctx, **ro, vaultDir, defaultOwnerWaitLimit());
  (void)(*ro)->Close();
  return st;
}

}  // namespace

Status reconcileOneShotThroughOwnerWithHooks(const Context& ctx, std::string_view vaultDir, std::string_view role,
                                             const ownerCatchUpWait& wait, const oneShotIndexReconcile& reconcile) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto lock = AcquireOwnerLock(path::Join({vaultDir, ".qelt"}), role, true);
  if (!lock) {
    if (!errors::Is(lock.error(), ErrOwnerHeld)) return Fail(lock.error());
    Error openErr;
    return waitReadOnly(ctx, vaultDir, wait, openErr);
  }
  std::shared_ptr<OwnerLock> owner = *lock;

  auto store = OpenOwned(vaultDir, owner);
  if (!store) {
    // Whether the claim still stands decides what the failure means; after the release the record
    // is gone and a takeover would look like success.
    const bool held = owner->Held();
    const Error releaseErr = errOf(owner->Release());
    if (held) return joined({store.error(), releaseErr});
    // Taken over between the claim and the open: the new owner indexes; wait for it.
    Error roErr;
    Status waited = waitReadOnly(ctx, vaultDir, wait, roErr);
    if (roErr) return joined({store.error(), releaseErr, roErr});
    return joined({releaseErr, errOf(waited)});
  }

  auto rec = reconcile(**store, vaultDir);
  const Error recErr = rec ? Error() : rec.error();
  const bool held = owner->Held();
  const Error closeErr = errOf((*store)->Close());
  const Error releaseErr = errOf(owner->Release());
  if (held) return joined({recErr, closeErr, releaseErr});
  if (recErr && !errors::Is(recErr, ErrReadOnly)) return joined({recErr, closeErr, releaseErr});
  // Taken over during the pass: whatever it wrote, the new owner decides what is indexed now.
  Error roErr;
  Status waited = waitReadOnly(ctx, vaultDir, wait, roErr);
  if (roErr) return joined({closeErr, releaseErr, roErr});
  return joined({closeErr, releaseErr, errOf(waited)});
}

Status reconcileOneShotThroughOwnerWithWait(const Context& ctx, std::string_view vaultDir, std::string_view role,
                                            const ownerCatchUpWait& wait) {
  return reconcileOneShotThroughOwnerWithHooks(ctx, vaultDir, role, wait,
                                               [](Store& s, std::string_view root) { return Reconcile(s, root); });
}

Status reconcileOneShotThroughOwner(const Context& ctx, std::string_view vaultDir, std::string_view role) {
  return reconcileOneShotThroughOwnerWithWait(
      ctx, vaultDir, role,
      [](const Context& c, Store& s, std::string_view root, std::chrono::nanoseconds bound) {
        return AwaitOwnerCaughtUp(s, c, root, bound);
      });
}

}  // namespace qelt::index
