// The JSON files that belong to agent clients (their server configurations and the project's
// session-hook settings): read whole, changed in memory, written back whole.
//
// Reading keeps every value the owner put there. Numbers a double holds exactly are kept as numbers
// (and written in their shortest form: 1.50 becomes 1.5); any other number (a 25-digit integer, a
// fraction with more digits than a double holds) keeps its literal text, so that no value changes.
//
// Writing replaces the file atomically (temporary file in the same folder, fsync, rename, folder
// fsync): a write that fails part way leaves the old file as it was. An existing file keeps its
// mode, a new one gets 0644, and a symbolic link is followed, so the file it points at is replaced
// and the link stays.
//
// Pure functions over the file system; no locks (a concurrent writer loses to the last write).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qelt::hooks {

// Parses text as one JSON object (null counts as an empty object). The error is the parser's
// reason, without the path.
Result<nlohmann::json> ParseObject(std::string_view text);

// Sorted keys, Go's string escapes (<, >, & as \u003c ...), numbers as read.
std::string EncodeCompact(const nlohmann::json& v);
// The same in two-blank indentation, with one newline at the end.
std::string EncodeFile(const nlohmann::json& v);

// Replaces the file at path (or at the end of its symbolic links) with text, as described above.
Status ReplaceFile(const std::string& path, std::string_view text);

}  // namespace qelt::hooks
