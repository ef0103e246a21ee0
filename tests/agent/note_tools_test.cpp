// The pure pieces of the note tools: path scrubbing, heading sections and anchors, header
// provenance, the refusal of a future `since`, and how a write-back request becomes a note spec.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/note_sections.h"
#include "mcp/note_tools.h"
#include "mcp/scrub_paths.h"
#include "mcp/tool_args.h"
#include "support/temp_vault.h"

namespace qelt::mcp {
namespace {

// Checks that absolute paths in a message shrink to <path> plus the last name, so an error still
// says which file it concerns without showing where the vault lies.
TEST(ScrubPathsUnder, HidesPathsAndKeepsBaseNames) {
  struct Case {
    std::string root, msg, want;
  };
  // Paths outside the root, such as /etc/hosts, are scrubbed too, and punctuation after a path
  // stays. Line breaks and runs of blanks become one space. A relative root like vault is not
  // replaced in the text, and the root itself leaves <path> with no name after it.
  const std::vector<Case> cases = {
      {"/home/u/vault", "open /home/u/vault/notes/a.md: permission denied", "open <path>/a.md: permission denied"},
      {"/home/u/vault", "no vault at /home/u/vault", "no vault at <path>"},
      {"/home/u/vault/", "no vault at /home/u/vault/;", "no vault at <path>;"},
      {"/home/u/vault", "create \"/home/u/vault/decisions/x.md\": file exists", "create \"<path>/x.md\": file exists"},
      {"/home/u/vault", "read /etc/hosts, then stop", "read <path>/hosts, then stop"},
      {"/home/u/vault", "first line\n  /home/u/vault/x.md\n\tthird  line", "first line <path>/x.md third line"},
      {"vault", "open vault/x.md: see /tmp/y/z.md", "open vault/x.md: see <path>/z.md"},
      {"/", "open /a/b.md: gone", "open <path>/b.md: gone"},
      {"", "nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubPathsUnder(c.msg, c.root), c.want) << c.root << " | " << c.msg;
}

TEST(ScrubPathsUnder, ScrubsTheRootThroughItsResolvedLink) {
  testsupport::TempVault dir;
  const std::string real = dir.root() + "/real-vault";
  const std::string link = dir.root() + "/linked";
  std::filesystem::create_directories(real);
  // The link and its target differ in name, so the test can tell which of the two forms a message
  // contained.
  std::filesystem::create_directory_symlink(real, link);
  // Both the form passed and the resolved form shrink to the vault-relative base name; the longer
  // resolved root is tried first, so it is never half-replaced through the shorter one.
  EXPECT_EQ(ScrubPathsUnder("open " + real + "/notes/a.md: denied; also " + link + "/b.md", link),
            "open <path>/a.md: denied; also <path>/b.md");
  // The caller passes just the link, yet the message holds the real folder, so the function has to
  // resolve the link itself.
  EXPECT_EQ(ScrubPathsUnder("vault " + real + " is read-only", link), "vault <path> is read-only");
}

// One text with each trap for the section reader: a header block, an accented heading, a
// heading-like line in a fence, a deeper heading and one hidden in a comment.
constexpr std::string_view kSectioned =
    "---\nid: s\ntitle: Sections\n---\n"
    "# Top\n"
    "intro\n"
    "## Café au lait\n"
    "milk\n"
    "```text\n"
    "## not a heading\n"
    "```\n"
    "still milk\n"
    "### Deeper\n"
    "deep\n"
    "## Next\n"
    "next\n"
    "<!--\n## hidden\n-->\n"
    "# Other\n";

// A section ends at a heading with as many # signs or fewer. The Café section therefore runs on
// through ### Deeper and stops at ## Next, without the newline before it.
TEST(NoteSections, SectionRunsToTheNextHeadingOfTheSameOrHigherRank) {
  struct Case {
    std::string anchor;
    std::optional<std::string> want;
  };
  const std::string cafe =
      "## Café au lait\nmilk\n```text\n## not a heading\n```\nstill milk\n### Deeper\ndeep";
  // For the top case the expected text is cut from the sample up to # Other, and the final - 1
  // drops the newline before that heading. The last section keeps its newline because nothing
  // follows it.
  const std::vector<Case> cases = {
      {"cafe-au-lait", cafe},
      {"caf-au-lait", cafe},  // the older ASCII-only anchor
      {"deeper", "### Deeper\ndeep"},
      {"next", "## Next\nnext\n<!--\n## hidden\n-->"},
      {"other", "# Other\n"},
      {"top", std::string(kSectioned.substr(kSectioned.find("# Top"), kSectioned.find("# Other") -
                                                                             kSectioned.find("# Top") - 1))},
      {"not-a-heading", std::nullopt},  // inside a fence
      {"hidden", std::nullopt},         // inside a comment
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sectionByAnchor(kSectioned, c.anchor), c.want) << c.anchor;
  // Anchors come in the order of the text, in the current spelling; the fenced and the commented
  // lines are not offered.
  EXPECT_EQ(anchorsOf(kSectioned), (std::vector<std::string>{"top", "cafe-au-lait", "deeper", "next", "other"}));
  EXPECT_TRUE(anchorsOf("---\nid: x\n---\nno headings\n").empty());
}

TEST(NoteSections, ExactAnchorWinsOverAnEarlierLegacyMatch) {
  // "Caf au lait" and "Café au lait" share the legacy slug caf-au-lait; the exact anchor of the
  // second heading wins over the first heading's legacy form.
  const std::string text = "# Café au lait\none\n# caf-au-lait\ntwo\n";
  EXPECT_EQ(sectionByAnchor(text, "caf-au-lait"), "# caf-au-lait\ntwo\n");
  // Runs of characters outside ASCII letters and digits become one hyphen, and hyphens at the ends
  // are dropped. The é and the space after it thus give a single hyphen, and the closing mark
  // leaves none.
  EXPECT_EQ(slugifyLegacy("  Café au lait!  "), "caf-au-lait");
  // The Ü at the start vanishes with the leading hyphens, while the ï in the middle leaves one,
  // which gives n-code-ok.
  EXPECT_EQ(slugifyLegacy("--Ünïcode ok--"), "n-code-ok");
}

TEST(FrontmatterProvenance, ReadsLastSourceAndURLOfAPlainHeader) {
  struct Case {
    std::string text, source, url;
  };
  // The last of two source lines wins, and quotes around a value are removed. The header must open
  // with exactly three dashes and a line feed and must be closed again: a byte order mark, a CRLF,
  // a trailing space or a missing end gives empty fields.
  const std::vector<Case> cases = {
      {"---\nsource: import:github\nsource_url: \"https://x.test/1\"\n---\nbody", "import:github", "https://x.test/1"},
      {"---\nsource: a\nsource: 'b'\nsource_url: https://h:8/p\n---\n", "b", "https://h:8/p"},
      {"---\nmeta:\n  source: nested\n---\n", "nested", ""},  // indentation is not read
      {"\xEF\xBB\xBF---\nsource: x\n---\n", "", ""},
      {"---\r\nsource: x\r\n---\r\n", "", ""},
      {"--- \nsource: x\n---\n", "", ""},
      {"---\nsource: never closed\n", "", ""},
      {"no header\nsource: x\n", "", ""},
  };
  for (const auto& c : cases) {
    Provenance p = frontmatterProvenance(c.text);
    EXPECT_EQ(p.source, c.source) << c.text;
    EXPECT_EQ(p.url, c.url) << c.text;
  }
}

TEST(ChangedSince, FutureStampsAreRefusedWithAHintForMilliseconds) {
  // The type is 64 bits wide because the last case multiplies this by a million, giving
  // 1700000000000000.
  const int64_t now = 1'700'000'000;
  // One hour ahead is still accepted, which leaves room for clocks that differ; the refusal begins
  // one second later.
  EXPECT_EQ(changedSinceRefusal(now + 3600, now), std::nullopt);
  EXPECT_EQ(changedSinceRefusal(-5, now), std::nullopt);
  EXPECT_EQ(changedSinceRefusal(now + 3601, now),
            "since=1700003601 is in the future (server time is 1700000000), so this can only ever report that "
            "nothing changed; that looks like MILLISECONDS, and since is UNIX SECONDS: pass 1700003");
  // The suggested value is the stamp divided by 1000 with the rest dropped: 1700000000123 gives
  // 1700000000.
  EXPECT_EQ(changedSinceRefusal(now * 1000 + 123, now),
            "since=1700000000123 is in the future (server time is 1700000000), so this can only ever report that "
            "nothing changed; that looks like MILLISECONDS, and since is UNIX SECONDS: pass 1700000000");
  // A value that is in the future even read as milliseconds gets no hint.
  EXPECT_EQ(changedSinceRefusal(now * 1000 * 1000, now),
            "since=1700000000000000 is in the future (server time is 1700000000), so this can only ever report "
            "that nothing changed");
}

// Decodes a request as the tools do and checks where its fields land in the spec, with no server
// and no disk involved.
TEST(WriteBackRequest, BecomesTheNoteSpec) {
  ToolArgs args(R"({"type":" decision","title":"T","do":"d","dont":"n","why":"w","related":["a"],"tags":["x"],
                    "status":"s","severity":"high","author":"me","source":"  ","source_url":"https://u",
                    "confidence":"low","review_by":"2027-01-01"})");
  const WriteBackRequest req = WriteBackRequest::Decode(args);
  // The empty second argument leaves the type to the request, and the third is the client's name,
  // which ends up in both By and Agent while Author keeps the request's own value.
  vault::NewNoteSpec spec = newNoteSpec(req, "", "claude-code", {"a"});
  EXPECT_EQ(spec.Type, " decision");  // passed on untrimmed: creation judges it
  EXPECT_EQ(spec.Title, "T");
  EXPECT_EQ(spec.Do, "d");
  EXPECT_EQ(spec.Dont, "n");
  EXPECT_EQ(spec.Why, "w");
  EXPECT_EQ(spec.Related, std::vector<std::string>{"a"});
  EXPECT_EQ(spec.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(spec.Severity, "high");
  EXPECT_EQ(spec.Author, "me");
  EXPECT_EQ(spec.By, "claude-code");
  EXPECT_EQ(spec.Agent, "claude-code");
  EXPECT_EQ(spec.Source, "agent");  // blank source
  EXPECT_EQ(spec.SourceURL, "https://u");
  EXPECT_EQ(spec.Confidence, "low");
  EXPECT_EQ(spec.ReviewBy, "2027-01-01");
  // The request carries neither of these two, so they must stay empty rather than be filled with a
  // default.
  EXPECT_TRUE(spec.ImportedAt.empty());
  EXPECT_TRUE(spec.Scope.empty());

  // A type passed by the caller takes precedence over the one in the request; the entity tool
  // shows the same effect through the server.
  EXPECT_EQ(newNoteSpec(req, "entity", "", {}).Type, "entity");
  ToolArgs bare(R"({"title":"T","source":" import:cli "})");
  const WriteBackRequest plain = WriteBackRequest::Decode(bare);
  // With no type on either side the spec falls back to note, so this function is not what refuses
  // an untyped qelt_append_note call.
  EXPECT_EQ(newNoteSpec(plain, "", "", {}).Type, "note");
  EXPECT_EQ(plain.recordedSource(), "import:cli");
}

}  // namespace
}  // namespace qelt::mcp
