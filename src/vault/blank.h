// The markup blanker: replaces what is not prose in a note body with spaces, one space per byte, so
// that the output has exactly the input's lines and every line keeps its byte length. A line
// number or byte column found in the output is valid in the input.
//
// HTML comments are always blanked; fenced and indented code blocks and inline code spans on
// request. The block structure that decides what is code (block quotes, list items, fences,
// indented code) follows CommonMark closely but in a simplified form. An HTML comment that opens
// after text on its line and never closes is read as plain text; one that opens at the start of a
// line and never closes hides the rest of the body, and its line is reported.
//
// Pure functions; any number of threads may call them at once.
#pragma once

#include <string>
#include <string_view>

namespace qelt::vault {

struct StripResult {
  std::string text;
  // 1-based line of an HTML comment that opens at the start of its line and never closes; 0 when
  // there is none.
  int unclosed_comment_line = 0;
};

// The one operation behind the three forms below.
StripResult StripMarkup(std::string_view body, bool blank_fences, bool blank_spans);

// HTML comments blanked; code left as it is.
std::string StripComments(std::string_view body);
// HTML comments, fenced code and indented code blanked; inline code spans kept.
std::string StripFencesAndComments(std::string_view body);
// HTML comments, fenced and indented code and inline code spans blanked, with the line of a
// comment left open.
StripResult StripNonContent(std::string_view body);

// StripNonContent and StripFencesAndComments of one body, in one reading of it.
struct StrippedTexts {
  StripResult nonContent;
  std::string fencesAndComments;
};
StrippedTexts StripNonContentAndFences(std::string_view body);

// One line with its inline code spans blanked by a simpler rule: a backtick run closed by a run of
// the same length on the line is blanked whole; no escapes are honoured.
std::string StripCodeSpans(std::string_view line);

}  // namespace qelt::vault
