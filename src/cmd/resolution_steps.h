// The file steps of `qelt conflicts resolve`: removing a parked sibling and writing the parked
// version over its note, without ever losing a version that changed while the command ran.
//
// Stricter than the sync round's own steps (qeltclient/durable.h): the command may only claim that
// the chosen bytes landed, or that a sibling was dropped, when every file involved still held
// exactly the bytes the command read and showed, and every change (directory entries included) is
// flushed before it is reported. So:
//   - an input is first moved aside to a capture name (a sibling of the base note, user field
//     "resolve-race") after a stable read, and the moved bytes are compared with what was shown;
//     anything newer is linked straight back;
//   - a publication hard-links a complete, flushed hidden file (".qelt-resolve-exclusive-*") at its
//     name, which never replaces anything; a name taken meanwhile is an error, never overwritten;
//   - hard links and directory flushes are proven before anything moves (a probe file
//     ".qelt-resolution-link-probe-*" and its ".link" twin; a flush of the directory);
//   - every failure keeps both versions and says where the bytes are.
// An input found changed gives an error wrapping errConflictInputChanged.
//
// No locks: any other program may write, rename or delete the same files at any moment. The file
// system calls that tests need to steer go through qeltclient's seam (qeltclient/fs_seam.h): the
// moments CaptureRead, CaptureMoved and BeforeLink, link() and the directory fsync. Paths are
// absolute throughout. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelt::cmd {

// "a conflict-resolution input changed after it was observed"
extern const Error errConflictInputChanged;

// One input moved aside to a capture name.
struct resolutionCapture {
  std::string path;      // where the captured bytes are now
  std::string original;  // where they were: the sibling or the base note
  std::string base;      // the base note of this resolution
  std::string observed;  // the bytes the command read from original and acted on
  // A sibling was captured: a file that appears again at its name stops the removal.
  bool originalMustBeGone = false;
};

// Moves the old base aside (when it existed) and publishes replacement at its path. Success: the
// replacement is at the base path and flushed; the capture of the old base is returned for the
// caller to discard later. Failure: nothing changed, or the message says where the bytes are; a
// base that appeared during publication gives errConflictInputChanged.
Result<std::optional<resolutionCapture>> replaceBaseIfUnchanged(const std::string& base, std::string_view observedBase,
                                                                bool baseExisted, std::string_view replacement);
// Removes the sibling only while it holds observedSibling and the base holds observedBase;
// otherwise puts it back. A plain not-found error means the sibling was gone before its capture.
Status removeConflictSiblingIfUnchanged(const std::string& sibling, const std::string& base,
                                        std::string_view observedSibling, std::string_view observedBase);
// Removes a capture while it still holds its observed bytes and, for a sibling, while the
// sibling's name stays free; otherwise keeps it and fails with errConflictInputChanged.
Status discardResolutionCapture(const std::optional<resolutionCapture>& c);
// Links the capture back at its original name, flushes, then removes the capture name.
Status restoreResolutionCapture(const resolutionCapture& c);
// Moves input aside after a stable read; the capture holds exactly observed, or the input is put
// back and the step fails.
Result<resolutionCapture> captureObservedFile(const std::string& input, const std::string& base,
                                              std::string_view observed);
// A free capture name beside base (8 tries).
Result<std::string> newResolutionCapturePath(const std::string& base);
// Publishes data at path (directories made 0755) only when nothing is there; an existing name is
// an error wrapping fileutil::ErrExist.
Status writeFileExclusiveDurable(const std::string& path, std::string_view data, mode_t perm);
// Whether hard links can be made in dir.
Status probeResolutionHardLinks(const std::string& dir);
// Removes path, flushing its directory before and after with syncDir.
Status removeConflictSiblingWithSync(const std::string& path, const std::function<Status(const std::string&)>& syncDir);
Status removeConflictSibling(const std::string& path);
// One flush of dir: whether it can be flushed at all.
Status resolutionDurabilityProbe(const std::string& dir);
// Opens dir and fsyncs it.
Status resolutionSyncDir(const std::string& dir);

// Whether err is itself a not-found error of a file operation (not one wrapped or joined).
bool isPlainNotFound(const Error& err);

}  // namespace qelt::cmd
