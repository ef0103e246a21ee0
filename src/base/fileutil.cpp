/*
 * Reads, writes and locks files through POSIX calls and turns failures into errors that carry the
 * operation, the path and the errno. Both whole-file writers fill a fresh file through the same
 * helper, which sets the mode, writes, syncs and closes in that order, and then sync the directory
 * so that the new name is durable too. The locking half keeps an flock for as long as its
 * descriptor stays open, so moving or closing that descriptor moves or ends the lock.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/path.h"

namespace qelt::fileutil {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 are accepted, the next round
    // offers the remaining 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s != nullptr ? s : ("errno " + std::to_string(err));
  // The C library capitalises its messages; keep acronyms ("RFS specific error") as they are.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathErrorInfo::Error() const { return op + " " + path + ": " + ErrnoText(err); }

qelt::Error PathErrorInfo::Unwrap() const {
  switch (err) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
    // A directory that still has entries counts as "already exists", like EEXIST.
    case ENOTEMPTY:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    default:
      return qelt::Error();
  }
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::Typed(PathErrorInfo{std::string(op), std::string(path), err});
}

int Errno(const Error& e) {
  const auto* info = errors::As<PathErrorInfo>(e);
  return info != nullptr ? info->err : 0;
}

namespace {



// Writes data to the open file, applies mode exactly, syncs and closes it.
Status FillAndClose(Fd& fd, const std::string& name, std::string_view data, mode_t mode) {
  // The mode given to open is cut by the umask; fchmod is not, so the exact bits are set here,
  // before any data is written.
  if (::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", name, errno));
  if (int e = WriteAll(fd.get(), data)) return Fail(PathError("write", name, e));
  // Syncing before the close, and so before a later rename, keeps a crash from leaving the final
  // name on a file whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", name, errno));
  if (int e = fd.Close()) return Fail(PathError("close", name, e));
  return Ok();
}

// Each thread seeds its own generator once, so no lock is needed. Uniqueness is not promised; the
// O_EXCL open in WriteFileAtomic catches a clash.
std::string TempSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

}  // namespace

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int ReadAll(int fd, std::string& out) {
  out.clear();
  struct stat st{};
  // The size is just a hint to avoid regrowth. The loop below still reads until end of file, so a
  // file that grows or a pipe is read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int raw = OpenRetry(path, O_RDONLY);
  if (raw < 0) return Fail(PathError("open", path, errno));
  Fd fd(raw);
  std::string out;
  if (int err = ReadAll(fd.get(), out); err != 0) return Fail(PathError("read", path, err));
  return out;
}

Status FsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir, errno));
  // Some file systems cannot sync a directory and say so with EINVAL; there is nothing more to do.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return Ok();
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  Status st = FillAndClose(fd, path, data, mode & 07777);
  if (st) st = FsyncDir(path::Dir(path));
  // O_EXCL succeeded, so the file was created by this call; an existing file makes the open fail
  // and returns before this unlink.
  if (!st) ::unlink(path.c_str());
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const std::string dir = path::Dir(path);
  const std::string prefix = path::Join({dir, "." + path::Base(path) + ".tmp"});
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = prefix + TempSuffix();
    // Stays 0600 until FillAndClose applies the requested mode. A name already in use gives EEXIST
    // and another suffix; other errors end the loop.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return Fail(PathError("createtemp", prefix + "*", errno));
  Fd fd(raw);
  Status st = FillAndClose(fd, tmp, data, mode & 07777);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(PathError("rename", tmp + " " + path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename has already happened, so a failure here is reported with the new contents in place.
  return FsyncDir(dir);
}

Status MkdirAll(const std::string& p, mode_t mode) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // Make sure the parent exists, then create this one.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  // For "a/b//", i stops at 3 and j at 2, so the parent is "a". With j at 0 or 1 the parent is the
  // working directory or the root, and the recursion ends.
  if (j > 1) QELT_TRY(MkdirAll(p.substr(0, j - 1), mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    int e = errno;
    // "foo/." and a racing creator both end here with the directory in place.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, e));
  }
  return Ok();
}

// The source gives up its descriptor, or its destructor would close it and drop the lock just
// moved.
FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // Without this check a self-move would release the lock and then store -1.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
  }
}

namespace {

// Returns a raw descriptor that the caller must own. The file is not truncated, and with wait
// false a lock held elsewhere fails with EWOULDBLOCK.
Result<int> OpenAndLock(const std::string& path, mode_t mode, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("flock", path, e));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t mode) {
  QELT_ASSIGN_OR_RETURN(int fd, OpenAndLock(path, mode, true));
  FileLock l;
  l.fd_ = fd;
  return l;
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, mode_t mode) {
  QELT_ASSIGN_OR_RETURN(int fd, OpenAndLock(path, mode, false));
  FileLock l;
  l.fd_ = fd;
  return l;
}

}  // namespace qelt::fileutil
