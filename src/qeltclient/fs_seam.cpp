/*
 * Runs the link and directory fsync calls of the durable steps, letting an installed hook act or
 * answer first. The hook set is process-wide and guarded by a mutex.
 */
#include "qeltclient/fs_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qelt::qeltclient {

namespace {

std::mutex gMu;
std::shared_ptr<const FsHooks> gHooks;

// The returned reference keeps the set alive while its hook runs, even if SetFsHooks replaces it
// meanwhile.
std::shared_ptr<const FsHooks> hooks() {
  std::lock_guard<std::mutex> lk(gMu);
  return gHooks;
}

}  // namespace

void SetFsHooks(std::shared_ptr<const FsHooks> h) {
  std::lock_guard<std::mutex> lk(gMu);
  gHooks = std::move(h);
}

namespace fsseam {

void At(FsPoint point, const std::string& path) {
  if (auto h = hooks(); h && h->at) h->at(point, path);
}

int Link(const std::string& from, const std::string& to) {
  if (auto h = hooks(); h && h->link) {
    if (auto e = h->link(from, to)) return *e;
  }
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FsyncDir(const std::string& dir) {
  if (auto h = hooks(); h && h->fsyncDir) {
    if (auto e = h->fsyncDir(dir)) return *e;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;  // negative: the open failed, not the fsync
  // errno is saved before close can overwrite it.
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace fsseam

}  // namespace qelt::qeltclient
