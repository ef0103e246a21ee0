#include "index/claim_ids.h"

#include <fmt/format.h>

#include "base/format.h"

namespace qelt::index {

const Error ErrDuplicateNoteID = Error::New("duplicate note id");

Error duplicateIDErr(std::string_view id, std::string_view owner_path) {
  return Error::WithCause(
      fmt::format("{} {}: already claimed by {}; give one of the two notes a different id (edit its `id:` "
                  "frontmatter, or rename the file if it has none), then reindex",
                  ErrDuplicateNoteID.Message(), fmtx::Quote(id), fmtx::Quote(owner_path)),
      ErrDuplicateNoteID);
}

ClaimedNotes ClaimUniqueIDs(const std::vector<vault::ParsedNotePtr>& notes, const IDOwnerMap* incumbent) {
  // Views into the notes, which outlive the map.
  std::unordered_map<std::string_view, std::string_view> owner;
  owner.reserve(notes.size());
  for (const auto& n : notes) {
    const std::string& id = n->EffectiveID();
    if (id.empty()) continue;
    auto [it, fresh] = owner.try_emplace(id, n->Path);
    if (fresh || it->second == n->Path) continue;
    if (incumbent) {
      if (auto inc = incumbent->find(id); inc != incumbent->end() && inc->second == n->Path) it->second = n->Path;
    }
  }
  ClaimedNotes out;
  out.kept.reserve(notes.size());
  for (const auto& n : notes) {
    const std::string& id = n->EffectiveID();
    if (!id.empty()) {
      if (auto it = owner.find(id); it != owner.end() && it->second != n->Path) {
        out.dropped.push_back(FileError{n->Path, duplicateIDErr(id, it->second)});
        continue;
      }
    }
    out.kept.push_back(n);
  }
  return out;
}

}  // namespace qelt::index
