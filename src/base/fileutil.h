// Durable file helpers used by every writer of notes and `.qelt/` state. Errors are wrapped with
// the operation and path in Go's os.PathError shape ("open <path>: <strerror>").
#pragma once

#include <errno.h>
#include <unistd.h>

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qelt::fileutil {

// Closes a descriptor once, on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close error (errno), 0 on success.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A Go-style error for a failed system call: "<op> <path>: <strerror(errno)>"; errno-identity
// sentinels below let callers test the cause.
Error PathError(std::string_view op, std::string_view path, int err);
// Sentinels matched by PathError causes (errors::Is): ENOENT, EEXIST, EACCES/EPERM.
extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrPermission;
// The errno inside a PathError (0 when there is none).
int Errno(const Error& e);
// The parts of a PathError, found with errors::As<PathErrorInfo>.
struct PathErrorInfo {
  std::string op;
  std::string path;
  int err = 0;
  std::string Error() const;
  qelt::Error Unwrap() const;  // the matching sentinel, or nil
};
// The text Go gives an errno ("no such file or directory").
std::string ErrnoText(int err);

// Writes all of data to fd, retrying short writes and EINTR; returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

// open(2) with O_CLOEXEC added, retried on EINTR; the descriptor or -1 with errno set.
int OpenRetry(const std::string& path, int flags, mode_t mode = 0);
// Reads fd from where it stands to its end into out (cleared first); returns 0 or the errno.
int ReadAll(int fd, std::string& out);

Result<std::string> ReadFile(const std::string& path);
// Creates path exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) with mode (not masked by the umask), writes
// data, fsyncs the file and its directory. Removes the partial file on any failure after create.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);
// Writes data to a temporary file in path's directory, fsyncs it, renames it over path and fsyncs
// the directory. The temporary file is removed on every failure path. mode is applied exactly.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status FsyncDir(const std::string& dir);
// mkdir -p with mode for created folders.
Status MkdirAll(const std::string& path, mode_t mode);

// An exclusive flock(2) on a file, held while the object lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Opens (creating with mode) and locks path, waiting until granted.
  static Result<FileLock> Acquire(const std::string& path, mode_t mode = 0600);
  // As Acquire but does not wait: ErrExist-free failure with EWOULDBLOCK when held elsewhere.
  static Result<FileLock> TryAcquire(const std::string& path, mode_t mode = 0600);
  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace qelt::fileutil
