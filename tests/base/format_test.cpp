/*
 * Compares formatted text with fixed expectations for quoting, floats, durations, file modes,
 * padding and times, in the style of Go's standard library. Most tests walk a table of inputs and
 * expected strings and print the failing entry. Time output depends on the zone: the UTC cases
 * pass true, while the local ones set TZ through a guard that restores it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "base/format.h"

namespace qelt::fmtx {
namespace {

TEST(Format, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x98\xBA \xF0\x9F\x98\x80\""},
      {"\xFF" "a\xC3", R"("\xffa\xc3")"},                 // invalid bytes one by one
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},              // encoded surrogate is invalid
      {"\xC2\xA0", R"("\u00a0")"},                        // no-break space is not printable
      {"\xE2\x80\x8B\xE2\x80\xA8", R"("\u200b\u2028")"},  // format and line separator
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},            // tag character
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},               // a real U+FFFD is printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;

  EXPECT_EQ(QuoteToASCII("caf\xC3\xA9\xE2\x98\xBA\n\xF0\x9F\x98\x80\xFF"), R"("caf\u00e9\u263a\n\U0001f600\xff")");
}

TEST(Format, UnquoteRoundTripsQuote) {
  for (std::string s : {std::string(""), std::string("a\"b\\"), std::string("\t\x01\x7f"),
                        std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string("\xC2\xA0\xE2\x80\xA8")}) {
    auto r = Unquote(Quote(s));
    ASSERT_TRUE(r.has_value()) << Quote(s);
    EXPECT_EQ(*r, s);
  }
}

TEST(Format, Unquote) {
  // Double quotes take escapes, single quotes hold exactly one character, and backquotes keep
  // backslashes as they are. \x41 and \101 are both 65, the letter A, once in hex and once in
  // octal.
  const std::pair<std::string, std::string> ok[] = {
      {R"("abc")", "abc"},
      {R"('a')", "a"},
      {"'\xE2\x98\xBA'", "\xE2\x98\xBA"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\xff\377")", "\xFF\xFF"},  // byte escapes may form invalid UTF-8
      {"\"a\xFF\"", "a\xEF\xBF\xBD"},  // a raw invalid byte reads as U+FFFD
      {R"("a'b")", "a'b"},
      {"`a\\nb`", "a\\nb"},
      {"`a\r\nb`", "a\nb"},  // carriage returns are dropped from raw strings
  };
  for (const auto& [in, want] : ok) {
    auto r = Unquote(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  const char* bad[] = {
      "", "\"", "\"a", "b\"", "\"abc\"x", R"("\")", R"("\9")", R"("\400")", R"("\x1!")", R"("\U12345678")",
      R"("\ud800")", R"("\z")", R"("\'")", R"('\"')", R"('ab')", "\"a\nb\"", "'\n'", "`", "`xx", "``x", "abc",
  };
  for (const char* in : bad) {
    auto r = Unquote(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_TRUE(errors::Is(r.error(), ErrSyntax));
    EXPECT_EQ(r.error().Message(), "invalid syntax");
  }
}

TEST(Format, ErrorTextAndList) {
  EXPECT_EQ(ErrorText(Error()), "<nil>");
  EXPECT_EQ(ErrorText(Error::New("boom")), "boom");
  EXPECT_EQ(List({}), "[]");
  // Elements are neither quoted nor escaped, so a list of two can look like a list of three.
  EXPECT_EQ(List({"a", "b c"}), "[a b c]");
}

TEST(Format, FormatFloat) {
  struct Case {
    double f;
    char fmt;
    int prec;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Precision -1 asks for the fewest digits that read back as the same value. 'g' takes the
  // exponent form below 1e-4 and, at -1, from 1e6 up; with a precision the upper bound follows it,
  // so 123.456 at 2 gives 1.2e+02 while 100 at 3 stays plain. An unknown format letter comes back
  // as "%x".
  const Case cases[] = {
      {1, 'g', -1, "1"},
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {0.1, 'g', -1, "0.1"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {1e20, 'g', -1, "1e+20"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {0.0001, 'g', -1, "0.0001"},
      {0.000123, 'g', -1, "0.000123"},
      {0.00001, 'g', -1, "1e-05"},
      {1e-7, 'g', -1, "1e-07"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {-2.5, 'g', -1, "-2.5"},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
      {123.456, 'g', 2, "1.2e+02"},
      {1234567, 'g', 3, "1.23e+06"},
      {0.0000123, 'g', 2, "1.2e-05"},
      {0.5, 'g', 3, "0.5"},
      {100, 'g', 3, "100"},
      {1, 'g', 0, "1"},
      {123.456, 'e', -1, "1.23456e+02"},
      {0.1, 'e', -1, "1e-01"},
      {0, 'e', -1, "0e+00"},
      {0, 'e', 3, "0.000e+00"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {-1.5, 'e', 3, "-1.500e+00"},
      {1e-100, 'e', 1, "1.0e-100"},
      {1, 'f', -1, "1"},
      {1e-7, 'f', -1, "0.0000001"},
      {1e23, 'f', -1, "100000000000000000000000"},  // shortest digits, padded with zeros
      {1e23, 'f', 0, "99999999999999991611392"},    // a precision gives the exact value
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},                           // ties go to even
      {9.5, 'f', 0, "10"},
      {0.125, 'f', 2, "0.12"},
      {1.005, 'f', 2, "1.00"},                      // 1.005 is slightly below the tie
      {-0.001, 'f', 2, "-0.00"},
      {1.5, 'x', -1, "%x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want) << c.f << " " << c.fmt << " " << c.prec;
  }
  EXPECT_EQ(G(0.25), "0.25");
  EXPECT_EQ(FormatFloat(static_cast<float>(0.1), 'g', -1, 32), "0.1");
  // Widening 0.1f to double exposes its rounding error, so the bit size must match the type the
  // value came from: 32 gives 0.1, 64 gives all these digits.
  EXPECT_EQ(FormatFloat(static_cast<float>(0.1), 'g', -1, 64), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(static_cast<float>(1e-7), 'g', -1, 32), "1e-07");
}

TEST(Format, Duration) {
  using namespace std::chrono;
  using ns = nanoseconds;
  // Below a second one unit is chosen and takes a fraction; from a second up, hours, minutes and
  // seconds are combined and lower units are kept even when zero, as in 1h0m0s. Hours never turn
  // into days. The smallest int64 has no positive counterpart, so its magnitude ends in 808 where
  // the maximum ends in 807.
  const std::pair<ns, const char*> cases[] = {
      {ns(0), "0s"},
      {ns(1), "1ns"},
      {ns(999), "999ns"},
      {ns(1000), "1\xC2\xB5s"},
      {ns(1500), "1.5\xC2\xB5s"},
      {microseconds(87), "87\xC2\xB5s"},
      {ns(12345000), "12.345ms"},
      {ns(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(62500), "1m2.5s"},
      {seconds(60), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(1) + seconds(1) + ns(1), "1h1m1.000000001s"},
      {hours(100), "100h0m0s"},
      {milliseconds(-1500), "-1.5s"},
      {microseconds(-87), "-87\xC2\xB5s"},
      {ns(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {ns(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Duration(d), want) << d.count();
}

TEST(Format, FileMode) {
  // The nine rwx letters come last, after type and special bits, or a single "-" when there are
  // none. Special bits add letters instead of replacing an x, so the length varies: a sticky
  // directory takes 11 characters.
  const std::pair<mode_t, const char*> cases[] = {
      {0, "----------"},
      {0644, "-rw-r--r--"},
      {S_IFREG | 0755, "-rwxr-xr-x"},
      {S_IFDIR | 0700, "drwx------"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFDIR | S_ISGID | 0755, "dgrwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(FileMode(m), want) << std::oct << m;
}

TEST(Format, PadByRunes) {
  // Width counts code points, not bytes: the two-byte letter counts as one and gets two spaces to
  // reach 3. Text that is already wider is returned whole, never cut.
  EXPECT_EQ(PadRight("\xC3\xA9", 3), "\xC3\xA9  ");
  EXPECT_EQ(PadLeft("\xE6\x97\xA5\xE6\x9C\xAC", 4), "  \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(PadRight("long", 2), "long");
  EXPECT_EQ(PadLeft("", 2), "  ");
}

// Sets TZ for the scope of a test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An empty optional means TZ was not set at all, which must be restored with unsetenv, as an
    // empty TZ is a different setting.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Format, FormatTimeLayouts) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05.123456789Z, a Monday.
  const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1136214245123456789LL))};
  // A layout spells out the reference time Mon Jan 2 15:04:05 2006, and each recognised piece is
  // replaced by the value it stands for. The instant formatted is that same date in UTC, so many
  // outputs equal their layout. Fractions are cut, not rounded: six digits of .123456789 give
  // .123456.
  const std::pair<const char*, const char*> cases[] = {
      {"2006-01-02 15:04:05", "2006-01-02 15:04:05"},
      {"2006/01/02 15:04:05", "2006/01/02 15:04:05"},
      {"Mon Jan _2 3:4:5 PM 06", "Mon Jan  2 3:4:5 PM 06"},
      {"Monday, January 2, 2006 03pm", "Monday, January 2, 2006 03pm"},
      {"15:04:05.000", "15:04:05.123"},
      {"15:04:05,000000", "15:04:05,123456"},
      {"05.999999999", "05.123456789"},
      {"05.9", "05.1"},
      {"Z07:00 -0700 -07:00 -07 MST", "Z +0000 +00:00 +00 UTC"},
      {"002 __2", "002   2"},
      {"_2006 Janet Monk", "_2006 Janet Monk"},  // no layout word inside "_2006", "Janet" or "Monk"
      {"1/2", "1/2"},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(FormatTime(t, layout, true), want) << layout;
  EXPECT_EQ(RFC3339(t, true), "2006-01-02T15:04:05Z");

  const system_clock::time_point whole{seconds(1136214245)};
  EXPECT_EQ(FormatTime(whole, "05.999|05.000", true), "05|05.000");  // the 9 form vanishes when zero
  // Before the epoch the fraction still counts forward from the second.
  const system_clock::time_point before{milliseconds(-500)};
  // Half a second before the epoch belongs to second -1, which is 23:59:59, plus 500 ms. Rounding
  // toward zero would wrongly give 00:00:00.
  EXPECT_EQ(FormatTime(before, "2006-01-02T15:04:05.000Z07:00", true), "1969-12-31T23:59:59.500Z");
}

TEST(Format, FormatTimeLocal) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1136214245)};
  {
    // POSIX zone strings count west as positive, so "IST-5:30" is 5:30 ahead of UTC: 15:04:05
    // becomes 20:34:05. "XST8" below is 8 hours behind and gives 07:04:05.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(RFC3339(t), "2006-01-02T20:34:05+05:30");
    // "-07" prints hours only, so the 30 minutes are lost from +05, and the Z forms print a plain
    // Z only at offset zero.
    EXPECT_EQ(FormatTime(t, "2006/01/02 15:04:05 MST -0700 Z0700 -07"), "2006/01/02 20:34:05 IST +0530 +0530 +05");
  }
  {
    ScopedTZ tz("XST8");
    EXPECT_EQ(RFC3339(t), "2006-01-02T07:04:05-08:00");
    EXPECT_EQ(FormatTime(t, "3:04PM Z07:00:00"), "7:04AM -08:00:00");
  }
}

}  // namespace
}  // namespace qelt::fmtx
