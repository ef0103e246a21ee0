#include "watch/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileutil.h"
#include "base/path.h"

namespace qelt::watch {

const Error ErrEventOverflow = Error::New("inotify event queue overflow");

namespace {

// What a directory watch listens for. Closing a file after writing adds nothing to IN_MODIFY
// for the saves that matter, and access events are never wanted.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpChmod;
  return ops;
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::New() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errorf("inotify_init1: {}", fileutil::ErrnoText(errno)));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWatcher::Add(const std::string& rawPath) {
  const std::string p = path::Clean(rawPath);
  const int wd = inotify_add_watch(fd_, p.c_str(), kMask);
  if (wd < 0) return Fail(fileutil::PathError("inotify_add_watch", p, errno));
  // The kernel keys watches by inode: a directory moved since it was added comes back with its
  // old descriptor, which now stands for the new path.
  if (auto old = byWd_.find(wd); old != byWd_.end() && old->second != p) byPath_.erase(old->second);
  if (auto prev = byPath_.find(p); prev != byPath_.end() && prev->second != wd) byWd_.erase(prev->second);
  byWd_[wd] = p;
  byPath_[p] = wd;
  return Ok();
}

Status FileWatcher::Remove(const std::string& rawPath) {
  const std::string p = path::Clean(rawPath);
  auto it = byPath_.find(p);
  if (it == byPath_.end()) return Fail(Errorf("can't remove non-existent watch for: {}", p));
  const int wd = it->second;
  forget(wd);
  // EINVAL: the kernel already dropped it (the directory is gone); nothing left to undo.
  if (inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
    return Fail(fileutil::PathError("inotify_rm_watch", p, errno));
  }
  return Ok();
}

bool FileWatcher::Watching(const std::string& rawPath) const { return byPath_.contains(path::Clean(rawPath)); }

std::vector<std::string> FileWatcher::WatchList() const {
  std::vector<std::string> out;
  out.reserve(byPath_.size());
  for (const auto& [p, wd] : byPath_) out.push_back(p);
  return out;
}

void FileWatcher::forget(int wd) {
  auto it = byWd_.find(wd);
  if (it == byWd_.end()) return;
  byPath_.erase(it->second);
  byWd_.erase(it);
}

Status FileWatcher::Read(std::vector<Event>& out, bool& overflow) {
  overflow = false;
  if (buf_.empty()) buf_.resize(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Ok();
      return Fail(Errorf("read inotify events: {}", fileutil::ErrnoText(errno)));
    }
    if (n == 0) return Ok();
    size_t off = 0;
    while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event ev;
      std::memcpy(&ev, buf_.data() + off, sizeof ev);
      const char* name = buf_.data() + off + sizeof(inotify_event);
      off += sizeof(inotify_event) + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      auto dir = byWd_.find(ev.wd);
      if (dir == byWd_.end()) continue;  // a watch dropped since the kernel queued this
      if (ev.mask & IN_IGNORED) {
        forget(ev.wd);
        continue;
      }
      const uint32_t ops = opsOf(ev.mask);
      if (ops == 0) continue;
      Event e;
      e.Ops = ops;
      e.IsDir = (ev.mask & IN_ISDIR) != 0;
      const size_t nameLen = ev.len ? ::strnlen(name, ev.len) : 0;
      e.Name = nameLen ? path::Join({dir->second, std::string_view(name, nameLen)}) : dir->second;
      out.push_back(std::move(e));
    }
  }
}

}  // namespace qelt::watch
