// Rewriting note files without damaging them: frontmatter keys are added above the author's block
// (which stays byte for byte unless an added key was already there), the file keeps its line-break
// style, a text the index would drop is refused, and files are replaced atomically and durably.
//
// WriteNoteAtomic writes a temporary ".qelt-note-*" file in the target's folder, fsyncs it, renames
// it over the target and fsyncs the folder: a reader sees the old content or the whole new content,
// and a failure before the rename leaves the old file and no temporary file. The new file keeps
// the old file's permission bits (0644 for a new path), never bits from the process's umask.
//
// No state and no locks; safe from any thread. Two writers of one path: the later rename wins.
#pragma once

#include <functional>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vault/note.h"
#include "vault/yaml.h"

namespace qelt::vault {

// A value for an added frontmatter key: one string, or a list of strings.
using FrontmatterValue = std::variant<std::string, std::vector<std::string>>;

// Appends key (a plain scalar) and the encoded value (a scalar, or a block sequence) to mapping.
Status addKey(yaml::Node& mapping, std::string_view key, const FrontmatterValue& value);

// The frontmatter text with the added keys first and the old text below them. The old text stays
// byte for byte unless it holds one of the added keys at its top level, in which case those pairs
// are removed and the rest is re-encoded. Errors: "frontmatter: <yaml error>".
Result<std::string> mergeFrontmatter(const yaml::Node& added, std::string_view old_fm);

// The text without the given top-level keys (re-encoded), "" when nothing remains, and the text
// unchanged when it is blank, not a mapping, or holds none of the keys.
Result<std::string> dropTopLevelKeys(std::string_view fm, const std::vector<std::string>& keys);

// The node in block style with 4-space indentation, trailing line breaks removed.
Result<std::string> encodeFrontmatter(const yaml::Node& node);

// The record as YAML in key order: id, type, title and when always, every other key only when it is
// not empty; strings that would read as another type are double-quoted. Ends with a line break.
Result<std::string> MarshalFrontmatter(const Frontmatter& fm);

// new_text with CR LF line ends when the text that was read has at least one CR LF and more CR LF
// pairs than bare line feeds; otherwise new_text unchanged.
std::string matchEOL(std::string_view new_text, std::string_view read_text);

// A last check run right before the rename; an error abandons the write (temporary file removed,
// target untouched) and is returned as is.
using BeforeRename = std::function<Status()>;

// Refuses a text without a frontmatter block or whose frontmatter does not parse (the index would
// drop the note), then writes it with WriteNoteAtomic.
Status writeNoteChecked(const std::string& path, std::string_view text, const BeforeRename& before_rename = {});

// Replaces path with content atomically and durably (see the header comment). An existing file that
// cannot be opened for writing is refused and left as it was.
Status WriteNoteAtomic(const std::string& path, std::string_view content, const BeforeRename& before_rename = {});

// Fsyncs a directory so that a create or rename in it survives a crash. Failures are only logged at
// debug level: the file itself is already durable and there is nothing a caller could do.
void syncDir(const std::string& dir);

}  // namespace qelt::vault
