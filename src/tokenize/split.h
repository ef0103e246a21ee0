// Pre-tokenization for cl100k_base: cuts text into the pieces that byte-pair merging works on,
// with the same boundaries as the encoding's split pattern. In order of preference at each
// position: an apostrophe contraction ('s 't 're 've 'm 'll 'd, in either case); a run of letters
// with at most one leading character that is neither a line break, a letter nor a number; one to
// three numbers; an optional space and a run of other characters followed by any line breaks;
// white space up to its last line break; white space that leaves its last character to the next
// piece when something other than white space follows; any white space.
//
// Letters and numbers are the Unicode general categories L* and N*; white space is the set of the
// JavaScript regular-expression class \s (the reference encoder's), which differs from Unicode's
// White_Space in U+0085 (not space here) and U+FEFF (space here).
//
// Stateless and thread-safe; the class table behind it is built once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qelt::tokenize {

// The character classes the split pattern distinguishes. kNewline (\r, \n) is white space too.
enum class CharClass : uint8_t { kOther = 0, kLetter, kNumber, kSpace, kNewline };
CharClass ClassOf(char32_t r);

// The end of the piece that starts at pos (pos < text.size()); always > pos. Meant for valid
// UTF-8; an invalid byte is read as one U+FFFD character.
size_t NextPieceEnd(std::string_view text, size_t pos);

}  // namespace qelt::tokenize
