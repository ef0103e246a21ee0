/*
 * Holds one process-wide callback behind a mutex and runs it on request.
 */
#include "index/code_relink.h"

#include <mutex>
#include <utility>

namespace qelt::index {

namespace {
std::mutex relinkMu;
NoteCodeRelink& relinkHook() {
  static NoteCodeRelink hook;
  return hook;
}
}  // namespace

void SetNoteCodeRelink(NoteCodeRelink relink) {
  std::lock_guard<std::mutex> lk(relinkMu);
  relinkHook() = std::move(relink);
}

Result<int64_t> RelinkNotesToCode(Store& s, const Context& ctx, std::string_view vaultRoot) {
  NoteCodeRelink hook;
  {
    // Copies the hook and calls it after unlocking, so a long rebuild doesn't block
    // SetNoteCodeRelink.
    std::lock_guard<std::mutex> lk(relinkMu);
    hook = relinkHook();
  }
  if (!hook) return int64_t{0};
  return hook(s, ctx, vaultRoot);
}

}  // namespace qelt::index
