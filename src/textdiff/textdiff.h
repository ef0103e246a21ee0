// Line diffs of two versions of a note for a terminal, and terminal-safe text.
//
// Unified renders the changes from a to b as hunks headed "@@ -a +b @@", each line prefixed with
// " ", "-" or "+", its text passed through Sanitize; no file header lines. Inputs of more than
// 3000 lines on a side get a one-line count summary instead (the diff is quadratic). The output is
// cut after Options::MaxLines changed lines with a notice.
//
// Sanitize replaces terminal control characters (C0 but tab, DEL, C1) and invalid UTF-8 bytes by
// U+FFFD; text that holds none comes back byte-identical.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qelt::textdiff {

inline constexpr int defaultContext = 3;
inline constexpr int defaultMaxLines = 400;
inline constexpr size_t lineCeiling = 3000;

struct Options {
  int Context = 0;    // unchanged lines around each change; <= 0: defaultContext
  bool Full = false;  // one hunk over the whole text
  int MaxLines = 0;   // changed lines written at most; <= 0: defaultMaxLines
  bool Color = false; // red deletions, green insertions
};

// The diff from a to b; "" when both have the same lines (and neither has more than 3000).
std::string Unified(std::string_view a, std::string_view b, const Options& opt = {});

// s with every terminal control character and invalid UTF-8 byte replaced by U+FFFD; always one
// line. Returns s unchanged (same bytes) when there is nothing to replace.
std::string Sanitize(std::string_view s);

// Whether r is a terminal control character: U+0000-U+0008, U+000A-U+001F, U+007F-U+009F.
bool isControl(char32_t r);

}  // namespace qelt::textdiff
