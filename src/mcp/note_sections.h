// Reading a note file for an agent: one heading section by its anchor, the list of anchors to offer
// when none matches, and the provenance (source label and URL) written in the note's own header.
//
// Headings are found exactly as the index finds them: never inside fenced code or HTML comments,
// so a heading-like line in a code sample neither starts nor ends a section. Anchors in the older
// ASCII-only form ("caf-au-lait" for "Café au lait") keep finding their sections.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::mcp {

// The section of a note file under the heading whose anchor is anchor (brought to NFC): that
// heading's line up to, not including, the next heading of the same or a higher rank, or to the end
// of the body. An exact anchor match anywhere wins over an older-form slug match. Nothing for an
// empty anchor or when no heading matches.
std::optional<std::string> sectionByAnchor(std::string_view fileText, std::string_view anchor);

// Every non-empty heading anchor of the note file's body, in document order, duplicates kept.
std::vector<std::string> anchorsOf(std::string_view fileText);

// The older anchor form: lower-cased, ASCII letters and digits kept, every other run one "-"
// (none before the first kept character), "-" trimmed at both ends.
std::string slugifyLegacy(std::string_view text);

// The last `source` and `source_url` values of the header of a file that begins with exactly
// "---\n", read line by line without YAML: each line cut at its first ":", the key trimmed, the
// value trimmed and stripped of surrounding quote characters. Anything else gives empty strings.
struct Provenance {
  std::string source;
  std::string url;
};
Provenance frontmatterProvenance(std::string_view fileText);

}  // namespace qelt::mcp
