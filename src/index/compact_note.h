// A parsed note packed into one string: everything but its body and raw frontmatter map (which the
// indexing passes let go once its rows are computed), so that a long-running owner can keep the
// notes of a large vault between passes at a fraction of their unpacked size.
//
// Unpack gives a note whose content is released (ContentReleased) with the retrieval hash it was
// packed with: it serves graph builds and comparisons, not the computation of rows. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vault/parse_md.h"

namespace qelt::index {

// The packed note. Its first GraphPart(packed) bytes hold exactly what a graph build reads of the
// note (path, key, frontmatter, headings, links, tags, issues); the modification time and the
// retrieval hash follow.
std::string PackNote(const vault::ParsedNote& n);
vault::ParsedNotePtr UnpackNote(std::string_view packed);
std::string_view GraphPart(std::string_view packed);

}  // namespace qelt::index
