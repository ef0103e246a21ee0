// The in-memory record of the note files that the last indexing pass of one store left out, as
// that store published it. Each Store holds one; the functions that record, persist and read
// dropped notes (index/dropped.h) work through it.
//
// Thread-safe: one mutex guards the list and is held only to swap or copy it, never while logging
// or touching the database.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "index/parse_files.h"

namespace qelt::index {

class DroppedList {
 public:
  DroppedList() = default;
  DroppedList(const DroppedList&) = delete;
  DroppedList& operator=(const DroppedList&) = delete;

  // Replaces the list with next (vault-relative paths, pass order) and logs each drop that is new
  // or whose reason changed. True when the table `dropped_notes` needs rewriting: nothing had been
  // published before, a drop is new, or the number of drops changed.
  bool publish(std::vector<FileError> next, std::string_view root);

  // A copy of the published list.
  std::vector<FileError> snapshot() const;
  // Whether any list has been published since the store opened.
  bool published() const;

 private:
  mutable std::mutex mu_;
  std::vector<FileError> dropped_;
  bool synced_ = false;
};

}  // namespace qelt::index
