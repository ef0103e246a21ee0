// Giving each note id to exactly one file.
//
// ClaimUniqueIDs settles, in input (walk) order, which file owns each effective id: the first
// claimant, unless the index already records the id under a later claimant's path, which then
// keeps it, so a new file that borrows an indexed note's id never displaces that note. Every other
// claimant is left out with a duplicate-id error. Paths are compared as bytes, so notes and the
// incumbent map must both use vault-relative paths. Pure; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/parse_files.h"
#include "vault/parse_md.h"

namespace qelt::index {

// "duplicate note id": wrapped by every duplicate-id error.
extern const Error ErrDuplicateNoteID;

// The duplicate-id error of a note that claims id while owner_path owns it.
Error duplicateIDErr(std::string_view id, std::string_view owner_path);

// Note id to vault-relative path, as the index records them before a pass.
using IDOwnerMap = std::unordered_map<std::string, std::string>;

struct ClaimedNotes {
  std::vector<vault::ParsedNotePtr> kept;  // input order; notes with an empty id are kept
  std::vector<FileError> dropped;          // input order, each with its own path
};

// incumbent may be nullptr (no record): the first claimant then always wins.
ClaimedNotes ClaimUniqueIDs(const std::vector<vault::ParsedNotePtr>& notes, const IDOwnerMap* incumbent);
// The same, moving the kept notes out of notes (left empty) instead of copying them.
ClaimedNotes ClaimUniqueIDs(std::vector<vault::ParsedNotePtr>&& notes, const IDOwnerMap* incumbent);

// The incumbent's record of one id: the path it is recorded under, or nullptr. It is asked only
// about ids that several notes claim.
using IncumbentLookup = std::function<const std::string*(std::string_view id)>;
// The same, with the record read through incumbent (empty: no record).
ClaimedNotes ClaimUniqueIDs(std::vector<vault::ParsedNotePtr>&& notes, const IncumbentLookup& incumbent);

}  // namespace qelt::index
