// FileWatcher: directory watches over Linux inotify, one watch per directory (never recursive).
//
// Events name the path as the watched directory joined with the entry's name (or the directory
// itself for events about the directory), and carry the usual five kinds: a creation (also an
// entry moved in), a write, a removal, a rename (an entry moved out, or the directory itself
// moved) and a change of attributes. When the kernel's queue overflowed, events were lost: the
// read says so and the caller must rescan.
//
// The watcher is meant for one thread: the loop that polls fd() and then calls Read. It owns its
// inotify descriptor and closes it on destruction. Not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace qelt::watch {

enum Op : uint32_t {
  OpCreate = 1u << 0,
  OpWrite = 1u << 1,
  OpRemove = 1u << 2,
  OpRename = 1u << 3,
  OpChmod = 1u << 4,
};

struct Event {
  std::string Name;  // the path: the watched directory joined with the entry name, cleaned
  uint32_t Ops = 0;  // OR of Op
  bool IsDir = false;  // the kernel flagged the entry as a directory
  bool Has(Op op) const { return (Ops & op) != 0; }
};

// "inotify event queue overflow": some events were lost.
extern const Error ErrEventOverflow;

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> New();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the directory at path (cleaned). Adding a path again, or a directory that is already
  // watched under another path (it was moved), keeps one watch and records the new path.
  Status Add(const std::string& path);
  // Drops the watch of path (cleaned); an unknown path is an error.
  Status Remove(const std::string& path);
  // Whether path (cleaned) is watched.
  bool Watching(const std::string& path) const;
  // The watched paths, in no fixed order.
  std::vector<std::string> WatchList() const;

  // The descriptor to poll for reading.
  int fd() const { return fd_; }

  // Appends every event that is ready, without blocking. overflow is set when the kernel dropped
  // events. A read failure other than "nothing ready" is returned.
  Status Read(std::vector<Event>& out, bool& overflow);

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  void forget(int wd);

  int fd_ = -1;
  std::unordered_map<int, std::string> byWd_;
  std::unordered_map<std::string, int> byPath_;
  std::vector<char> buf_;
};

}  // namespace qelt::watch
