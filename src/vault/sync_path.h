// Which vault-relative paths may travel to and from a team hub. A path from a peer is outside
// input: only a cleaned, relative path that stays inside the vault, passes through no skipped or
// hidden directory, and names a note (or one of the two syncable root files) is accepted.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelt::vault {

// The cleaned path when it is safe to sync, else nothing. Refused: empty or blank paths, any
// backslash, ".", absolute paths, paths climbing out of the vault, directories that fold (trailing
// "." and spaces removed, lower-cased) to an empty, hidden or skipped name, and files other than
// ".md" notes (any case) or, at the root only, "qelt.toml" and ".gitattributes".
std::optional<std::string> SafeSyncPath(std::string_view p);

// As SafeSyncPath, but only note paths (extension ".md" in any case): the root files are refused.
std::optional<std::string> SafeSyncNotePath(std::string_view p);

}  // namespace qelt::vault
