/*
 * Runs the blanking functions over a table of small Markdown texts. Each case picks one function
 * through strip and compares its text and its unclosed-comment line with the expected ones. The
 * loop then checks properties that hold whatever the case expects, and runs the combined call on
 * the same input, so a new row exercises that path too. A second, smaller table covers the blanker
 * that knows only code spans.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "vault/blank.h"

namespace qelt::vault {
namespace {

// The modes build on each other: kComments leaves all code readable, kFences also blanks fenced
// and indented code, and kAll blanks code spans as well.
enum Mode { kComments, kFences, kAll };

// Only StripNonContent reports an unclosed comment. The other two give back text alone, so the
// line is filled with 0 here and rows in those modes must expect 0.
StripResult strip(Mode m, std::string_view body) {
  switch (m) {
    case kComments: return {StripComments(body), 0};
    case kFences: return {StripFencesAndComments(body), 0};
    case kAll: break;
  }
  return StripNonContent(body);
}

// Expected outputs write "@" for every byte the blanker turns into a space.
std::string blanks(std::string s) {
  // Works because no input in the tables holds a real "@"; such a byte would turn into a space in
  // the expected text and fail the comparison.
  std::replace(s.begin(), s.end(), '@', ' ');
  return s;
}

size_t lineCount(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// Expected strings count bytes, not characters: "<!-- \xc3\xa9\r" is 5 + 2 + 1 = 8 bytes and so
// needs eight "@", the carriage return included.
TEST(Blanker, Cases) {
  struct Case {
    const char* name;
    Mode mode;
    const char* in;
    const char* want;
    // Line of the opener that hides the rest, counted from 1; 0 when there is none. An unclosed
    // opener behind other text on its line is plain text and also gives 0, while spaces before it
    // do not count as text.
    int unclosed_line;
  } cases[] = {
      {"opener after text, never closed, is text", kAll, "a <!-- b", "a <!-- b", 0},
      {"opener at line start hides the rest", kAll, "x\n<!-- b\nc", "x\n@@@@@@\n@", 2},
      {"first opener becomes text, second hides the rest", kAll, "x <!-- a\n<!-- b\nc", "x <!-- a\n@@@@@@\n@", 2},
      {"opener indented by spaces still starts its line", kAll, "  <!-- b\nc", "  @@@@@@\n@", 1},
      {"two comments on one line", kAll, "<!-- a --> b <!-- c -->", "@@@@@@@@@@ b @@@@@@@@@@", 0},
      {"empty comments", kComments, "<!---->x<!-->y<!--->z", "@@@@@@@x@@@@@y@@@@@@z", 0},
      {"escaped opener", kComments, "\\<!-- a -->", "\\<!-- a -->", 0},
      {"escaped backslash before opener", kComments, "\\\\<!-- a -->", "\\\\@@@@@@@@@@", 0},
      {"comment hides fence lines and headings", kAll, "<!--\n```\n-->\n# H", "@@@@\n@@@\n@@@\n# H", 0},
      {"multi-byte text and a CR inside a comment", kComments, "<!-- \xc3\xa9\r\n-->", "@@@@@@@@\n@@@", 0},
      {"comment inside a fence is code", kComments, "```\n<!-- x -->\n```\n<!-- y -->",
       "```\n<!-- x -->\n```\n@@@@@@@@@@", 0},
      {"comment inside indented code", kComments, "    code <!-- x -->", "    code <!-- x -->", 0},
      {"comment inside a code span", kComments, "a `<!-- x` b -->", "a `<!-- x` b -->", 0},
      {"tilde fence not closed by backticks", kFences, "~~~\nin\n```\nin\n~~~\nout", "@@@\n@@\n@@@\n@@\n@@@\nout", 0},
      {"longer fence not closed by a shorter run", kFences, "````\na\n```\nb\n````\nc", "@@@@\n@\n@@@\n@\n@@@@\nc", 0},
      {"info string does not close", kFences, "```\na\n```go\nb\n```\nc", "@@@\n@\n@@@@@\n@\n@@@\nc", 0},
      {"backtick in a backtick fence's info string", kAll, "```a`b\nx", "```a`b\nx", 0},
      {"CR of a blanked fence line", kFences, "```\r\ncode\r\n```", "@@@@\n@@@@@\n@@@", 0},
      {"fence in a list item closes at its content column", kFences, "- ```\n  code\n  ```\nafter",
       "@@@@@\n@@@@@@\n@@@@@\nafter", 0},
      {"less indented line ends a list fence", kAll, "- ```\n  code\nout\n`x`", "@@@@@\n@@@@@@\nout\n@@@", 0},
      {"fence in a block quote ends with the quote", kAll, "> ```\n> code\nout `x`", "@@@@@\n@@@@@@\nout @@@", 0},
      {"indented code hides an opener", kAll, "    code <!-- x\nnext", "@@@@@@@@@@@@@@@\nnext", 0},
      {"list continuation is not code", kComments, "- item\n\n    more <!-- x -->", "- item\n\n    more @@@@@@@@@@", 0},
      {"indented code after a paragraph", kFences, "para\n\n    code", "para\n\n@@@@@@@@", 0},
      {"span of double backticks holding a single one", kAll, "``a`b``", "@@@@@@@", 0},
      {"span over two lines", kAll, "a `b\nc` d", "a @@\n@@ d", 0},
      {"blank line stops a span", kAll, "a `b\n\nc` d", "a `b\n\nc` d", 0},
      {"heading line stops a span", kAll, "a `b\n# c` d", "a `b\n# c` d", 0},
      {"longer run inside a multi-line span", kAll, "a `b\n``c`` d` e", "a @@\n@@@@@@@@ e", 0},
      {"spans kept when only fences are blanked", kFences, "a `b` <!-- c -->", "a `b` @@@@@@@@@@", 0},
      {"escaped backtick is text", kAll, "\\`a`", "\\`a`", 0},
      {"unmatched run is text", kAll, "a ``b` c", "a ``b` c", 0},
  };
  for (const auto& c : cases) {
    StripResult got = strip(c.mode, c.in);
    std::string_view in = c.in;
    EXPECT_EQ(got.text, blanks(c.want)) << c.name;
    EXPECT_EQ(got.unclosed_comment_line, c.unclosed_line) << c.name;
    // Lines and their byte lengths never change.
    EXPECT_EQ(got.text.size(), in.size()) << c.name;
    EXPECT_EQ(lineCount(got.text), lineCount(in)) << c.name;
    // Bounded by both sizes because a failed EXPECT_EQ on the size does not stop the test, and
    // indexing past the shorter text would be undefined.
    for (size_t i = 0; i < in.size() && i < got.text.size(); ++i) {
      if (in[i] == '\n') { EXPECT_EQ(got.text[i], '\n') << c.name << " at " << i; }
      // A byte may stay or become a space, nothing else, so offsets found in the blanked text also
      // fit the original.
      if (got.text[i] != in[i]) { EXPECT_EQ(got.text[i], ' ') << c.name << " at " << i; }
    }
    // The one-reading form gives both texts exactly as the two separate calls do.
    const StrippedTexts both = StripNonContentAndFences(in);
    const StripResult all = StripNonContent(in);
    EXPECT_EQ(both.nonContent.text, all.text) << c.name;
    EXPECT_EQ(both.nonContent.unclosed_comment_line, all.unclosed_comment_line) << c.name;
    EXPECT_EQ(both.fencesAndComments, StripFencesAndComments(in)) << c.name;
  }
}

// Contrast with the table above: for "\`a`" StripNonContent leaves the whole text alone, while
// StripCodeSpans keeps only the backslash. A lone backtick without a partner stays as it is.
TEST(Blanker, CodeSpansOfOneLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"no code here", "no code here"},
      {"a `b` c", "a @@@ c"},
      {"``a`` `", "@@@@@ `"},
      {"\\`a`", "\\@@@"},  // no escapes: the span after a backslash is blanked
  };
  for (const auto& c : cases) EXPECT_EQ(StripCodeSpans(c.in), blanks(c.want)) << c.in;
}

}  // namespace
}  // namespace qelt::vault
