// Note bodies: the body shape of every note type and the section tools that fill existing bodies.
//
// Three types (decision, gotcha, post-mortem) are nothing but a fixed list of level-2 sections
// whose content comes from the note's do, dont, why and related values; the other four start from
// a fixed template. Note creation renders new bodies with renderBody; the body backfill rewrites
// existing bodies with fillBodySections and repairEntityPage, so a note created today and an old
// note repaired later end up alike.
//
// A section is "unfilled" while its content opens with its placeholder comment (or a retired
// placeholder of its heading); only such sections are ever overwritten, so authored text is never
// touched. Level-2 headings inside fenced code or HTML comments do not count.
//
// Pure functions over strings; the tables are immutable. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/note.h"

namespace qelt::vault {

// One section of a body shape.
struct bodySection {
  std::string heading;      // the heading text without "## "
  std::string placeholder;  // what stands in the section while it is unfilled
  // The section's value from a record; nullptr for a section that nothing sources.
  std::string (*field)(const Frontmatter&) = nullptr;
};

// A level-2 heading found in a body.
struct bodyHeading {
  size_t off = 0;      // byte offset of the heading line's start
  std::string text;    // the heading text, trimmed
  size_t content = 0;  // byte offset of the line after the heading
};

// A level-2 section found in a body: its heading and where its content ends (the next level-2
// heading's line, or the end of the body).
struct bodySectionSpan {
  bodyHeading heading;
  size_t end = 0;
};

// The fillers.
std::string fieldDo(const Frontmatter& fm);
std::string fieldDont(const Frontmatter& fm);
std::string fieldWhy(const Frontmatter& fm);
// One "- [[id]]" line per non-blank related id (trimmed), joined by line breaks.
std::string fieldRelated(const Frontmatter& fm);

// The section list of decision, gotcha and post-mortem; empty for other types.
const std::vector<bodySection>& bodySections(std::string_view type);
// The fill-in list of note and entity; empty for other types.
const std::vector<bodySection>& referenceSections(std::string_view type);
// The template of entity, concept and map; the note template for any other type.
const std::string& bodyTemplate(std::string_view type);
// Older placeholder texts of a heading still recognised as unfilled (only "Related" has some).
const std::vector<std::string>& retiredPlaceholders(std::string_view heading);

// The body of a new note of the record's type, with the record's values filled in.
std::string renderBody(const Frontmatter& fm);
// "## heading", a line break and the section's value (or placeholder), sections separated by an
// empty line, ending with one line break.
std::string renderSections(const Frontmatter& fm, const std::vector<bodySection>& sections);

// Fills every section whose value is filled: a section still holding its placeholder gets the
// value in the placeholder's place; a missing section is appended (recorded as "<heading> (added)").
// Returns the new body and the names of the filled sections in order.
std::pair<std::string, std::vector<std::string>> fillBodySections(std::string body, const Frontmatter& fm,
                                                                  const std::vector<bodySection>& sections);
// Repairs an entity page from a filled why: the one-liner placeholder takes why's first sentence,
// and the "How it works" and "Key facts" sections that hold nothing but placeholder comments are
// dropped. Returns the new body and the names of the repairs.
std::pair<std::string, std::vector<std::string>> repairEntityPage(std::string body, const Frontmatter& fm);

// The first sentence of a text when it is 20 to 400 bytes long, else "" (see the implementation
// for the exact scan); abbreviations such as "e.g." and initials do not end a sentence.
std::string FirstSentence(std::string_view text);
bool endsOnAbbreviation(std::string_view candidate);

// The section tools.
std::vector<bodyHeading> bodyHeadings(std::string_view body);
std::optional<bodySectionSpan> findSection(std::string_view body, std::string_view heading);
bool opensWithPlaceholder(std::string_view content, std::string_view placeholder);
std::string appendSection(std::string_view body, std::string_view heading, std::string_view value);
// The offset of the last level-2 heading when its text is exactly "Related".
std::optional<size_t> lastTrailingRelated(std::string_view body);
// Drops the section when every non-blank line of its (non-blank) content is a one-line HTML
// comment. Returns the new body and whether it dropped anything.
std::pair<std::string, bool> dropPlaceholderSection(std::string_view body, std::string_view heading);

}  // namespace qelt::vault
