// Conflict siblings: the names under which a losing version of a note is parked beside it, the way
// back from such a name to its note, and what counts as note text.
//
// A sibling of the note at vault-relative path P is
//   <stem>.sync-conflict-<yyyymmdd>-<user>-<hash16><ext>
// where ext is P's extension (from the last "." of its last element), stem is P without it, user is
// the caller's label reduced to [a-z0-9-], and hash16 the first 16 hex digits of the SHA-256 of the
// losing content with its line ends normalised (CR LF and lone CR read as LF), so one content gets
// one name whatever its line ends. The marker is reserved: the vault walk never takes a name that
// holds it for a note.
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qelt::merge {

// The reserved marker of sibling names.
inline constexpr std::string_view kConflictMarker = ".sync-conflict-";

// The largest note a sync carries, in bytes.
inline constexpr size_t MaxNoteBytes = 1048576;

// Which zone the date field of a sibling name is written in.
enum class Zone { Local, UTC };

// The sibling path of note `path` for the losing content, dated `now` in `zone`.
std::string SiblingPath(std::string_view path, std::chrono::system_clock::time_point now, std::string_view user,
                        std::string_view losing, Zone zone = Zone::Local);

// The note a sibling path belongs to, or nothing when the name is not a sibling of a note (no
// marker, an empty note name before it, or a sibling of a sibling). The fields after the marker
// are not examined.
std::optional<std::string> BasePath(std::string_view sibling);

// Whether content is note text: at most MaxNoteBytes long and without a NUL byte.
bool IsText(std::string_view content);

// The lower-case hex SHA-256 of data (64 digits): how sync compares files.
std::string ContentHash(std::string_view data);

// The user label as it appears in a sibling name: trimmed, lower-cased, every character other than
// a-z and 0-9 (invalid bytes included) written as "-", "-" stripped at both ends, "user" when
// nothing remains.
std::string sanitizeUser(std::string_view user);

// CR LF and then lone CR replaced by LF.
std::string normalize(std::string_view content);

}  // namespace qelt::merge
