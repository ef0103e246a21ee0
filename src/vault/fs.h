// Cancellable file access for the vault: whole-file and head reads and status calls that a caller
// can abandon when its context ends.
//
// Each operation with a context that can end runs its blocking system calls on a worker thread of
// its own. The worker owns its buffers and hands its single result over through shared state, so a
// caller that returns early (with the context's error) leaves nothing on its stack for the worker to
// touch; the worker finishes alone and its result is dropped. With Context::Background() the call
// runs on the calling thread. All functions are safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qelt::vault {

// What a stat tells of one version of a file: its size, both times to the nanosecond and which
// file it is. Any write changes the change time (ctime), which no tool can set back, and a file
// renamed into place brings another inode; so a file whose stamp is the same as when it was read
// still holds the bytes that were read, unless it changed within the same tick of the file
// system's clock as that read (see RacilyClean).
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const struct stat& st);

// How far a file's change time must lie before the moment it was read for that read to stand for
// the file: file times come from a coarse clock, and some file systems keep them to the second or
// to two seconds, so a later write within that span may give the file the very stamp it had.
inline constexpr int64_t kRacyWindowNs = 2'000'000'000;
// Whether a file read at readAtNs (wall clock, taken before the file was opened) with the given
// stamp can be trusted to still hold what was read while its stamp stays the same: its last change
// lies clearly before the read. A file changed at or after that (or dated in the future) must be
// read again to be sure.
inline bool RacilyClean(const FileStamp& st, int64_t readAtNs) {
  return readAtNs > 0 && st.mtimeNs < readAtNs - kRacyWindowNs && st.ctimeNs < readAtNs - kRacyWindowNs;
}
// The wall clock in Unix nanoseconds.
int64_t WallClockNs();

// The status of one file, as a stat or lstat call reported it.
struct FileInfo {
  std::string name;  // the last element of the path that was asked about
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: file kind and permission bits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  FileStamp stamp;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  // Modification time in whole Unix seconds.
  int64_t ModTimeUnix() const { return mtime_sec; }
};

// The whole file. With a context that can end, the worker reads in 32 KiB chunks and checks the
// context after each; an ended context gives its error and no data. Errors keep the
// "open <path>: <reason>" / "read <path>: <reason>" shape.
Result<std::string> ReadFileContext(const Context& ctx, const std::string& path);

// The whole file, as ReadFileContext reads it, with the status of the file it read: taken from the
// open file before its first byte is read, so its modification time is never newer than the bytes.
// No status when that call failed.
struct FileData {
  std::string data;
  std::optional<FileInfo> info;
};
Result<FileData> ReadFileWithInfoContext(const Context& ctx, const std::string& path);

// At most max_bytes from the start of the file; a shorter file is no error. A negative limit fails
// with "read file head: negative byte limit <n>".
Result<std::string> ReadFileHeadContext(const Context& ctx, const std::string& path, int64_t max_bytes);

// The status of path, following (Stat) or not following (Lstat) a final symbolic link.
Result<FileInfo> StatContext(const Context& ctx, const std::string& path);
Result<FileInfo> LstatContext(const Context& ctx, const std::string& path);

}  // namespace qelt::vault
