#include "vault/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/fileutil.h"
#include "base/path.h"
#include "vault/cancellable.h"

namespace qelt::vault {

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.dev = static_cast<uint64_t>(st.st_dev);
  return s;
}

int64_t WallClockNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

constexpr size_t kChunk = 32 * 1024;

// Closes a descriptor on every path out of a read.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<int> openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  return fd;
}

// Reads up to n bytes into out (appending); returns the count read, 0 at end of file.
Result<size_t> readSome(int fd, const std::string& path, std::string& out, size_t n) {
  size_t old = out.size();
  out.resize(old + n);
  ssize_t got;
  do {
    got = ::read(fd, out.data() + old, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int e = errno;
    out.resize(old);
    return Fail(fileutil::PathError("read", path, e));
  }
  out.resize(old + static_cast<size_t>(got));
  return static_cast<size_t>(got);
}

FileInfo infoOf(const std::string& path, const struct stat& st);

// Reads the file to its end, or until limit bytes when limit >= 0. With check set, the context is
// checked after opening and after every chunk of at most kChunk bytes; without it, a file whose
// size is known is read in one call (and a second that finds its end). With info set, it gets the
// status of the open file, taken before the first byte is read.
Result<std::string> readFile(const Context* check, const std::string& path, int64_t limit,
                             std::optional<FileInfo>* info = nullptr) {
  Fd f;
  QELT_ASSIGN_OR_RETURN(f.fd, openRead(path));
  if (check) QELT_TRY(CheckContext(*check));
  std::string data;
  size_t expect = 0;  // one byte past the size the file had when opened, when it is known
  if (limit < 0 || info) {
    struct stat st;
    if (::fstat(f.fd, &st) == 0) {
      if (info) info->emplace(infoOf(path, st));
      if (limit < 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        expect = static_cast<size_t>(st.st_size) + 1;
        data.reserve(expect);
      }
    }
  }
  for (;;) {
    // Up to the size known, then in chunks (a file that grows is read to its end all the same).
    size_t want = kChunk;
    if (expect > data.size()) want = check ? std::min(kChunk, expect - data.size()) : expect - data.size();
    if (limit >= 0) {
      size_t left = static_cast<size_t>(limit) - data.size();
      if (left == 0) break;
      if (left < want) want = left;
    }
    QELT_ASSIGN_OR_RETURN(size_t got, readSome(f.fd, path, data, want));
    if (check) QELT_TRY(CheckContext(*check));
    if (got == 0) break;
  }
  return data;
}

FileInfo infoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = path::Base(path);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime_sec = st.st_mtim.tv_sec;
  fi.mtime_nsec = st.st_mtim.tv_nsec;
  fi.stamp = StampOf(st);
  return fi;
}

Result<FileInfo> statPath(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(fileutil::PathError(follow ? "stat" : "lstat", path, errno));
  return infoOf(path, st);
}

}  // namespace

Result<std::string> ReadFileContext(const Context& ctx, const std::string& path) {
  if (auto e = ctx.Err()) return Fail(e);
  if (detail::NeverEnds(ctx)) return readFile(nullptr, path, -1);
  return detail::RunCancellable<std::string>(ctx, [ctx, path]() { return readFile(&ctx, path, -1); });
}

Result<FileData> ReadFileWithInfoContext(const Context& ctx, const std::string& path) {
  if (auto e = ctx.Err()) return Fail(e);
  auto read = [](const Context* check, const std::string& path) -> Result<FileData> {
    FileData out;
    QELT_ASSIGN_OR_RETURN(out.data, readFile(check, path, -1, &out.info));
    return out;
  };
  if (detail::NeverEnds(ctx)) return read(nullptr, path);
  return detail::RunCancellable<FileData>(ctx, [ctx, path, read]() { return read(&ctx, path); });
}

Result<std::string> ReadFileHeadContext(const Context& ctx, const std::string& path, int64_t max_bytes) {
  if (max_bytes < 0) return Fail(Errorf("read file head: negative byte limit {}", max_bytes));
  return detail::RunCancellable<std::string>(
      ctx, [path, max_bytes]() { return readFile(nullptr, path, max_bytes); });
}

Result<FileInfo> StatContext(const Context& ctx, const std::string& path) {
  return detail::RunCancellable<FileInfo>(ctx, [path]() { return statPath(path, true); });
}

Result<FileInfo> LstatContext(const Context& ctx, const std::string& path) {
  return detail::RunCancellable<FileInfo>(ctx, [path]() { return statPath(path, false); });
}

}  // namespace qelt::vault
