// Internal to the vault module: a depth-first directory traversal with the semantics every vault
// walk shares. Entries of a directory are visited in byte order of their names; symbolic links are
// never followed (the root is read with lstat); child paths are Join(parent, name), so cleaned,
// while the root keeps its form.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace qelt::vault::detail {

enum class EntryKind { Regular, Dir, Symlink, Other };

struct DirEntry {
  std::string name;  // the last element; for the root, its base name
  EntryKind kind = EntryKind::Other;
  bool IsDir() const { return kind == EntryKind::Dir; }
  bool IsRegular() const { return kind == EntryKind::Regular; }
};

enum class Step { Continue, SkipDir };

// Called for every entry. `d` is null only when the root itself could not be read. `err` is set
// when the root could not be read or, on a second call for a directory, when it could not be
// listed; the visitor decides whether that stops the traversal (returns an error) or not. SkipDir
// on a directory leaves it unentered (on a second call: nothing more is read from it).
using VisitFn = std::function<Result<Step>(const std::string& path, const DirEntry* d, const Error& err)>;

// Runs the traversal from root; returns the first error a visitor returned.
Status WalkDir(const std::string& root, const VisitFn& fn);

}  // namespace qelt::vault::detail
