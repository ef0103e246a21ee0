// The thin seam between the durable file steps (the sync round's, and the conflict resolutions' of
// cmd/resolution_steps.h) and the file system. In production it is empty and
// every call goes to the system. Tests install hooks to act at an exact moment inside a step (edit,
// delete or create a file while the step runs) or to make link() or a directory fsync fail.
//
// The hooks are process-wide: install them only from a test that runs the steps on one thread, and
// remove them (ScopedFsHooks does) before it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qelt::qeltclient {

// Moments inside the steps at which FsHooks::at runs; `path` is the absolute path the step is on.
enum class FsPoint {
  CaptureRead,   // a capture has read the live file whole, before it takes the path's status again
  CaptureMoved,  // a capture has moved the live file aside to its guard sibling or capture name
  BeforeLink,    // a publication's temporary file is complete, before it is linked at the target
};

struct FsHooks {
  std::function<void(FsPoint, const std::string& path)> at;
  // Overrides: nothing does the real call; a value is the errno to fail with (0: pretend success).
  std::function<std::optional<int>(const std::string& from, const std::string& to)> link;
  std::function<std::optional<int>(const std::string& dir)> fsyncDir;
};

// Installs hooks (nullptr removes them).
void SetFsHooks(std::shared_ptr<const FsHooks> hooks);

// Installs hooks for a scope.
class ScopedFsHooks {
 public:
  explicit ScopedFsHooks(FsHooks hooks) { SetFsHooks(std::make_shared<const FsHooks>(std::move(hooks))); }
  ~ScopedFsHooks() { SetFsHooks(nullptr); }
  ScopedFsHooks(const ScopedFsHooks&) = delete;
  ScopedFsHooks& operator=(const ScopedFsHooks&) = delete;
};

namespace fsseam {
// What the steps call. Link returns 0 or an errno; FsyncDir 0, the errno of the fsync, or minus
// the errno of opening the directory.
void At(FsPoint point, const std::string& path);
int Link(const std::string& from, const std::string& to);
int FsyncDir(const std::string& dir);
}  // namespace fsseam

}  // namespace qelt::qeltclient
