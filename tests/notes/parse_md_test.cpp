/*
 * Feeds short Markdown texts to the parser and compares the resulting keys, frontmatter, headings,
 * links, tags and issues with exact values. Most tests go through a helper that parses a string
 * under a made-up path, so no file is involved; the failure cases call the parser directly because
 * they need its error. Only the last test writes a real file, for the modification time,
 * cancellation and a missing path. Line numbers in the results count from the first line of the
 * body, not of the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "base/context.h"
#include "support/temp_vault.h"
#include "vault/note.h"
#include "vault/parse_md.h"

namespace qelt::vault {
namespace {

using testsupport::TempVault;

// A failed parse is recorded without ending the test, and an empty note is returned in place of a
// null pointer, so callers can read its fields at once.
ParsedNotePtr mustParse(const std::string& path, std::string_view data) {
  auto r = Parse(path, data);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : std::make_shared<ParsedNote>();
}

TEST(ParseMarkdown, FrontmatterBodyAndLineNumbers) {
  // Five file lines of frontmatter, delimiters included: the heading on file line 7 is body line 2.
  auto n = mustParse("notes/Deploy Notes.md",
                     "---\nid: deploy\ntitle: Deploy\ntags: [ops]\n---\nIntro [[a]] and [[b|Bee]]\n"
                     "## Rollback `cmd` [[c]] #not-a-tag\n#Ops and #Café, a#b #123 #-x #_y\n");
  EXPECT_EQ(n->Path, "notes/Deploy Notes.md");
  EXPECT_EQ(n->Key, "deploy notes");
  EXPECT_EQ(n->FM.ID, "deploy");
  EXPECT_EQ(n->FM.Title, "Deploy");
  EXPECT_EQ(n->EffectiveID(), "deploy");
  EXPECT_TRUE(n->Raw.contains("tags"));
  EXPECT_EQ(n->Body, "Intro [[a]] and [[b|Bee]]\n## Rollback `cmd` [[c]] #not-a-tag\n#Ops and #Café, a#b #123 #-x #_y\n");

  ASSERT_EQ(n->Headings.size(), 1u);
  EXPECT_EQ(n->Headings[0], (Heading{2, "Rollback `cmd` [[c]] #not-a-tag", "rollback-cmd-c-not-a-tag", 2}));
  EXPECT_EQ(n->Links, (std::vector<Link>{{"a", "", 1}, {"b", "Bee", 1}, {"c", "", 2}}));
  EXPECT_EQ(n->Tags, (std::vector<Tag>{{"ops", 3}, {"café", 3}}));
  EXPECT_TRUE(n->Issues.empty());
  EXPECT_EQ(n->Mtime, 0);
}

// Without frontmatter the type falls back to "note" and the effective id to the key, which is the
// lower-cased file name.
TEST(ParseMarkdown, NoFrontmatter) {
  auto n = mustParse("README", "# Title\ntext [[x]]\n");
  EXPECT_EQ(n->Key, "readme");
  EXPECT_EQ(n->FM.Type, "note");
  EXPECT_TRUE(n->FM.ID.empty());
  EXPECT_EQ(n->EffectiveID(), "readme");
  EXPECT_TRUE(n->Raw.empty());
  EXPECT_EQ(n->Body, "# Title\ntext [[x]]\n");
  ASSERT_EQ(n->Headings.size(), 1u);
  EXPECT_EQ(n->Headings[0].Line, 1);
  EXPECT_EQ(n->Links, (std::vector<Link>{{"x", "", 2}}));
}

// A backslash hides the bracket after it, but two cancel out, so only b is a link in the first
// case. Targets are trimmed yet keep their case, extension and anchor, since folding is left to
// the key functions. A tag may follow a no-break space but not "/", "(" or another "#", so "#a#b"
// yields just a, and decomposed letters are composed.
TEST(ParseMarkdown, LinksAndTagsPerLine) {
  struct Case {
    const char* line;
    std::vector<std::string> targets;
    std::vector<std::string> tags;
  } cases[] = {
      {"\\[[a]] \\\\[[b]]", {"b"}, {}},
      {"[[]] [[  ]] [[ |alias]] [[ok]]", {"ok"}, {}},
      {"[[open only and [[x", {}, {}},
      {"[[ Deploy Notes.MD#Rollback | see ]]", {"Deploy Notes.MD#Rollback"}, {}},
      {"`[[in code]]` <!-- [[in comment]] #hidden --> [[out]]", {"out"}, {}},
      {"#Deploy/Prod x\u00a0#nbsp https://h/#frag", {}, {"deploy/prod", "nbsp"}},
      {"#Tag1 ##double #a#b", {}, {"tag1", "a"}},
      {"(#paren) #e\u0301t\u00e9", {}, {"\u00e9t\u00e9"}},
  };
  for (const auto& c : cases) {
    auto n = mustParse("n.md", c.line);
    std::vector<std::string> targets, tags;
    for (const auto& l : n->Links) targets.push_back(l.Target);
    for (const auto& t : n->Tags) tags.push_back(t.Name);
    EXPECT_EQ(targets, c.targets) << c.line;
    EXPECT_EQ(tags, c.tags) << c.line;
  }
}

TEST(ParseMarkdown, CodeAndCommentsHideMarkup) {
  auto n = mustParse("n.md",
                     "```\n# not a heading [[fenced]] #fenced\n```\n"
                     "    # indented [[code]]\n"
                     "<!-- # hidden\n[[hidden]] -->\n"
                     "# `inline` kept\n");
  ASSERT_EQ(n->Headings.size(), 1u);
  EXPECT_EQ(n->Headings[0].Text, "`inline` kept");
  EXPECT_EQ(n->Headings[0].Line, 7);
  EXPECT_TRUE(n->Links.empty());
  EXPECT_TRUE(n->Tags.empty());
}

TEST(ParseMarkdown, UnclosedCommentIssue) {
  auto n = mustParse("notes/n.md", "---\nid: n\n---\nline one [[a]]\n#two\n<!-- never closed\n# Hidden\n[[b]] #c\n");
  ASSERT_EQ(n->Issues.size(), 1u);
  EXPECT_EQ(n->Issues[0],
            (Issue{"notes/n.md", "unterminated-comment",
                   "<!-- on line 3 is never closed, so the rest of the note is hidden from the graph and from "
                   "search; close it with -->"}));
  EXPECT_TRUE(n->Headings.empty());
  EXPECT_EQ(n->Links, (std::vector<Link>{{"a", "", 1}}));
  EXPECT_EQ(n->Tags, (std::vector<Tag>{{"two", 2}}));

  // Guidance fields are checked one by one, in the order do, dont, why.
  auto g = mustParse("g.md", "---\nid: g\ntype: gotcha\ndo: ok <!-- closed -->\ndont: \"<!-- open\"\nwhy: \"<!-- open\"\n---\n");
  // The closed comment in do raises nothing. An open one ends with its own field, so dont does not
  // hide why and each of the two gets an issue.
  ASSERT_EQ(g->Issues.size(), 2u);
  EXPECT_EQ(g->Issues[0].Msg,
            "<!-- in frontmatter dont is never closed, so the rest of that field is hidden from the graph and "
            "from search; close it with -->");
  EXPECT_EQ(g->Issues[1].Kind, "unterminated-comment");
  EXPECT_NE(g->Issues[1].Msg.find("frontmatter why "), std::string::npos);
}

TEST(ParseMarkdown, Failures) {
  auto unterminated = Parse("n.md", "---\nid: a\nbody\n");
  ASSERT_FALSE(unterminated);
  // The sentinel error has to be recognisable beneath the added "frontmatter: " prefix, so callers
  // can test for it without comparing text.
  EXPECT_TRUE(errors::Is(unterminated.error(), ErrUnterminatedFrontmatter));
  EXPECT_EQ(unterminated.error().Message(), "frontmatter: " + ErrUnterminatedFrontmatter.Message());

  auto bad_id = Parse("n.md", "---\nid: a#b\n---\n");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Message(), "frontmatter: invalid id \"a#b\": # is reserved for heading anchors");

  // This is well-formed YAML; it fails because tags cannot be given as a mapping.
  auto bad_yaml = Parse("n.md", "---\ntags: {a: 1}\n---\n");
  ASSERT_FALSE(bad_yaml);
  EXPECT_TRUE(bad_yaml.error().Message().starts_with("frontmatter: ")) << bad_yaml.error().Message();

  // A file named only ".md" has an empty key; without a frontmatter id the note would have an
  // empty id, and two of them would replace each other downstream.
  for (const char* p : {"notes/.md", "  .md"}) {
    auto empty = Parse(p, "text\n");
    ASSERT_FALSE(empty) << p;
    EXPECT_NE(empty.error().Message().find("has no id"), std::string::npos) << empty.error().Message();
  }
  // An explicit id is enough to accept the same path, even though the key stays empty.
  auto named = Parse("notes/.md", "---\nid: named\n---\ntext\n");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->EffectiveID(), "named");
  EXPECT_EQ((*named)->Key, "");
}

TEST(ParseMarkdown, Keys) {
  // The functions share one signature, so a single table can drive them all. noteKey drops folders
  // and one ".md", so "a/b.c.md" becomes "b.c". linkKey also strips brackets, the anchor and a
  // trailing backslash, which leaves "#Setup" with an empty key. pathLinkKey keeps the folders,
  // turns backslashes into slashes and removes a single ".md", so "a/b.md.md" keeps the other.
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {noteKey, "notes/Deploy Notes.md", "deploy notes"},
      {noteKey, "a/b.c.md", "b.c"},
      {noteKey, "README", "readme"},
      {noteKey, "x/.md", ""},
      {linkKey, "[[Deploy Notes.MD#Rollback]]", "deploy notes"},
      {linkKey, "  Deploy Notes  ", "deploy notes"},
      {linkKey, "Deploy Notes\\", "deploy notes"},
      {linkKey, "#Setup", ""},
      {linkKey, "Caf\u0065\u0301", "caf\u00e9"},  // NFC
      {pathLinkKey, "Notes\\Deploy.MD", "notes/deploy"},
      {pathLinkKey, "a/b.md.md", "a/b.md"},
      {canonicalLinkText, "  \u00c9T\u00c9 ", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(ParseMarkdown, ParseFileSetsMtime) {
  TempVault v;
  v.Write("n.md", "---\nid: n\n---\nbody\n");
  // Both times are set to a fixed moment in the past, so a parser that used the current time would
  // be caught.
  struct utimbuf times {1700000000, 1700000000};
  ASSERT_EQ(::utime(v.Path("n.md").c_str(), &times), 0);

  auto n = ParseFile(v.Path("n.md"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)->Mtime, 1700000000);
  EXPECT_EQ((*n)->Path, v.Path("n.md"));

  // The same context is used before and after cancel(), so the cancellation alone explains why the
  // second parse of an unchanged file fails.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto c = ParseFileContext(ctx, v.Path("n.md"));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Mtime, 1700000000);
  cancel();
  auto ended = ParseFileContext(ctx, v.Path("n.md"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), ErrCanceled));

  auto missing = ParseFile(v.Path("gone.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + v.Path("gone.md") + ": no such file or directory");
}

}  // namespace
}  // namespace qelt::vault
