/*
 * Walks a directory tree depth first and calls a visitor for each entry, a folder before its
 * contents. The root is read with lstat; each directory is then listed in full, sorted and closed
 * before its children are visited, so no handle stays open during the recursion. An error from the
 * visitor unwinds the whole walk.
 */
#include "vault/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fileutil.h"
#include "base/path.h"

namespace qelt::vault::detail {

namespace {

EntryKind kindOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::Regular;
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of a directory sorted by name. On failure the entries read so far come back with
// the error, as a partial listing.
std::vector<DirEntry> readDir(const std::string& dir, Error& err) {
  std::vector<DirEntry> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    err = fileutil::PathError("open", dir, errno);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) err = fileutil::PathError("readdirent", dir, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    switch (e->d_type) {
      case DT_REG: de.kind = EntryKind::Regular; break;
      case DT_DIR: de.kind = EntryKind::Dir; break;
      case DT_LNK: de.kind = EntryKind::Symlink; break;
      // Some file systems do not fill in the type. lstat then decides and, unlike stat, reports a
      // link as a link.
      case DT_UNKNOWN: {
        struct stat st;
        std::string full = dir + "/" + de.name;
        if (::lstat(full.c_str(), &st) != 0) continue;  // gone since the listing
        de.kind = kindOfMode(st.st_mode);
        break;
      }
      default: de.kind = EntryKind::Other; break;
    }
    out.push_back(std::move(de));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Returns an error to stop, or a "skip" flag to stop visiting the rest of the parent's entries.
Status walkDir(const std::string& p, const DirEntry& d, const VisitFn& fn) {
  QELT_ASSIGN_OR_RETURN(Step step, fn(p, &d, Error()));
  if (!d.IsDir() || step == Step::SkipDir) return Ok();
  Error err;
  std::vector<DirEntry> entries = readDir(p, err);
  if (err) {
    // When the visitor answers this second call with Continue, the entries read before the failure
    // are still visited.
    QELT_ASSIGN_OR_RETURN(Step again, fn(p, &d, err));
    if (again == Step::SkipDir) return Ok();
  }
  for (const DirEntry& e : entries) {
    QELT_TRY(walkDir(path::Join({p, e.name}), e, fn));
  }
  return Ok();
}

}  // namespace

Status WalkDir(const std::string& root, const VisitFn& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    Error err = fileutil::PathError("lstat", root, errno);
    // The visitor's step is ignored, as there is nothing to enter; only its error counts.
    auto r = fn(root, nullptr, err);
    if (!r) return Fail(r.error());
    return Ok();
  }
  DirEntry d;
  d.name = path::Base(root);
  d.kind = kindOfMode(st.st_mode);
  return walkDir(root, d, fn);
}

}  // namespace qelt::vault::detail
