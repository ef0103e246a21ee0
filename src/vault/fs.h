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

// The status of one file, as a stat or lstat call reported it.
struct FileInfo {
  std::string name;  // the last element of the path that was asked about
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: file kind and permission bits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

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
