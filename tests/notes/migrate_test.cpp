/*
 * Runs the note rewriters on real files in a temporary vault and compares both what they report
 * and the exact bytes they leave. The migration tests build a migration object for a vault root
 * and feed it one path at a time; that object remembers the ids it has handed out, so the order of
 * files matters within one object. The backfill tests call free functions on a single path, and
 * the timeline builder is also checked directly on text. Results carry the path, the actions, the
 * issues and whether the file changed, while refusals come back as errors. One test installs a
 * process-wide hook and has to remove it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/fileutil.h"
#include "support/temp_vault.h"
#include "vault/body.h"
#include "vault/migrate.h"
#include "vault/note.h"
#include "vault/walk.h"

namespace qelt::vault {
namespace {

using testsupport::ReadAll;
using testsupport::TempVault;
using Strings = std::vector<std::string>;

// Sets the file's modification time to local noon of the given day.
void setMtime(const std::string& p, int y, int m, int d) {
  // Zeroed first because mktime reads fields that are not set below, such as the seconds. Years
  // count from 1900 and months from zero, so 2024, 5, 1 becomes 124, 4, 1.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // Noon keeps the calendar day the same even if a daylight-saving shift moves the time by an
  // hour.
  tm.tm_hour = 12;
  // A negative value makes mktime work out whether daylight saving applies on that day.
  tm.tm_isdst = -1;
  struct utimbuf ub {};
  ub.actime = ub.modtime = std::mktime(&tm);
  // A failed ASSERT only returns from this helper; the calling test records the failure but
  // carries on with the wrong mtime.
  ASSERT_EQ(::utime(p.c_str(), &ub), 0);
}

// Builds a fresh migration for each call, so an id claimed by one call does not count as taken in
// the next. That is what lets a dry run and a real run on the same file both report the same id. A
// migration that cannot be built comes back as the same kind of error as a failed file.
Result<MigrateResult> migrateOne(const TempVault& v, const std::string& rel, bool dry_run) {
  auto m = NewMigration(v.root());
  if (!m) return Fail(m.error());
  return m->File(v.Path(rel), dry_run);
}

// With no frontmatter to draw on, the id comes from the file name ("Deploy Notes" gives
// deploy-notes), the type falls back to note and the date comes from the mtime.
TEST(Migrate, PlainMarkdownGetsABlock) {
  TempVault v;
  const std::string body = "# Deploy\n\nSteps go here.\n";
  v.Write("Deploy Notes.md", body);
  // Has to follow the write, which would otherwise reset the mtime to the current time.
  setMtime(v.Path("Deploy Notes.md"), 2024, 5, 1);

  auto r = migrateOne(v, "Deploy Notes.md", false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Path, v.Path("Deploy Notes.md"));
  // The order is part of the check: id, then type, then when, matching the order of the keys in
  // the new block.
  EXPECT_EQ(r->Actions, (Strings{"added id deploy-notes", "added type note", "set when from file mtime"}));
  EXPECT_TRUE(r->Issues.empty());
  // The date is written in quotes, and one blank line separates the new block from the untouched
  // body.
  EXPECT_EQ(ReadAll(v.Path("Deploy Notes.md")),
            "---\nid: deploy-notes\ntype: note\nwhen: \"2024-05-01\"\n---\n\n" + body);
}

// What the migration reports for one file, and the frontmatter it leaves (nullptr: unchanged).
TEST(Migrate, ActionsAndKeptFrontmatter) {
  // One note and the outcome expected from both the dry and the real run.
  struct Case {
    const char* name;
    std::string text;
    Strings actions;
    Strings issues;
    const char* want;  // the whole new file; nullptr when the file must stay as it was
  };
  // New keys go at the top of the block and the author's lines stay as typed below them; a blank
  // id line is replaced instead of being left as a second id. In the links row, alpha.md and
  // alpha|Alpha both reduce to alpha and " beta#part " to beta, hence 2 links. Links under other
  // headings, in a code span, in a fence or in an HTML comment are passed over.
  const std::vector<Case> cases = {
      {"author's block kept byte for byte below the added keys",
       "---\ntitle:   'Odd'   # a comment\nwhen: 2024-01-02\ntags: [x,  y]\n---\nBody\n",
       {"added id memo", "added type note"},
       {},
       "---\nid: memo\ntype: note\ntitle:   'Odd'   # a comment\nwhen: 2024-01-02\ntags: [x,  y]\n---\nBody\n"},
      {"blank id is replaced and the rest re-encoded",
       "---\nid: \"\"\ntype: gotcha\nwhen: 2024-01-02\ndo: x\ndont: y\nwhy: z\n---\nB\n",
       {"added id memo"},
       {},
       "---\nid: memo\ntype: gotcha\nwhen: 2024-01-02\ndo: x\ndont: y\nwhy: z\n---\nB\n"},
      {"when from updated",
       "---\nid: n\ntype: note\nupdated: ' 2023-07-08 '\n---\nB\n",
       {"set when from updated"},
       {},
       "---\nwhen: \"2023-07-08\"\nid: n\ntype: note\nupdated: ' 2023-07-08 '\n---\nB\n"},
      {"links lifted from See also, not from code",
       "---\nid: n\ntype: note\nwhen: x\n---\n## Intro\n[[not-this]]\n## See also\n- [[alpha.md]]\n- [[alpha|Alpha]]\n"
       "- [[ beta#part ]] and `[[in-span]]`\n```\n[[in-fence]]\n```\n<!-- [[in-comment]] -->\n## Next\n[[gamma]]\n",
       {"lifted 2 related links"},
       {},
       "---\nrelated:\n    - alpha\n    - beta\nid: n\ntype: note\nwhen: x\n---\n## Intro\n[[not-this]]\n## See also\n"
       "- [[alpha.md]]\n- [[alpha|Alpha]]\n- [[ beta#part ]] and `[[in-span]]`\n```\n[[in-fence]]\n```\n"
       "<!-- [[in-comment]] -->\n## Next\n[[gamma]]\n"},
      {"an empty related list counts as declared",
       "---\nid: n\ntype: note\nwhen: x\nrelated: []\n---\n## Related\n[[alpha]]\n", {}, {}, nullptr},
      {"a clean note is left alone", "---\nid: n\ntype: map\nwhen: x\n---\n## Links\n[[alpha]]\n", {}, {}, nullptr},
      {"unfilled guidance is reported, never filled",
       "---\nid: n\ntype: decision\nwhen: x\ndo: TODO\ndont: fine\n---\nB\n",
       {},
       {"do not filled (required for decision)", "why not filled (required for decision)"},
       nullptr},
      {"guidance issues come with the added keys",
       "---\ntype: post-mortem\nwhen: x\ndo: a\ndont: TODO later\nwhy: c\n---\nB\n",
       {"added id memo"},
       {"dont not filled (required for post-mortem)"},
       "---\nid: memo\ntype: post-mortem\nwhen: x\ndo: a\ndont: TODO later\nwhy: c\n---\nB\n"},
  };
  // Each case gets its own vault, so memo.md has no other note competing for the id memo.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempVault v;
    v.Write("memo.md", tc.text);
    // The dry run must come first: after the real run the file would already hold the added keys
    // and there would be nothing to report.
    for (bool dry : {true, false}) {
      auto r = migrateOne(v, "memo.md", dry);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Actions, tc.actions);
      EXPECT_EQ(r->Issues, tc.issues);
      // Changed is expected to be true in the dry run as well, where it means that a real run
      // would write. Reported issues alone do not set it.
      EXPECT_EQ(r->Changed, tc.want != nullptr);
      if (dry) { EXPECT_EQ(ReadAll(v.Path("memo.md")), tc.text) << "a dry run writes nothing"; }
    }
    // Read after the loop, whose last pass was the real run.
    EXPECT_EQ(ReadAll(v.Path("memo.md")), tc.want ? std::string(tc.want) : tc.text);
    // By now the keys that were missing are in the file, so running again must find nothing to
    // add. This guards against keys piling up on repeated runs.
    auto again = migrateOne(v, "memo.md", false);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->Changed) << "a second run changes nothing";
  }
}

// Covers what happens to bytes around the added keys: line breaks, a byte-order mark and blanks
// behind the delimiters.
TEST(Migrate, LineEndingsAndDelimitersAsRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Added lines follow the file's prevailing line ending. In the second row only two of six lines
  // end in CRLF, so the new keys get bare line feeds, while the title line and line A keep their
  // CRLF. Only the delimiter lines are normalised, which is why the mark and the trailing blanks
  // disappear in the third row.
  const std::vector<Case> cases = {
      {"CRLF throughout stays CRLF", "---\r\ntitle: T\r\nwhen: x\r\n---\r\nLine one\r\nLine two\r\n",
       "---\r\nid: memo\r\ntype: note\r\ntitle: T\r\nwhen: x\r\n---\r\nLine one\r\nLine two\r\n"},
      {"mostly bare line feeds are kept as read", "---\ntitle: T\r\nwhen: x\n---\nA\r\nB\n",
       "---\nid: memo\ntype: note\ntitle: T\r\nwhen: x\n---\nA\r\nB\n"},
      {"byte-order mark and blanks behind delimiters are not written back",
       "\xEF\xBB\xBF---  \ntitle: T\nwhen: x\n---\t\nBody\n", "---\nid: memo\ntype: note\ntitle: T\nwhen: x\n---\nBody\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempVault v;
    v.Write("memo.md", tc.text);
    auto r = migrateOne(v, "memo.md", false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ReadAll(v.Path("memo.md")), tc.want);
  }
}

// Two notes share the file name a.md, so the second must get a suffix. A dry run that did not
// record its first choice would report "added id a" twice.
TEST(Migrate, IdsAreClaimedInADryRunToo) {
  TempVault v;
  v.Write("x/a.md", "first\n");
  v.Write("y/a.md", "second\n");
  v.Write("z/b.md", "---\nid: a-3\n---\nthird\n");
  auto files = Walk(v.root());
  ASSERT_TRUE(files.has_value());
  // One object serves all three files, unlike migrateOne, because the claimed ids live in it.
  auto m = NewMigration(v.root());
  ASSERT_TRUE(m.has_value());
  Strings firstActions;
  for (const auto& f : *files) {
    auto r = m->File(f, true);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // An id action is expected to come first in the list. The note z/b.md already has an id, so
    // whatever is reported for it does not match the prefix and is left out.
    if (!r->Actions.empty() && r->Actions[0].starts_with("added id")) firstActions.push_back(r->Actions[0]);
  }
  EXPECT_EQ(firstActions, (Strings{"added id a", "added id a-2"}));
  // The claims were kept in memory only; the file itself is unchanged.
  EXPECT_EQ(ReadAll(v.Path("x/a.md")), "first\n");

  // A real run from the same state writes the ids the dry run reported.
  auto real = NewMigration(v.root());
  // A new object is needed here, since the first one still holds a and a-2 as taken and would move
  // on to other suffixes.
  ASSERT_TRUE(real.has_value());
  // Reusing the same file list keeps the order, so x/a.md claims the plain id before y/a.md is
  // reached.
  for (const auto& f : *files) ASSERT_TRUE(real->File(f, false).has_value());
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the file begins with this text.
  EXPECT_EQ(ReadAll(v.Path("y/a.md")).rfind("---\nid: a-2\n", 0), 0u);
}

// Three files fail in turn on one migration object, each with its own error, and a failure does
// not keep the object from handling the next file.
TEST(Migrate, Failures) {
  TempVault v;
  v.Write("open.md", "---\ntitle: never closed\nBody\n");
  v.Write("bad.md", "---\ntitle: [unclosed\n---\nBody\n");
  auto m = NewMigration(v.root());
  ASSERT_TRUE(m.has_value());

  auto r = m->File(v.Path("open.md"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnterminatedFrontmatter));
  // The message begins with the file's path, so a caller can print it without adding one.
  EXPECT_EQ(r.error().Message().rfind(v.Path("open.md") + ": frontmatter opened with ---", 0), 0u);

  auto b = m->File(v.Path("bad.md"), false);
  ASSERT_FALSE(b.has_value());
  // A YAML error, by contrast, starts with "frontmatter: " and has no path in front.
  EXPECT_EQ(b.error().Message().rfind("frontmatter: ", 0), 0u) << b.error().Message();
  // A block that cannot be parsed must leave the file as it was.
  EXPECT_EQ(ReadAll(v.Path("bad.md")), "---\ntitle: [unclosed\n---\nBody\n");

  auto missing = m->File(v.Path("none.md"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), fileutil::ErrNotExist));
}

// Simulates a user saving the note after it was read but before the rewritten copy replaces it.
// The rewrite has to give way to the newer text.
TEST(Migrate, EditSavedDuringTheRewriteIsKept) {
  TempVault v;
  v.Write("n.md", "plain\n");
  const std::string edited = "---\nid: mine\n---\nthe user's newer text\n";
  // The hook receives the note's own path. The stream is a temporary, so it is flushed and closed
  // at the end of the statement and the new text is on disk before the rewriter continues.
  SetBeforeRenameHookForTest([&](const std::string& p) {
    std::ofstream(p, std::ios::binary) << edited;
  });
  auto r = migrateOne(v, "n.md", false);
  // Cleared before the first ASSERT, which may return early. The hook outlives this test otherwise
  // and would refer to a destroyed string.
  SetBeforeRenameHookForTest(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrChangedDuringRewrite)) << r.error().Message();
  EXPECT_EQ(ReadAll(v.Path("n.md")), edited);
  // Looks at the vault root only, without descending into folders, which is where a leftover
  // temporary copy would sit beside the note.
  for (const auto& e : std::filesystem::directory_iterator(v.root()))
    EXPECT_EQ(e.path().filename(), "n.md") << "no temporary file left";
}

// A scope is added only when the note declares none; a declared one wins over the label passed in.
TEST(BackfillScope, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string scope;
    Strings actions;
    const char* want;  // nullptr: unchanged
  };
  // Both the label and the note's own value count as missing when they hold only blanks. A label
  // of two spaces therefore becomes dev, and a scope line holding one space is replaced, not kept
  // next to the new one.
  const std::vector<Case> cases = {
      {"no block gets one", "Body\n", "", {"added scope dev"}, "---\nscope: dev\n---\n\nBody\n"},
      {"given label used as given", "---\nid: n\n---\nB\n", "team a", {"added scope team a"},
       "---\nscope: team a\nid: n\n---\nB\n"},
      {"blank label means dev", "---\nid: n\n---\nB\n", "  ", {"added scope dev"}, "---\nscope: dev\nid: n\n---\nB\n"},
      {"declared scope left alone", "---\nscope: [sales]\n---\nB\n", "dev", {}, nullptr},
      {"blank scope is missing", "---\nscope: ' '\nid: n\n---\nB\n", "dev", {"added scope dev"},
       "---\nscope: dev\nid: n\n---\nB\n"},
  };
  // A fresh vault for each row lets them reuse the name n.md.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempVault v;
    v.Write("n.md", tc.text);
    auto r = BackfillScopeFile(v.Path("n.md"), tc.scope, false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Actions, tc.actions);
    EXPECT_EQ(r->Changed, tc.want != nullptr);
    EXPECT_EQ(ReadAll(v.Path("n.md")), tc.want ? std::string(tc.want) : tc.text);
  }
  // A block that is opened but not closed is an error here too, where the same text without its
  // opener would simply be given a new block.
  TempVault v;
  v.Write("open.md", "---\nid: x\n");
  auto r = BackfillScopeFile(v.Path("open.md"), "dev", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnterminatedFrontmatter));
}

TEST(BackfillRelated, Cases) {
  TempVault v;
  v.Write("a.md", "---\nid: a\n---\nB\n");
  // Ids are trimmed, then blanks and repeats are dropped: " x " and "x" collapse to x, the empty
  // string goes, and zed stays, which leaves two in the order first seen.
  auto r = BackfillRelatedFile(v.Path("a.md"), {" x ", "", "zed", "x"}, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Actions, (Strings{"added 2 related link(s)"}));
  EXPECT_EQ(ReadAll(v.Path("a.md")), "---\nrelated:\n    - x\n    - zed\nid: a\n---\nB\n");

  // The note now declares related links, so z is not merged into them.
  auto again = BackfillRelatedFile(v.Path("a.md"), {"z"}, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Changed);

  v.Write("b.md", "---\nid: b\n---\nB\n");
  // When only blanks are given there is nothing to add, and no empty related list is written.
  auto none = BackfillRelatedFile(v.Path("b.md"), {" ", ""}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Changed);

  v.Write("plain.md", "no block\n");
  // Unlike the scope backfill, which creates a block, this one refuses a note without frontmatter.
  auto p = BackfillRelatedFile(v.Path("plain.md"), {"x"}, false);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), v.Path("plain.md") + ": no frontmatter block; refusing to rewrite");
}

// Placeholder sections are filled from the note's own frontmatter or dropped when nothing there
// can supply them; hand-written text is left alone.
TEST(BackfillBody, EntityPageAndAuthoredSections) {
  TempVault v;
  const std::string fm = "---\nid: cache\ntype: entity\nwhen: \"2024-01-01\"\nwhy: The cache is keyed by path. More later.\n---\n";
  // The body is the template for an entity note, so its sections still hold their placeholders
  // when the backfill sees them.
  v.Write("cache.md", fm + renderBody(Frontmatter{.Type = NoteType("entity")}));
  auto r = BackfillBodyFile(v.Path("cache.md"), false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // One action string names each section touched, with the source for a filled one and the reason
  // for a dropped one.
  EXPECT_EQ(r->Actions,
            (Strings{"filled body section(s): What it does, One-liner (from why), How it works (dropped, nothing "
                     "sources it), Key facts (dropped, nothing sources it)"}));
  const std::string after = ReadAll(v.Path("cache.md"));
  EXPECT_EQ(after.rfind(fm, 0), 0u) << "frontmatter kept as read";
  // Only the first sentence of why is used; "More later." stays behind in the frontmatter.
  EXPECT_NE(after.find("**One-liner.** The cache is keyed by path.\n"), std::string::npos) << after;

  // Mixes a written Context with a Decision that is still a placeholder. The note must come back
  // unchanged although why has a value.
  const std::string decision =
      "---\nid: d\ntype: decision\nwhen: x\nwhy: because\n---\n## Context\nWritten by hand.\n\n## Decision\n"
      "<!-- TODO: what was decided, stated plainly -->\n";
  v.Write("d.md", decision);
  auto d = BackfillBodyFile(v.Path("d.md"), false);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->Changed);
  EXPECT_EQ(ReadAll(v.Path("d.md")), decision);

  // This body has none of the template's sections, so there is nothing to fill or drop.
  v.Write("c.md", "---\ntype: concept\nwhy: x\n---\nB\n");
  auto c = BackfillBodyFile(v.Path("c.md"), false);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Changed);
}

// The What happened section is rebuilt only for a post-mortem whose section is still a placeholder
// and whose frontmatter gives at least one date.
TEST(BackfillTimeline, PostMortems) {
  // The Impact section below the placeholder shows that the replacement stops at the next heading.
  const std::string untouched = "## What happened\n<!-- TODO: the incident, plainly -->\n\n## Impact\nx\n";
  TempVault v;
  v.Write("pm.md", "---\nid: pm\ntype: post-mortem\nwhen: 2024-03-05\ncreated: 2024-03-04\nagent: ops-bot\n---\n" +
                       untouched);
  // With a null resolver no commit lookup takes place.
  auto r = BackfillTimelineFile(v.Path("pm.md"), nullptr, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Actions, (Strings{"built What happened from the note's own dates and commit ids"}));
  // The when date leads, and created and agent are added to the same sentence. With no commits or
  // other dates to list, the text says so instead of showing empty sections.
  EXPECT_EQ(ReadAll(v.Path("pm.md")),
            "---\nid: pm\ntype: post-mortem\nwhen: 2024-03-05\ncreated: 2024-03-04\nagent: ops-bot\n---\n"
            "## What happened\nRecorded 2024-03-05 (note created 2024-03-04) by ops-bot.\n\n"
            "This note names no commit ids and no other dates, so that one timestamp is the whole of the recoverable "
            "chronology. The incident narrative was never written down here, and it is not reconstructible from the "
            "note's own fields, so it is absent rather than reconstructed.\n\n\n## Impact\nx\n");

  // Without when, created or agent the timeline comes out empty, and an empty one must not replace
  // the placeholder.
  v.Write("bare.md", "---\nid: bare\ntype: post-mortem\n---\n" + untouched);
  auto b = BackfillTimelineFile(v.Path("bare.md"), nullptr, false);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Changed);

  // It has a date and the same placeholder, so only its type keeps it from being changed.
  v.Write("gotcha.md", "---\nid: g\ntype: gotcha\nwhen: 2024-01-01\n---\n" + untouched);
  auto g = BackfillTimelineFile(v.Path("gotcha.md"), nullptr, false);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->Changed);
}

// Checks the assembled text itself, including the order of rows, repeats and escaping, without
// going through a file.
TEST(BuildTimeline, CommitsAndOtherDates) {
  // The parse result is dereferenced unchecked, so the strings passed in must be valid timestamps.
  auto at = [](const char* iso) { return *ParseISO8601(iso); };
  // Stands in for the repository: two ids are known, and an empty optional marks the rest as not
  // being commits.
  CommitResolver resolver = [&](const std::string& id) -> std::optional<Commit> {
    if (id == "abcdef1") return Commit{id, at("2024-03-05T14:22:10+01:00"), "fix a|b"};
    if (id == "1234567") return Commit{id, at("2024-03-01T09:00:00-05:00"), "earlier"};
    return std::nullopt;
  };
  // The text names the later commit first and repeats it, names one unknown id, and repeats a
  // date. It also mentions 2024-03-05, which is the when date, and 2024-03-01, the day of commit
  // 1234567.
  const std::string text =
      "---\nwhen: 2024-03-05\n---\nSee abcdef1, then 1234567 and again abcdef1; unknown deadbee.\n"
      "Also 2024-02-28 and 2023-12-01, 2024-03-01 and 2024-02-28.\n";
  // Rows are sorted by commit time, not by mention, and each commit appears once, with its own UTC
  // offset kept. deadbee gets no row. The pipe in a subject is escaped, since it would otherwise
  // split the table cell. Of the dates, those already shown are left out and the rest are sorted
  // without repeats, which leaves 2023-12-01 and 2024-02-28.
  EXPECT_EQ(buildTimeline(text, "2024-03-05", "", "", &resolver),
            "Recorded 2024-03-05.\n"
            "\nThe commits this note names, with the times and subjects git has for them:\n\n"
            "| committed | commit | subject |\n|---|---|---|\n"
            "| 2024-03-01 09:00 -05:00 | `1234567` | earlier |\n"
            "| 2024-03-05 14:22 +01:00 | `abcdef1` | fix a\\|b |\n"
            "\nOther dates this note refers to: 2023-12-01, 2024-02-28.\n"
            "\nAssembled from this note's frontmatter, the commit ids in its own text resolved against the "
            "repository, and the dates in its prose. The incident narrative is not recoverable from those sources "
            "and is deliberately absent rather than reconstructed.\n");
  // Without a resolver commit ids are just text.
  EXPECT_EQ(buildTimeline("x 2024-01-09", "", "2024-01-08", " me ", nullptr),
            "Recorded 2024-01-08 by me.\n\nOther dates this note refers to: 2024-01-09.\n"
            "\nAssembled from this note's frontmatter, the commit ids in its own text resolved against the "
            "repository, and the dates in its prose. The incident narrative is not recoverable from those sources "
            "and is deliberately absent rather than reconstructed.\n");
  // An agent alone is not enough to build a timeline; with no date the result is the empty string,
  // which is how the file-level function knows to leave bare.md alone.
  EXPECT_EQ(buildTimeline("nothing here", "", "", "ops", nullptr), "");
}

}  // namespace
}  // namespace qelt::vault
