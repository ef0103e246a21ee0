// The ingest framework: note names (plain, legacy, disambiguated and the claim rule), the note file,
// the runs and the high-water mark file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "ingest/ingest.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "vault/create.h"
#include "vault/parse_md.h"

namespace qelt::ingest {
namespace {

using testsupport::Exists;
using testsupport::PermOf;
using testsupport::ReadAll;
using testsupport::TempVault;

// A source whose pulls return fixed items: what the framework does with them is under test here;
// the connectors have their own tests against stand-ins of their services.
struct FixedSource : Connector {
  std::string name = "linear";
  std::vector<Doc> docs;
  bool more = false;
  Error fail;
  // Pull is const, so the record of its calls has to be mutable. The newest request is at the
  // back.
  mutable std::vector<Since> asked;

  // The mark file is keyed by this value ("linear:k"), while the folder and the note names come
  // from Name(), so the two are kept different here.
  std::string Key() const override { return name + ":k"; }
  std::string Name() const override { return name; }
  // The request is recorded before the failure check, so a failing pull leaves its trace too.
  // since does not filter anything: the same docs come back on each call until a test replaces
  // them.
  Result<Pulled> Pull(const Context&, const Since& since) const override {
    asked.push_back(since);
    if (fail) return Fail(fail);
    return Pulled{docs, more};
  }
};

// The layout is Go's reference date, which stands for year-month-day.
std::string today() { return fmtx::FormatTime(vault::Now(), "2006-01-02"); }

// Every imported note must come back through the vault's own parser with the same fields.
vault::ParsedNotePtr parseBack(const std::string& path) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On a parse failure the caller gets an empty note, so its field checks fail instead of
  // dereferencing nothing.
  auto n = vault::ParseFile(path);
  EXPECT_TRUE(n) << path << ": " << (n ? "" : n.error().Message());
  return n ? *n : std::make_shared<vault::ParsedNote>();
}

TEST(IngestNote, LayoutAndFrontmatter) {
  TempVault v;
  FixedSource src;
  // The fields are id, title, body, author, link and date, in that order. The title mixes a colon,
  // quotes and a hash, which YAML would misread if it were written unquoted.
  src.docs = {{"ENG-42", "[ENG-42] Fix: the \"login\" page #1", "  Body line\n\nmore  \n", "Ada",
               "https://linear.example/ENG-42", "2024-03-05"},
              {"ENG-43", "Bare", "", "", "", "  "}};
  auto r = ingest::Run(Context::Background(), v.root(), src, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Pulled, 2);
  EXPECT_EQ(r->Written, 2);
  EXPECT_EQ(r->Folder, "imported/linear");

  auto n = parseBack(v.Path("imported/linear/linear-eng-42.md"));
  EXPECT_EQ(n->FM.ID, "linear-eng-42");
  EXPECT_EQ(n->FM.Type, "note");
  EXPECT_EQ(n->FM.Title, "[ENG-42] Fix: the \"login\" page #1");
  EXPECT_EQ(n->FM.When, "2024-03-05");
  EXPECT_EQ(n->FM.Created, "2024-03-05");
  EXPECT_EQ(n->FM.Tags.items(), (std::vector<std::string>{"imported", "linear"}));
  EXPECT_EQ(n->FM.Author, "Ada");
  EXPECT_EQ(n->FM.Source, "import:linear");
  EXPECT_EQ(n->FM.SourceURL, "https://linear.example/ENG-42");
  EXPECT_EQ(n->FM.ImportedAt, today());
  // The body loses its outer whitespace but keeps the blank line inside. The link follows as a
  // paragraph of its own.
  EXPECT_TRUE(ReadAll(v.Path("imported/linear/linear-eng-42.md"))
                  .ends_with("\n---\n\n# [ENG-42] Fix: the \"login\" page #1\n\nBody line\n\nmore\n\n"
                             "[source](https://linear.example/ENG-42)\n"));

  // Empty body, no link, no author, blank date: title line then two empty lines; today's dates.
  const std::string bare = ReadAll(v.Path("imported/linear/linear-eng-43.md"));
  EXPECT_TRUE(bare.ends_with("---\n\n# Bare\n\n\n")) << bare;
  // The search covers the whole file, so a key written with an empty value would fail as well:
  // absent fields must leave no line behind.
  EXPECT_EQ(bare.find("author"), std::string::npos);
  EXPECT_EQ(bare.find("source_url"), std::string::npos);
  EXPECT_EQ(bare.find("[source]("), std::string::npos);
  auto b = parseBack(v.Path("imported/linear/linear-eng-43.md"));
  EXPECT_EQ(b->FM.When, today());
  EXPECT_EQ(b->FM.Created, today());
}

TEST(IngestNote, HostileTitlesStillParseBack) {
  TempVault v;
  FixedSource src;
  src.name = "slack";
  // Each of these means something else to YAML or to the note layout when left bare: "yes" is a
  // boolean, "null" and "~" are null, "2024-01-01" is a date and "---" ends the frontmatter. All
  // must come back as the same string.
  const std::vector<std::string> titles = {"", "---", "yes", "2024-01-01", "a: b", "- item", "'quoted'", "#tag",
                                           "tab\there", "null", "[x] {y}", "ünïcödé ✓", "line\u2028sep", "~"};
  // The index goes into the id, so title i ends up in slack-id<i>.md and can be checked on its
  // own.
  for (size_t i = 0; i < titles.size(); ++i) src.docs.push_back({"id" + std::to_string(i), titles[i], "b", "", "", ""});
  ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
  for (size_t i = 0; i < titles.size(); ++i) {
    auto n = parseBack(v.Path("imported/slack/slack-id" + std::to_string(i) + ".md"));
    EXPECT_EQ(n->FM.Title, titles[i]) << i;
  }
}

TEST(IngestNames, AsciiIdGetsThePlainNameInEitherOrder) {
  for (bool asciiFirst : {true, false}) {
    SCOPED_TRACE(asciiFirst);
    TempVault v;
    FixedSource src;
    src.name = "github";
    // Both ids reduce to the slug "a-1", so they compete for github-a-1.md.
    Doc a{"A-1", "ascii", "", "", "", ""}, u{"Ä-1", "umlaut", "", "", "", ""};
    src.docs = asciiFirst ? std::vector<Doc>{a, u} : std::vector<Doc>{u, a};
    ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
    const std::string disamb = disambiguatedID("github", "Ä-1");
    EXPECT_TRUE(disamb.starts_with("github-a-1-")) << disamb;
    // The suffix is 12 hex digits, that is six bytes of the digest.
    EXPECT_EQ(disamb.size(), std::string("github-a-1-").size() + 12);
    EXPECT_EQ(parseBack(v.Path("imported/github/github-a-1.md"))->FM.Title, "ascii");
    EXPECT_EQ(parseBack(v.Path("imported/github/" + disamb + ".md"))->FM.Title, "umlaut");

    // Later pulls keep the disambiguated name, even of the non-ASCII item alone.
    src.docs = {Doc{"Ä-1", "umlaut 2", "", "", "", ""}};
    ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
    EXPECT_EQ(parseBack(v.Path("imported/github/" + disamb + ".md"))->FM.Title, "umlaut 2");
    EXPECT_EQ(parseBack(v.Path("imported/github/github-a-1.md"))->FM.Title, "ascii");
  }
}

TEST(IngestNames, LegacyNameIsUpdatedUntilThePlainOneExists) {
  TempVault v;
  FixedSource src;
  src.name = "notion";
  // The legacy slug does not fold accents. "Ü" at the start vanishes with the trimmed dashes and
  // "ï" leaves one dash, giving "n-code-page-1", where the plain slug is "unicode-page-1".
  EXPECT_EQ(legacySlugify("Ünïcode Page-1"), "n-code-page-1");
  EXPECT_EQ(legacySlugify("--ÄB--"), "b");
  // The file only has to exist for the legacy name to be chosen; its content is no import at all.
  v.Write("imported/notion/notion-n-code-page-1.md", "old");
  src.docs = {{"Ünïcode Page-1", "t1", "", "", "", ""}};
  ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
  EXPECT_EQ(parseBack(v.Path("imported/notion/notion-n-code-page-1.md"))->FM.ID, "notion-n-code-page-1");
  EXPECT_FALSE(Exists(v.Path("imported/notion/notion-unicode-page-1.md")));

  // With both files present the plain name wins.
  v.Write("imported/notion/notion-unicode-page-1.md", "plain now");
  src.docs[0].Title = "t2";
  ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
  EXPECT_EQ(parseBack(v.Path("imported/notion/notion-unicode-page-1.md"))->FM.Title, "t2");
  // The legacy file is left behind with its earlier content, neither updated nor moved.
  EXPECT_EQ(ReadAll(v.Path("imported/notion/notion-n-code-page-1.md")).find("t2"), std::string::npos);
}

TEST(IngestNames, TwoItemsOnOneDisambiguatedNameFailTheSecondOnly) {
  // Two ids with an empty slug whose digests share their first six bytes (found by search).
  const std::string x = "$)!%$(%##", y = "$**(($*##";
  // Fatal, because the rest of the test means nothing unless the two ids really collide.
  ASSERT_EQ(disambiguatedID("github", x), disambiguatedID("github", y));
  ASSERT_EQ(disambiguatedID("github", x), "github-380f28345040");
  TempVault v;
  // A file left by an earlier run is no claim: x may overwrite it. Only two different ids within
  // the same run conflict.
  v.Write("imported/github/github-380f28345040.md", "earlier import");
  FixedSource src;
  src.name = "github";
  src.docs = {{x, "x", "", "", "", ""}, {y, "y", "", "", "", ""}, {"C-3", "after", "", "", "", ""}};
  auto r = ingest::Run(Context::Background(), v.root(), src, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Written, 2);
  ASSERT_EQ(r->Failed.size(), 1u);
  EXPECT_EQ(r->Failed[0].Item, y);
  EXPECT_EQ(r->Failed[0].Why, "ingest: \"$)!%$(%##\" and \"$**(($*##\" both resolve to "
                              "imported/github/github-380f28345040.md; refusing to overwrite one import with the "
                              "other");
  // The first claim keeps the file; the items after the conflict are still written.
  EXPECT_EQ(parseBack(v.Path("imported/github/github-380f28345040.md"))->FM.Title, "x");
  EXPECT_EQ(parseBack(v.Path("imported/github/github-c-3.md"))->FM.Title, "after");

  // The same id twice in one pull is no conflict: one file, the later copy.
  src.docs = {{"B-2", "first", "", "", "", ""}, {"B-2", "second", "", "", "", ""}};
  ASSERT_TRUE(ingest::Run(Context::Background(), v.root(), src, std::nullopt));
  EXPECT_EQ(parseBack(v.Path("imported/github/github-b-2.md"))->FM.Title, "second");
}

// One bad item costs that item alone: every good one is written, each bad one is reported with
// its reason, and the mark stays so that the next run tries them again. Text from the service
// reaches the note without control characters.
TEST(IngestRun, WritesEveryGoodItemReportsEachBadOneAndStripsControls) {
  TempVault v;
  FixedSource src;
  src.name = "notion";
  // The name would be "notion-" (7 bytes) + 5000 + ".md" (3 bytes) = 5010 bytes, the figure
  // expected in the reason below.
  const std::string longID(5000, 'a');
  // The body literal is split after \x07 because the "c" that follows is a hex digit and would
  // otherwise be read as part of the escape.
  src.docs = {{"p-1", "Clean", "body\n", "", "", "2024-03-05"},
              {longID, "Long id", "b", "", "", ""},
              {"p-2", std::string("T\x1b[2Jitle\x00\r\nnext", 19), std::string("a") + '\0' + "b\x1b]0;x\x07" "c\r\nd\re\tf\xc2\x9b" "g\xff",
               "An\nna", "https://n.test/\x1bx", "2024-03-06"},
              {"p-3", "Last", "", "", "", ""}};
  auto r = RunIncremental(Context::Background(), v.root(), src, {});
  // An item that fails is listed in the result and does not make the run itself an error.
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Pulled, 4);
  EXPECT_EQ(r.result->Written, 3);
  ASSERT_EQ(r.result->Failed.size(), 1u);
  // A long id is cut to 80 bytes plus its full size, which keeps the report readable.
  EXPECT_EQ(r.result->Failed[0].Item, std::string(80, 'a') + "... (5000 bytes)");
  EXPECT_EQ(r.result->Failed[0].Why, "its id makes a file name of 5010 bytes, longer than the 255 a file system takes");
  EXPECT_TRUE(Exists(v.Path("imported/notion/notion-p-1.md")));
  EXPECT_TRUE(Exists(v.Path("imported/notion/notion-p-3.md")));
  EXPECT_FALSE(Exists(v.Path(".qelt/ingest-state.json")));  // not moved: the long id is tried again

  const std::string text = ReadAll(v.Path("imported/notion/notion-p-2.md"));
  for (char c : text) {
    // char may be signed, and then the bytes of UTF-8 text would be negative and count as control
    // bytes.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t') << "control byte " << int(u) << " in:\n" << text;
  }
  // The loop above cannot catch this one: both bytes of an encoded C1 control are above 0x20.
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;  // C1 CSI
  auto n = parseBack(v.Path("imported/notion/notion-p-2.md"));
  // Only the escape byte goes, so "[2J" stays as harmless-looking plain text, and the CR LF pair
  // becomes a single space because a title must stay on one line.
  EXPECT_EQ(n->FM.Title, "T[2Jitle next");
  EXPECT_EQ(n->FM.Author, "An na");
  EXPECT_EQ(n->FM.SourceURL, "https://n.test/x");
  // In the body, CR LF and a lone CR both become a newline and the tab survives. The invalid byte
  // 0xff turns into U+FFFD (ef bf bd) instead of being dropped.
  EXPECT_NE(text.find("\nab]0;xc\nd\ne\tfg\xef\xbf\xbd\n"), std::string::npos) << text;

  // Bad entries a connector found in its replies are reported beside the rest.
  src.docs = {{"p-4", "Fine", "", "", "", ""}};
  // Adds one bad entry to whatever the base returns; a failed pull is passed on unchanged.
  struct WithBad : FixedSource {
    Result<Pulled> Pull(const Context& ctx, const Since& since) const override {
      auto p = FixedSource::Pull(ctx, since);
      if (p) p->bad.push_back({"page 1, entry 2", "not a page with an id"});
      return p;
    }
  } bad;
  bad.name = "notion";
  bad.docs = src.docs;
  auto b = ingest::Run(Context::Background(), v.root(), bad, std::nullopt);
  ASSERT_TRUE(b);
  // Bad entries count as pulled: one doc plus one bad entry makes 2, of which 1 is written.
  EXPECT_EQ(b->Pulled, 2);
  EXPECT_EQ(b->Written, 1);
  ASSERT_EQ(b->Failed.size(), 1u);
  EXPECT_EQ(b->Failed[0].Item, "page 1, entry 2");
}

TEST(IngestRun, PullFailureWritesNothing) {
  TempVault v;
  FixedSource src;
  src.fail = Error::New("linear: http 401: nope");
  auto r = RunIncremental(Context::Background(), v.root(), src, {});
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.err.Message(), "linear: http 401: nope");
  // Not even the folder is made, unlike after an empty but successful pull.
  EXPECT_FALSE(Exists(v.Path("imported/linear")));
  EXPECT_FALSE(Exists(v.Path(".qelt/ingest-state.json")));
}

TEST(IngestMarks, MovesOnCompletePullsOnly) {
  TempVault v;
  FixedSource src;
  // An empty pull still makes the folder and moves the mark.
  auto before = std::chrono::system_clock::now();
  auto r = RunIncremental(Context::Background(), v.root(), src, {});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(v.Path("imported/linear")));
  auto marks = loadState(v.root());
  ASSERT_EQ(marks.count("linear:k"), 1u);
  const int64_t first = marks["linear:k"];
  // Marks are whole Unix seconds. The start time is cut down to seconds too, so a run that ends
  // within the same second still passes.
  EXPECT_GE(first, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(PermOf(v.Path(".qelt/ingest-state.json")), 0600u);
  // The exact text is pinned: two-space indent and no newline at the end.
  EXPECT_EQ(ReadAll(v.Path(".qelt/ingest-state.json")),
            "{\n  \"last_run\": {\n    \"linear:k\": " + std::to_string(first) + "\n  }\n}");

  // The next pull asks from the mark; a truncated one writes its notes and leaves the mark.
  saveState(v.root(), {{"linear:k", 1000}, {"other", 7}});
  src.docs = {{"ENG-1", "t", "", "", "", ""}};
  src.more = true;
  r = RunIncremental(Context::Background(), v.root(), src, {});
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.result->Truncated);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(src.asked.back());
  EXPECT_EQ(*src.asked.back(), Time(std::chrono::seconds(1000)));
  EXPECT_TRUE(Exists(v.Path("imported/linear/linear-eng-1.md")));
  EXPECT_EQ(loadState(v.root())["linear:k"], 1000);

  // Full ignores the mark, a given Since wins over both; other keys are carried over.
  src.more = false;
  r = RunIncremental(Context::Background(), v.root(), src, {.Full = true});
  EXPECT_FALSE(src.asked.back());
  // Full changes only what is asked for; a complete pull still moves the mark.
  EXPECT_GT(loadState(v.root())["linear:k"], 1000);
  const Time given = Time(std::chrono::seconds(5000));
  r = RunIncremental(Context::Background(), v.root(), src, {.Full = true, .SinceTime = given});
  EXPECT_EQ(src.asked.back(), given);
  EXPECT_EQ(loadState(v.root())["other"], 7);

  // A mark of 0 or below is no mark.
  saveState(v.root(), {{"linear:k", 0}});
  RunIncremental(Context::Background(), v.root(), src, {});
  EXPECT_FALSE(src.asked.back());
}

TEST(IngestMarks, DamagedFileCountsAsNoMarksAndIsReplaced) {
  TempVault v;
  // Four kinds of damage: text that is no JSON, a wrong top-level type, a wrong type for last_run
  // and a mark that is no number.
  for (const char* bad : {"{not json", "[]", "{\"last_run\": 5}", "{\"last_run\": {\"a\": \"x\"}}"}) {
    v.Write(".qelt/ingest-state.json", bad);
    EXPECT_TRUE(loadState(v.root()).empty()) << bad;
  }
  FixedSource src;
  auto r = RunIncremental(Context::Background(), v.root(), src, {});
  ASSERT_FALSE(r.err);
  // The last damaged content is still on disk when this run starts, so it has to pull without a
  // starting time.
  EXPECT_FALSE(src.asked.back());
  EXPECT_EQ(loadState(v.root()).size(), 1u);
}

TEST(IngestMarks, UnsavableMarkStillReturnsTheResult) {
  TempVault v;
  // Writing a file below this path turns ingest-state.json into a non-empty directory, so the mark
  // file cannot be put in its place.
  v.Write(".qelt/ingest-state.json/blocker", "a folder where the file belongs");
  FixedSource src;
  src.docs = {{"ENG-9", "t", "", "", "", ""}};
  auto r = RunIncremental(Context::Background(), v.root(), src, {});
  // Both parts of the return value are set here: the notes are written and counted although err
  // reports the mark. Callers must not take an error to mean that there is no result.
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Written, 1);
  EXPECT_TRUE(r.err.Message().starts_with("ingest: pull succeeded but persisting the high-water mark failed (next run "
                                          "will re-pull): "))
      << r.err.Message();
  std::error_code ec;
  // A failed save must not leave its temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(v.Path(".qelt"), ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".ingest-state-")) << e.path();
  }
}

TEST(IngestTime, RFC3339AndDates) {
  EXPECT_EQ(ParseRFC3339("2024-03-05T10:11:12Z"), Time(std::chrono::seconds(1709633472)));
  // 11:11:12 at +01:00 is 10:11:12 UTC, the same instant as above.
  EXPECT_EQ(ParseRFC3339("2024-03-05T11:11:12+01:00"), Time(std::chrono::seconds(1709633472)));
  EXPECT_TRUE(ParseRFC3339("2024-03-05T10:11:12.123456Z"));
  // A time and an offset are both required, the offset needs its colon, and month 13 is out of
  // range.
  for (const char* bad : {"2024-03-05", "2024-03-05T10:11:12", "2024-13-05T10:11:12Z", "x", "2024-03-05T10:11:12+0100"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // In UTC this is already 04:30 on 6 March, so converting first would give the wrong day.
  EXPECT_EQ(*dateOfRFC3339("2024-03-05T23:30:00-05:00"), "2024-03-05");  // the time's own offset
  // Empty input gives the date of Go's zero time, while text that is no time gives no value.
  EXPECT_EQ(*dateOfRFC3339(""), "0001-01-01");
  EXPECT_FALSE(dateOfRFC3339("yesterday"));
}

}  // namespace
}  // namespace qelt::ingest
