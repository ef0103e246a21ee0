// Note creation: ids from titles, collision handling, the rendered file, the request checks, and
// that no partly written note is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "vault/create.h"
#include "vault/walk.h"

namespace qelt::vault {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;

// Every file below root, relative and sorted.
std::vector<std::string> Files(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test an empty vault and a fixed clock, so dates in rendered notes can be compared as
// literal text. The clock is shared through SetNow, which is why the previous one is kept and
// restored.
class CreateNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-03-05 at noon local time.
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so a month of 2 is March.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 12;
    // A value of -1 lets mktime work out whether daylight saving applies, so noon stays noon in
    // the local time zone.
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    prev_ = SetNow([t] { return t; });
  }
  void TearDown() override { SetNow(prev_); }

  Result<CreateResult> Create(NewNoteSpec spec) { return CreateNote(vault_.root(), spec); }
  // The type is wrapped without a check, so a test can also pass one that CreateNote must refuse,
  // such as "Decision".
  static NewNoteSpec Spec(std::string type, std::string title) {
    NewNoteSpec s;
    s.Type = NoteType(std::move(type));
    s.Title = std::move(title);
    return s;
  }

  testsupport::TempVault vault_;
  NowFunc prev_;
};

TEST_F(CreateNoteTest, DecisionWithBlankGuidance) {
  auto r = Create(Spec("decision", "  Use WAL mode "));
  ASSERT_TRUE(r) << r.error().Message();
  // The type selects the folder and the trimmed title gives the slug, which serves as both file
  // name and id.
  EXPECT_EQ(r->Path, vault_.root() + "/decisions/use-wal-mode.md");
  EXPECT_EQ(r->ID, "use-wal-mode");
  EXPECT_EQ(r->When, "2026-03-05");
  EXPECT_EQ(r->TODOs, (std::vector<std::string>{"do not filled (required for decision)",
                                                "dont not filled (required for decision)",
                                                "why not filled (required for decision)"}));
  // The whole file is compared, so key order, quoting and blank lines are all fixed by this text.
  // The date is quoted to remain a string, since YAML could otherwise read it as a timestamp.
  EXPECT_EQ(ReadAll(r->Path),
            "---\n"
            "id: use-wal-mode\n"
            "type: decision\n"
            "title: Use WAL mode\n"
            "when: \"2026-03-05\"\n"
            "created: \"2026-03-05\"\n"
            "do: TODO\n"
            "dont: TODO\n"
            "why: TODO\n"
            "---\n"
            "\n"
            "# Use WAL mode\n"
            "\n"
            "## Context\n"
            "<!-- TODO: what forced a decision; the situation and constraints -->\n"
            "\n"
            "## Decision\n"
            "<!-- TODO: what was decided, stated plainly -->\n"
            "\n"
            "## Consequences\n"
            "<!-- TODO: trade-offs accepted; what this makes easy or hard -->\n"
            "\n"
            "## Related\n"
            "<!-- no related notes yet; add ids to the related: field and they render here -->\n");
  struct stat st{};
  ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
  // The mask takes away write permission for group and others, bits that 0644 does not contain, so
  // the expected mode is plain 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
}

TEST_F(CreateNoteTest, NoteWithAllFields) {
  NewNoteSpec s = Spec("note", "Deploy: the runbook");
  s.Why = "How we deploy.";
  // Brackets and outer spaces are removed and the empty entry is dropped, but repeats stay: alpha
  // appears twice in the front matter and twice in the links.
  s.Related = {"[[alpha]]", "  alpha ", "", "[beta]"};
  // Unlike related ids, tags lose a leading #, become lower case and are listed once, so these
  // five entries leave ops and deploy. Scope is treated the same way.
  s.Tags = {"#Ops", " ops ", "OPS", "", "Deploy"};
  s.Scope = {"Team", "#team"};
  // YAML 1.1 readers take a bare yes for a boolean, so the expected file has it in quotes.
  s.Status = "yes";
  s.Author = " ann ";
  s.Agent = " bot ";
  // This value goes into the closing HTML comment and not into the front matter, unlike author and
  // agent.
  s.By = "reviewer";
  auto r = Create(s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, vault_.root() + "/notes/deploy-the-runbook.md");
  EXPECT_TRUE(r->TODOs.empty());
  EXPECT_EQ(ReadAll(r->Path),
            "---\n"
            "id: deploy-the-runbook\n"
            "type: note\n"
            "title: 'Deploy: the runbook'\n"
            "when: \"2026-03-05\"\n"
            "created: \"2026-03-05\"\n"
            "related:\n"
            "    - alpha\n"
            "    - alpha\n"
            "    - beta\n"
            "tags:\n"
            "    - ops\n"
            "    - deploy\n"
            "why: How we deploy.\n"
            "status: \"yes\"\n"
            "author: ann\n"
            "agent: bot\n"
            "scope:\n"
            "    - team\n"
            "---\n"
            "\n"
            "# Deploy: the runbook\n"
            "\n"
            "## Overview\n"
            "How we deploy.\n"
            "\n"
            "## Related\n"
            "- [[alpha]]\n"
            "- [[alpha]]\n"
            "- [[beta]]\n"
            "\n"
            "<!-- authored by reviewer -->\n");
}

TEST_F(CreateNoteTest, GuidanceOnlyForTierZeroTypes) {
  NewNoteSpec s = Spec("gotcha", "Cold cache");
  // Guidance text keeps its outer spaces, unlike a title, and is quoted so that they survive in
  // YAML.
  s.Dont = "  build fails  ";
  auto r = Create(s);
  ASSERT_TRUE(r);
  std::string text = ReadAll(r->Path);
  EXPECT_NE(text.find("do: TODO\ndont: '  build fails  '\nwhy: TODO\n"), std::string::npos) << text;
  // Two entries remain, for do and why, because dont was filled in.
  EXPECT_EQ(r->TODOs.size(), 2u);

  auto n = Create(Spec("note", "Cold cache"));
  // The same title with type note gets no guidance lines and no open items. The file is opened
  // through n->Path, since an id is already taken by the gotcha above.
  ASSERT_TRUE(n);
  EXPECT_EQ(ReadAll(n->Path).find("do:"), std::string::npos);
  EXPECT_TRUE(n->TODOs.empty());
}

TEST_F(CreateNoteTest, IdsAvoidHeldIdsAndExistingFiles) {
  // A title without a slug becomes "note", then "note-2".
  auto a = Create(Spec("note", "!!!"));
  auto b = Create(Spec("note", "???"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, "note");
  EXPECT_EQ(b->ID, "note-2");

  // alpha is held by a note elsewhere, alpha-2 by a file name.
  vault_.Write("elsewhere/x.md", "---\nid: alpha\n---\n");
  vault_.Write("elsewhere/alpha-2.md", "plain\n");
  auto c = Create(Spec("concept", "Alpha"));
  ASSERT_TRUE(c);
  // Suffixes start at 2, and a name is passed over whether it is held by a declared id or by a
  // file name anywhere in the vault, so the first free one is alpha-3.
  EXPECT_EQ(c->ID, "alpha-3");

  // notes/beta.md declares another id, so beta is not held; the exclusive create still skips it.
  vault_.Write("notes/beta.md", "---\nid: other\n---\n");
  auto d = Create(Spec("note", "Beta"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "beta-2");
  // The existing file must survive byte for byte; skipping a taken name may not overwrite it.
  EXPECT_EQ(ReadAll(vault_.Path("notes/beta.md")), "---\nid: other\n---\n");

  // gotchas/gamma.md declares another id: the decision's gamma.md is published, found by the
  // probe, removed again, and the note becomes gamma-2.
  vault_.Write("gotchas/gamma.md", "---\nid: not-gamma\n---\n");
  auto e = Create(Spec("decision", "Gamma"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, "gamma-2");
  EXPECT_FALSE(fs::exists(vault_.Path("decisions/gamma.md")));
  EXPECT_TRUE(fs::exists(vault_.Path("decisions/gamma-2.md")));
}

TEST_F(CreateNoteTest, TitleLengthLimit) {
  // 247 is the last accepted length and 248 the first refused, so the message asks for 248 - 247 =
  // 1 character less. The different letters keep the two slugs from colliding.
  auto ok = Create(Spec("note", std::string(247, 'a')));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ID.size(), 247u);
  auto bad = Create(Spec("note", std::string(248, 'b')));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidSpec));
  EXPECT_EQ(bad.error().Message(),
            "invalid note spec: title too long: it slugs to 248 characters and the filename limit is 247, so shorten "
            "the title by at least 1 characters");
}

TEST_F(CreateNoteTest, RefusedRequestsWriteNothing) {
  struct Case {
    NewNoteSpec spec;
    std::string want;
  };
  NewNoteSpec newline_title = Spec("note", "Title\n## Injected");
  NewNoteSpec ctl_title = Spec("note", "Bell\a");
  NewNoteSpec by_close = Spec("note", "T");
  // The name ends up inside an HTML comment in the note, so a --> in it would close that comment
  // early and turn the rest into note text.
  by_close.By = "bot --> [[x]]";
  NewNoteSpec by_break = Spec("note", "T");
  by_break.By = "bot\n# heading";
  NewNoteSpec rel_links = Spec("note", "T");
  // Removing the outer brackets leaves a]] [[b, which is why the expected message quotes that and
  // not the input.
  rel_links.Related = {"[[a]] [[b]]"};
  NewNoteSpec rel_break = Spec("note", "T");
  rel_break.Related = {"a\n## x"};
  NewNoteSpec why_nul = Spec("gotcha", "T");
  // The explicit length of 5 is needed, because a plain literal would end at the NUL and the value
  // would be just "ok". The NUL is at byte 2.
  why_nul.Why = std::string("ok\0no", 5);
  NewNoteSpec do_esc = Spec("decision", "T");
  // The line break is allowed in this field and must not be what is reported. The first line takes
  // 11 bytes with its break and "then " takes 5 more, so the escape character is at byte 16.
  do_esc.Do = "first line\nthen \x1b[31mred";
  NewNoteSpec dont_c1 = Spec("decision", "T");
  // U+0085 takes two bytes in UTF-8. The message names the code point and the offset of its first
  // byte, which is 1.
  dont_c1.Dont = "a\u0085b";
  NewNoteSpec severity_ctl = Spec("post-mortem", "T");
  severity_ctl.Severity = "high\x01";
  NewNoteSpec author_break = Spec("note", "T");
  author_break.Author = "Ann\nBob";
  NewNoteSpec source_break = Spec("note", "T");
  // The trailing line break is refused and not trimmed away, although outer spaces of an author
  // are.
  source_break.SourceURL = "https://x.example/\r\n";
  NewNoteSpec tag_break = Spec("note", "T");
  tag_break.Tags = {"ops", "a\nb"};
  const std::vector<Case> cases = {
      {Spec("Decision", "T"), "invalid note spec: invalid type \"Decision\""},
      {Spec("note", " \t "), "invalid note spec: title is required"},
      {newline_title, "invalid note spec: title \"Title\\n## Injected\" must be one line without control characters"},
      {ctl_title, "invalid note spec: title \"Bell\\a\" must be one line without control characters"},
      {by_close, "invalid note spec: by \"bot --> [[x]]\" must not contain \"-->\""},
      {by_break, "invalid note spec: by \"bot\\n# heading\" must be one line without control characters"},
      {rel_links, "invalid note spec: related id \"a]] [[b\" must not contain \"[[\", \"]]\" or line breaks"},
      {rel_break, "invalid note spec: related id \"a\\n## x\" must not contain \"[[\", \"]]\" or line breaks"},
      {why_nul, "invalid note spec: why must not contain control characters (U+0000 at byte 2)"},
      {do_esc, "invalid note spec: do must not contain control characters (U+001B at byte 16)"},
      {dont_c1, "invalid note spec: dont must not contain control characters (U+0085 at byte 1)"},
      {severity_ctl, "invalid note spec: severity \"high\\x01\" must be one line without control characters"},
      {author_break, "invalid note spec: author \"Ann\\nBob\" must be one line without control characters"},
      {source_break,
       "invalid note spec: source_url \"https://x.example/\\r\\n\" must be one line without control characters"},
      {tag_break, "invalid note spec: tag \"a\\nb\" must be one line without control characters"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.spec);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSpec)) << c.want;
  }
  EXPECT_TRUE(Files(vault_.root()).empty());
  // Files() lists regular files only, so this second check also proves that no type folder was
  // created for a refused request.
  EXPECT_TRUE(fs::is_empty(vault_.root()));
}

// Lesson text may run over several lines and hold tabs.
TEST_F(CreateNoteTest, LessonsMaySpanLines) {
  NewNoteSpec s = Spec("gotcha", "Multi-line why");
  // The line break and the tab are the control characters that lesson text may hold, in contrast
  // to the one-line fields.
  s.Why = "first\n\tsecond";
  auto r = Create(s);
  ASSERT_TRUE(r) << r.error().Message();
}

// A type folder that is a link is refused by name (the walk never follows it, so the note would
// never be indexed), and one that links to another type folder no longer reads as 1000 held ids.
TEST_F(CreateNoteTest, LinkedTypeFolderIsRefusedByName) {
  vault_.Mkdir("notes");
  // The relative target resolves from the folder holding the link, so decisions points to notes in
  // the same vault. The gotchas link below has a full path and leads to a folder that belongs to
  // no type.
  fs::create_directory_symlink("notes", vault_.Path("decisions"));
  fs::create_directory(vault_.Path("elsewhere"));
  fs::create_directory_symlink(vault_.Path("elsewhere"), vault_.Path("gotchas"));
  for (const auto& [type, folder] : {std::pair{"decision", "decisions"}, std::pair{"gotcha", "gotchas"}}) {
    auto r = Create(Spec(type, "Linked folder"));
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().Message(), std::string("the type folder \"") + folder +
                                       "\" of this vault is a symbolic link; Qelt never follows links inside a vault, "
                                       "so a note written there would never be indexed: replace the link with a real "
                                       "folder (move the notes it holds into it)");
  }
  EXPECT_TRUE(Files(vault_.root()).empty());
  // Looking into the link's target directly shows that nothing was written through it, not even an
  // empty folder.
  EXPECT_TRUE(fs::is_empty(vault_.Path("elsewhere")));
}

TEST_F(CreateNoteTest, MissingVaultAndCancelledContext) {
  auto r = CreateNote(vault_.Path("nope"), Spec("note", "T"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoVault));
  // A mistyped vault path must not bring a new folder into being.
  EXPECT_FALSE(fs::exists(vault_.Path("nope")));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = CreateNoteContext(ctx, vault_.root(), Spec("note", "T"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrCanceled));
  // The folder for the type must not appear either when the context was cancelled beforehand.
  EXPECT_TRUE(fs::is_empty(vault_.root()));
}

TEST_F(CreateNoteTest, FailedWriteLeavesNoNote) {
  vault_.Mkdir("notes");
  Result<CreateResult> r = Fail("not run");
  {
    // The front matter alone is longer than 16 bytes, so the write must fail partway. The limit
    // sits in its own block so that it is lifted before the results are checked.
    testsupport::ScopedFileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    r = Create(Spec("note", "Too big to write"));
  }
  ASSERT_FALSE(r);
  // The error names the final path of the note, which tells the user which file could not be
  // written.
  EXPECT_TRUE(r.error().Message().starts_with("write " + vault_.Path("notes/too-big-to-write.md") + ": "))
      << r.error().Message();
  // The notes folder was made beforehand and may stay, so the test asks for no files instead of an
  // empty vault.
  EXPECT_TRUE(Files(vault_.root()).empty());
}

}  // namespace
}  // namespace qelt::vault
