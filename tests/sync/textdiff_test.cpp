// Unified line diffs and terminal-safe text.
#include <gtest/gtest.h>

#include <string>

#include "textdiff/textdiff.h"

namespace qelt::textdiff {
namespace {

std::string lines(int from, int to, const std::string& prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

int count(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(Unified, SmallCases) {
  EXPECT_EQ(Unified("x", "y"), "@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(Unified("", "a\nb\nc\n"), "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_EQ(Unified("a\nb\n", "a\nb"), "");  // a final line break makes no line
  EXPECT_EQ(Unified("", ""), "");
  EXPECT_EQ(Unified("\n", ""), "");
  // Deletions come first within a changed region; context around it.
  EXPECT_EQ(Unified("a\nb\nc\n", "a\nB\nc\n"), "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
}

TEST(Unified, HunkGrouping) {
  // Deletions at script positions 0 and 7 (six equal lines between) share one hunk.
  std::string one = Unified("A\n" + lines(1, 6) + "B\n", lines(1, 6));
  EXPECT_EQ(one, "@@ -1,8 +1,6 @@\n-A\n l1\n l2\n l3\n l4\n l5\n l6\n-B\n");

  // At 0 and 8 they make two hunks, and the line at position 4 is hidden.
  std::string a = "A\n" + lines(1, 7) + "B\n";
  std::string two = Unified(a, lines(1, 7));
  EXPECT_EQ(two, "@@ -1,4 +1,3 @@\n-A\n l1\n l2\n l3\n@@ -6,4 +5,3 @@\n l5\n l6\n l7\n-B\n");

  Options full;
  full.Full = true;
  EXPECT_EQ(count(Unified(a, lines(1, 7), full), "@@ -"), 1);
  Options wide;
  wide.Context = 4;
  EXPECT_EQ(count(Unified(a, lines(1, 7), wide), "@@ -"), 1);
}

TEST(Unified, TruncatesAtMaxLines) {
  const std::string notice = "... diff truncated at 400 changed lines (use --full to see all)\n";
  for (int changed : {400, 401}) {
    std::string out = Unified(lines(1, changed), "");
    EXPECT_EQ(count(out, "\n-"), 400) << changed;
    EXPECT_TRUE(out.ends_with(notice)) << changed;
  }
  // Exactly 400 changes followed by context: nothing after the 400th change is written.
  std::string out = Unified(lines(1, 400) + "same\n", "same\n");
  EXPECT_TRUE(out.ends_with(notice));
  EXPECT_EQ(out.find(" same"), std::string::npos);
  EXPECT_EQ(Unified(lines(1, 399), ""), "@@ -1,399 +0,0 @@\n" + [] {
    std::string s;
    for (int i = 1; i <= 399; ++i) s += "-l" + std::to_string(i) + "\n";
    return s;
  }());

  Options small;
  small.MaxLines = 1;
  small.Full = true;
  EXPECT_EQ(Unified("a\nb\n", "c\n", small),
            "@@ -1,2 +1 @@\n-a\n... diff truncated at 1 changed lines (use --full to see all)\n");
}

TEST(Unified, SummaryAboveTheCeiling) {
  std::string big = lines(1, 3001);
  EXPECT_EQ(Unified(big, big),
            "(note too large to render a full diff: 3001 lines in base, 3001 in mine; 0 line(s) only in base, 0 only "
            "in mine)\n");
  EXPECT_EQ(Unified(big + "x\nx\n", "x\n"),
            "(note too large to render a full diff: 3003 lines in base, 1 in mine; 3002 line(s) only in base, 0 only "
            "in mine)\n");
  EXPECT_EQ(count(Unified(lines(1, 3000), lines(2, 3001)), "@@ -"), 2);
}

TEST(Unified, ColourAndSanitisedLines) {
  Options c;
  c.Color = true;
  EXPECT_EQ(Unified("a\nx\n", "a\ny\x1b[2J\n", c),
            "@@ -1,2 +1,2 @@\n a\n\x1b[31m-x\x1b[0m\n\x1b[32m+y\xEF\xBF\xBD[2J\x1b[0m\n");
  // CR is not a line separator: it stays in the line and shows as U+FFFD.
  EXPECT_EQ(Unified("a\r\n", "b\n"), "@@ -1 +1 @@\n-a\xEF\xBF\xBD\n+b\n");
}

TEST(Sanitize, ReplacesControlsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\x1b[31mred", R + "[31mred"},
      {"a\rb\nc", "a" + R + "b" + R + "c"},
      {"c1\xC2\x9B" "x", "c1" + R + "x"},
      {"del\x7f", "del" + R},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul\0", 4), "nul" + R},
      {"bad\xFF\x1b", "bad" + R + R},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
  // Clean text, invalid bytes included, comes back byte for byte.
  const std::string clean = "ok \xFF\xFE text \xC3";
  EXPECT_EQ(Sanitize(clean), clean);
}

}  // namespace
}  // namespace qelt::textdiff
