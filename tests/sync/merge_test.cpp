// Conflict sibling names: the published vectors, the user label rules and the way back.
#include <gtest/gtest.h>

#include <ctime>

#include "merge/merge.h"

namespace qelt::merge {
namespace {

// std::tm counts years from 1900 and months from 0. Noon keeps the date clear of midnight, and
// tm_isdst = -1 lets mktime work out daylight saving, so the local date is the one asked for in
// any zone.
std::chrono::system_clock::time_point localNoon(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The suffix is the first 16 hex digits of the SHA-256 of "abc"; the label is lower-cased and its
// space becomes a hyphen.
TEST(SiblingPath, PublishedVector) {
  EXPECT_EQ(SiblingPath("decisions/db.md", localNoon(2025, 3, 7), "Build Bot", "abc"),
            "decisions/db.sync-conflict-20250307-build-bot-ba7816bf8f01cfea.md");
  // The date is the one of the zone asked for: 23:30 UTC on the 6th.
  auto late = std::chrono::system_clock::from_time_t(1741303800);
  EXPECT_EQ(SiblingPath("a.md", late, "hub", "abc", Zone::UTC), "a.sync-conflict-20250306-hub-ba7816bf8f01cfea.md");
}

TEST(SiblingPath, LineEndingsDoNotChangeTheHash) {
  for (const char* content : {"abc\n", "abc\r\n", "abc\r"}) {
    EXPECT_EQ(SiblingPath("n.md", localNoon(2025, 3, 7), "u", content), "n.sync-conflict-20250307-u-edeaaff3f1774ad2.md")
        << content;
  }
  // A CR directly before an LF counts with it as one line end, and a lone CR as another, so \r\r\n
  // gives two line feeds.
  EXPECT_EQ(normalize("a\r\r\nb\rc\n"), "a\n\nb\nc\n");
}

TEST(SiblingPath, UserLabels) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Outer blanks go, and each inner space becomes its own hyphen. Hyphens left at the ends are
  // cut, so a label with nothing usable falls back to "user".
  const Case cases[] = {
      {"  CI  Runner ", "ci--runner"},
      {"\xC3\x9C"
       "ber",
       "ber"},
      {"\xC3\xA9\xC3\xA8", "user"},
      {"!!!", "user"},
      {" \t ", "user"},
      {"", "user"},
      {"a\xFF"
       "b",
       "a-b"},
      {"hub-race-0-0123abcd-7", "hub-race-0-0123abcd-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUser(c.in), c.want) << c.in;
}

TEST(SiblingPath, NoteWithoutExtension) {
  std::string s = SiblingPath("docs/README", localNoon(2025, 3, 7), "hub", "x");
  EXPECT_TRUE(s.starts_with("docs/README.sync-conflict-20250307-hub-")) << s;
  EXPECT_EQ(s.size(), std::string("docs/README.sync-conflict-20250307-hub-").size() + 16);
  // Without an .md ending the name cannot be mapped back, though it carries the marker.
  EXPECT_FALSE(BasePath(s));
}

TEST(BasePath, MapsSiblingsBack) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // A base needs a non-empty stem and exactly one marker; the extension keeps its case.
  const Case cases[] = {
      {"notes/a.b.sync-conflict-x.md", "notes/a.b.md"},
      {"decisions/db.sync-conflict-20250307-build-bot-ba7816bf8f01cfea.md", "decisions/db.md"},
      {"qelt.toml-root.sync-conflict-20250307-delete-guard-00-0-0123456789abcdef.md", "qelt.toml-root.md"},
      {"notes/.sync-conflict-20250307-hub-0123456789abcdef.md", std::nullopt},
      {"a.sync-conflict-1.sync-conflict-2.md", std::nullopt},
      {"notes/a.md", std::nullopt},
      {"a.sync-conflict-x.MD", "a.MD"},
  };
  for (const auto& c : cases) EXPECT_EQ(BasePath(c.in), c.want) << c.in;
}

TEST(IsText, SizeAndNul) {
  EXPECT_TRUE(IsText(std::string(MaxNoteBytes, 'a')));
  EXPECT_FALSE(IsText(std::string(MaxNoteBytes + 1, 'a')));
  // The explicit length keeps the NUL; a plain literal would end before it.
  EXPECT_FALSE(IsText(std::string("ab\0c", 4)));
  EXPECT_TRUE(IsText(""));
}

}  // namespace
}  // namespace qelt::merge
