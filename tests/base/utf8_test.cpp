#include <gtest/gtest.h>

#include "base/utf8.h"

namespace qelt::utf8 {
namespace {

TEST(Utf8, DecodeRuneFollowsGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},        // a real U+FFFD is three bytes wide
      {"\x80", kRuneError, 1},            // lone continuation byte
      {"\xC0\x80", kRuneError, 1},        // overlong NUL
      {"\xC1\xBF", kRuneError, 1},        // overlong
      {"\xE0\x80\x80", kRuneError, 1},    // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},    // surrogate U+D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},        // truncated
      {"\xF0\x9F\x98", kRuneError, 1},
      {"\xC3(", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeLastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"a\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},  // truncated tail: only the last byte is consumed
      {"\xF0\x9F\x98\x80\x80", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, EncodeValidCount) {
  EXPECT_EQ(EncodeRune(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeRune(0x10FFFF), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");  // surrogates cannot be encoded
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");

  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(Valid("abc\xFF"));
  EXPECT_FALSE(Valid("\xED\xBF\xBF"));

  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);  // each invalid byte counts as one rune
}

TEST(Utf8, ToValidCollapsesRunsOfInvalidBytes) {
  EXPECT_EQ(ToValid("a\xFF\xFE" "b\xC3"), "a\uFFFD" "b\uFFFD");
  EXPECT_EQ(ToValid("a\xFF\xFE" "b", "?"), "a?b");
  EXPECT_EQ(ToValid("\xEF\xBF\xBD\xFF"), "\uFFFD\uFFFD");  // a real U+FFFD is kept, then one replacement
  EXPECT_EQ(ToValid("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, NFC) {
  EXPECT_EQ(NFC("cafe\xCC\x81"), "caf\xC3\xA9");  // e + combining acute
  EXPECT_EQ(NFC("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(NFC("\xEF\xAC\x81"), "\xEF\xAC\x81");  // compatibility ligature is left alone
  // Invalid bytes pass through and do not stop the rest from being normalised.
  EXPECT_EQ(NFC("e\xCC\x81\xFF" "e\xCC\x81"), "\xC3\xA9\xFF\xC3\xA9");
  EXPECT_EQ(NFC(std::string("a\0e\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
}

TEST(Utf8, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");    // ÉTÉ
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");      // ß has no single upper rune
  EXPECT_EQ(ToLower("\xC4\xB0"), "i");                             // İ
  EXPECT_EQ(ToLower("A\xFF"), "a\uFFFD");                          // invalid bytes become U+FFFD
  EXPECT_EQ(ToUpperRune(U'\u03C2'), U'\u03A3');                    // final sigma

  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("\xCE\xA3", "\xCF\x82"));  // Σ and ς
  EXPECT_TRUE(EqualFold("k", "\xE2\x84\xAA"));      // Kelvin sign
  EXPECT_TRUE(EqualFold("s", "\xC5\xBF"));          // long s
  EXPECT_FALSE(EqualFold("i", "\xC4\xB0"));         // dotted capital I only folds to itself
  EXPECT_FALSE(EqualFold("I", "\xC4\xB1"));         // dotless small i likewise
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(CaseFold("\xC3\x89t\xC3\xA9 K"), "\xC3\xA9t\xC3\xA9 k");
}

TEST(Utf8, Classes) {
  EXPECT_TRUE(IsLetter(U'\u00E9'));
  EXPECT_TRUE(IsLetter(U'\u4E2D'));
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsDigit(U'\u0663'));    // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'\u00BD'));   // ½ is a number, not a digit
  EXPECT_TRUE(IsNumber(U'\u00BD'));
  EXPECT_TRUE(IsMark(U'\u0301'));
  EXPECT_TRUE(IsPunct(U'\u00BF'));
  EXPECT_FALSE(IsPunct('+'));         // a symbol
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2000', U'\u3000',
                     U'\u2028'})
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  EXPECT_FALSE(IsSpace(U'\u200B'));   // zero width space is not white space
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('+'));
  EXPECT_FALSE(IsPrint(U'\u00A0'));   // only the ASCII space counts among spaces
  EXPECT_FALSE(IsPrint(U'\u200B'));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_TRUE(IsUpper(U'\u00C9'));
  EXPECT_TRUE(IsLower(U'\u00E9'));
}

TEST(Utf8, TrimWidthTruncate) {
  EXPECT_EQ(TrimSpace("\u3000 \t a b \n\u0085"), "a b");
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace(""), "");

  EXPECT_EQ(Width("abc"), 3u);
  EXPECT_EQ(Width("\xE4\xB8\xAD\xE6\x96\x87"), 4u);  // two wide CJK characters
  EXPECT_EQ(Width("e\xCC\x81"), 1u);                 // combining mark takes no cell

  EXPECT_EQ(TruncateBytes("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(TruncateBytes("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(TruncateBytes("abc", 10), "abc");
  EXPECT_EQ(TruncateBytes("\xF0\x9F\x98\x80", 3), "");
  EXPECT_EQ(TruncateBytes("a\xFF\xFE", 2), "a\xFF");
}

}  // namespace
}  // namespace qelt::utf8
