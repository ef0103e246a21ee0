#include "index/claim_ids.h"

#include <cstdint>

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

namespace {

// The position of the note that owns each note's id (its own for an empty id). The notes are read
// once: the output is then made from these positions alone, without a second trip through every
// note's memory.
std::vector<uint32_t> ownerPositions(const std::vector<vault::ParsedNotePtr>& notes, const IncumbentLookup& incumbent) {
  // Views into the notes, which outlive the map.
  std::unordered_map<std::string_view, uint32_t> owner;
  owner.reserve(notes.size());
  std::vector<uint32_t> out(notes.size());
  std::vector<uint32_t*> entry(notes.size(), nullptr);  // the owner slot of each note's id
  for (uint32_t i = 0; i < notes.size(); i++) {
    out[i] = i;
    const vault::ParsedNote& n = *notes[i];
    const std::string& id = n.EffectiveID();
    if (id.empty()) continue;
    auto [it, fresh] = owner.try_emplace(id, i);
    entry[i] = &it->second;  // map nodes stay where they are as the map grows
    if (fresh || notes[it->second]->Path == n.Path) continue;
    if (incumbent) {
      if (const std::string* inc = incumbent(id); inc && *inc == n.Path) it->second = i;
    }
  }
  for (uint32_t i = 0; i < notes.size(); i++) {
    if (entry[i]) out[i] = *entry[i];
  }
  return out;
}

// Moves the notes out when take is set, copies them otherwise.
template <class Notes>
ClaimedNotes claim(Notes& notes, const IncumbentLookup& incumbent, bool take) {
  const std::vector<uint32_t> owners = ownerPositions(notes, incumbent);
  ClaimedNotes out;
  // Every note is settled before any is moved: an owner may come before or after its rivals.
  std::vector<bool> kept(notes.size(), true);
  for (uint32_t i = 0; i < notes.size(); i++) {
    const uint32_t o = owners[i];
    // A note keeps its id when it owns it, or when the owner is the same file listed twice.
    if (o != i && notes[o]->Path != notes[i]->Path) {
      kept[i] = false;
      out.dropped.push_back(FileError{notes[i]->Path, duplicateIDErr(notes[i]->EffectiveID(), notes[o]->Path)});
    }
  }
  out.kept.reserve(notes.size());
  for (uint32_t i = 0; i < notes.size(); i++) {
    if (!kept[i]) continue;
    if (take) {
      out.kept.push_back(std::move(notes[i]));
    } else {
      out.kept.push_back(notes[i]);
    }
  }
  return out;
}

IncumbentLookup lookupIn(const IDOwnerMap* incumbent) {
  if (!incumbent) return nullptr;
  return [incumbent](std::string_view id) -> const std::string* {
    const auto it = incumbent->find(std::string(id));
    return it == incumbent->end() ? nullptr : &it->second;
  };
}

}  // namespace

ClaimedNotes ClaimUniqueIDs(const std::vector<vault::ParsedNotePtr>& notes, const IDOwnerMap* incumbent) {
  return claim(notes, lookupIn(incumbent), false);
}

ClaimedNotes ClaimUniqueIDs(std::vector<vault::ParsedNotePtr>&& notes, const IDOwnerMap* incumbent) {
  return ClaimUniqueIDs(std::move(notes), lookupIn(incumbent));
}

ClaimedNotes ClaimUniqueIDs(std::vector<vault::ParsedNotePtr>&& notes, const IncumbentLookup& incumbent) {
  ClaimedNotes out = claim(notes, incumbent, true);
  notes.clear();
  return out;
}

}  // namespace qelt::index
