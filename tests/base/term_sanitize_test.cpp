#include "base/term_sanitize.h"

#include <gtest/gtest.h>

namespace qelt::term {
namespace {

TEST(TermSanitize, ReplacesControlCharactersOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"\x1b[31mred", "\uFFFD[31mred"},
      {"a\nb\r\n", "a\uFFFDb\uFFFD\uFFFD"},
      {"del\x7f", "del\uFFFD"},
      {"c1 \xc2\x9b" "2J", "c1 \uFFFD2J"},  // U+009B, the one-character CSI
      {"bad \xff byte", "bad \xff byte"},     // nothing to replace: unchanged, byte for byte
      {"bad \xff\x1b", "bad \uFFFD\uFFFD"},
      {"日本語", "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
  EXPECT_EQ(SanitizeLine("a\tb\x1b"), "a b\uFFFD");
  EXPECT_EQ(SanitizeLine("bad \x9b byte"), "bad \uFFFD byte");
}

TEST(TermSanitize, TextKeepsLineBreaksAndExpandsTabs) {
  EXPECT_EQ(SanitizeText("a\r\nb\rc\n"), "a\nb\uFFFDc\n");
  EXPECT_EQ(SanitizeText("\tx\nab\ty"), "    x\nab  y");
  EXPECT_EQ(SanitizeText("日\tx"), "日  x");  // the wide character takes two of the four cells
  EXPECT_EQ(SanitizeText("\x1b]0;title\x07"), "\uFFFD]0;title\uFFFD");
}

}  // namespace
}  // namespace qelt::term
