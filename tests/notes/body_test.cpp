// Note bodies: per-type rendering, placeholder filling, appending and dropping sections, and the
// first-sentence rule of entity one-liners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/body.h"

namespace qelt::vault {
namespace {

// Sets the type alone, so each test shows which sections its own fields fill and which stay
// placeholders.
Frontmatter Record(std::string type) {
  Frontmatter fm;
  fm.Type = NoteType(std::move(type));
  return fm;
}

TEST(RenderBody, GotchaSectionsFromFields) {
  Frontmatter fm = Record("gotcha");
  fm.Dont = "build fails on cold cache";
  fm.Do = "TODO: later";
  EXPECT_EQ(renderBody(fm),
            "## Symptom\nbuild fails on cold cache\n\n"
            "## Cause\n<!-- TODO: the root cause -->\n\n"
            "## Fix\n<!-- TODO: the resolution or workaround -->\n\n"
            "## Related\n<!-- no related notes yet; add ids to the related: field and they render here -->\n");
}

TEST(RenderBody, DecisionWithRelatedAndTrimmedValues) {
  Frontmatter fm = Record("decision");
  fm.Why = "  writes were slow \n";
  fm.Do = "TODO";
  fm.Related = StringList({" alpha ", "", "beta"});
  EXPECT_EQ(renderBody(fm),
            "## Context\nwrites were slow\n\n"
            "## Decision\n<!-- TODO: what was decided, stated plainly -->\n\n"
            "## Consequences\n<!-- TODO: trade-offs accepted; what this makes easy or hard -->\n\n"
            "## Related\n- [[alpha]]\n- [[beta]]\n");
}

// Do lands under Follow-ups here and must not leak into the opening section.
TEST(RenderBody, PostMortemWhatHappenedAlwaysPlaceholder) {
  Frontmatter fm = Record("post-mortem");
  fm.Do = "add alerts";
  std::string body = renderBody(fm);
  EXPECT_TRUE(body.starts_with("## What happened\n<!-- TODO: the incident, plainly -->\n\n## Impact\n")) << body;
  EXPECT_NE(body.find("## Follow-ups\nadd alerts\n\n## Related\n"), std::string::npos) << body;
}

// Why replaces the Overview placeholder, while Do gets a section of its own that has to land in
// front of Related, which stays last. With no fields set the template comes back unchanged, and
// the status type uses the note template.
TEST(RenderBody, NoteFillsTemplateAndAddsSectionsBeforeRelated) {
  Frontmatter fm = Record("note");
  fm.Why = "The substance.";
  fm.Do = "Do the thing.";
  fm.Related = StringList({"a", "b"});
  EXPECT_EQ(renderBody(fm),
            "## Overview\nThe substance.\n\n"
            "## Do\nDo the thing.\n\n"
            "## Related\n- [[a]]\n- [[b]]\n");
  EXPECT_EQ(renderBody(Record("note")), bodyTemplate("note"));
  EXPECT_EQ(renderBody(Record("status")), bodyTemplate("note"));
}

// The first sentence of Why becomes the one-liner and the full text goes under "What it does".
// Related is empty, so the template's own placeholder stays.
TEST(RenderBody, EntityRepairedFromWhy) {
  Frontmatter fm = Record("entity");
  fm.Why = "The indexer keeps the database in step with the vault. It runs in the background.";
  EXPECT_EQ(renderBody(fm),
            "**One-liner.** The indexer keeps the database in step with the vault.\n\n"
            "## What it does\n"
            "The indexer keeps the database in step with the vault. It runs in the background.\n\n"
            "## Related\n"
            "<!-- link the concepts it uses and the decisions that shaped it: `[[note-id]]` (also fill related: "
            "above) -->\n");
  EXPECT_EQ(renderBody(Record("entity")), bodyTemplate("entity"));
}

// Fields are set on purpose to show that they are ignored for these types: even the related id "x"
// is not rendered.
TEST(RenderBody, ConceptAndMapKeepTheirTemplates) {
  for (std::string type : {"concept", "map"}) {
    Frontmatter fm = Record(type);
    fm.Why = "A long enough explanation of the idea. More.";
    fm.Related = StringList({"x"});
    EXPECT_EQ(renderBody(fm), bodyTemplate(type)) << type;
  }
  EXPECT_NE(bodyTemplate("map").find("\n     writing long prose here"), std::string::npos);
}

// Symptom keeps its handwritten text although Dont has a value. In Cause only the comment itself
// is replaced: the trailing blanks and the line "more" survive. The "## Fix" inside the fence is
// code, not a heading, and with Do empty no Fix section is added.
TEST(FillBodySections, PlaceholdersOnly) {
  Frontmatter fm = Record("gotcha");
  fm.Why = "stale lock file";
  fm.Dont = "builds hang";
  std::string body =
      "## Symptom\nIt hangs, written by hand.\n\n"
      "## Cause\n<!-- TODO: the root cause -->  \t\nmore\n\n"
      "```\n## Fix\n```\n";
  auto [out, names] = fillBodySections(body, fm, bodySections("gotcha"));
  EXPECT_EQ(out,
            "## Symptom\nIt hangs, written by hand.\n\n"
            "## Cause\nstale lock file  \t\nmore\n\n"
            "```\n## Fix\n```\n");
  EXPECT_EQ(names, std::vector<std::string>{"Cause"});
}

// Cause is missing as well but is not added, because Why has no value to put there. The name is
// marked "(added)" to tell a new section from a filled one. Surplus newlines at the end shrink to
// one.
TEST(FillBodySections, AppendsInFrontOfRelatedAndKeepsAuthoredByLast) {
  Frontmatter fm = Record("gotcha");
  fm.Do = "delete the lock";
  std::string body = "## Symptom\nx\n\n## Related\n- [[a]]\n\n<!-- authored by bot -->\n\n";
  auto [out, names] = fillBodySections(body, fm, bodySections("gotcha"));
  EXPECT_EQ(out, "## Symptom\nx\n\n## Fix\ndelete the lock\n\n## Related\n- [[a]]\n\n<!-- authored by bot -->\n");
  EXPECT_EQ(names, std::vector<std::string>{"Fix (added)"});
  EXPECT_EQ(appendSection("text\n\n", "New", "v"), "text\n\n## New\nv\n");
}

// The section passed in names "<!-- x -->" as its placeholder, yet the entity template holds a
// different comment under Related. Matching the passed text alone would leave that comment in
// place, so other placeholder wordings have to be recognised too.
TEST(FillBodySections, RetiredRelatedPlaceholders) {
  Frontmatter fm = Record("note");
  fm.Related = StringList({"alpha"});
  for (std::string type : {"note", "entity", "concept"}) {
    auto [out, names] = fillBodySections(bodyTemplate(type), fm, {bodySection{"Related", "<!-- x -->", fieldRelated}});
    EXPECT_TRUE(out.ends_with("## Related\n- [[alpha]]\n")) << type << ":\n" << out;
    EXPECT_EQ(names, std::vector<std::string>{"Related"}) << type;
  }
}

// Section A goes although it holds two comments, since each fits on one line. The newlines after
// its last comment remain, which is why the result starts with "\n\n". When the dropped section is
// the last one, the text before it is cut back to a single final newline.
TEST(DropPlaceholderSection, OnlyOneLineComments) {
  std::string body = "## A\n<!-- one -->\n\n<!-- two -->\n\n## B\n<!-- multi\nline -->\n\n## C\ntext\n";
  auto [a, dropped_a] = dropPlaceholderSection(body, "A");
  EXPECT_TRUE(dropped_a);
  EXPECT_EQ(a, "\n\n## B\n<!-- multi\nline -->\n\n## C\ntext\n");
  EXPECT_FALSE(dropPlaceholderSection(body, "B").second);
  EXPECT_FALSE(dropPlaceholderSection(body, "C").second);
  EXPECT_FALSE(dropPlaceholderSection("## E\n\n## F\n", "E").second);  // blank content stays
  EXPECT_EQ(dropPlaceholderSection("## X\nx\n\n## Last\n<!-- p -->\n", "Last").first, "## X\nx\n");
}

TEST(RepairEntityPage, RecordsRepairs) {
  Frontmatter fm = Record("entity");
  fm.Why = "Short. Then more text follows here.";
  auto [out, names] = repairEntityPage(bodyTemplate("entity"), fm);
  // The first sentence is too short for a one-liner; the unsourced sections still go.
  EXPECT_EQ(names, (std::vector<std::string>{"How it works (dropped, nothing sources it)",
                                             "Key facts (dropped, nothing sources it)"}));
  EXPECT_NE(out.find("**One-liner.** <!-- TODO"), std::string::npos);
  fm.Why = "todo";
  EXPECT_TRUE(repairEntityPage(bodyTemplate("entity"), fm).second.empty());
}

// A stop after "e.g." or a single initial does not end the sentence. Runs of whitespace collapse
// to one space, a blank line ends the text considered, and a paragraph without a stop is returned
// whole. A sentence that is too short gives an empty result instead of being joined to the next:
// "Use the cache." is 14 characters and is refused.
TEST(FirstSentence, Cases) {
  struct Case {
    std::string in, out;
  };
  // Has no stop, so it would come back whole if length did not matter; the empty result pins an
  // upper limit.
  const std::string long_para(401, 'x');
  for (const Case& c : std::vector<Case>{
           {"The cache is keyed by path. More text.", "The cache is keyed by path."},
           {"See the docs, e.g. Chapter 2. More text.", "See the docs, e.g. Chapter 2."},
           {"Use the cache. It is fast.", ""},
           {"Written by J. Smith and friends. Next one.", "Written by J. Smith and friends."},
           {"A sentence that never ends here", "A sentence that never ends here"},
           {"  Spaced   out\n text that goes on!  Yes.", "Spaced out text that goes on!"},
           {"First paragraph with no stop\n\nSecond paragraph. Here.", "First paragraph with no stop"},
           {"It works? 42 is the answer.", ""},
           {long_para, ""},
           {"", ""}}) {
    EXPECT_EQ(FirstSentence(c.in), c.out) << c.in;
  }
}

// The heading text loses its trailing spaces and carriage return, but the offsets still count
// them: "## One  \r\n" is 10 bytes, so its content starts at 10.
TEST(BodyHeadings, IgnoresCodeCommentsAndDeeperLevels) {
  std::string body = "## One  \r\n### Sub\n  ## Indented\n<!--\n## Hidden\n-->\n```\n## Code\n```\n## Two";
  auto hs = bodyHeadings(body);
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].text, "One");
  EXPECT_EQ(hs[0].off, 0u);
  EXPECT_EQ(hs[0].content, body.find("### Sub"));
  EXPECT_EQ(hs[1].text, "Two");
  // The last heading has no newline after it, so its content is empty and starts at the end of the
  // body.
  EXPECT_EQ(hs[1].content, body.size());
  auto s = findSection(body, "One");
  ASSERT_TRUE(s);
  // A section runs to the next level-two heading, so "### Sub" belongs to One.
  EXPECT_EQ(s->end, hs[1].off);
  // Section names are matched with their case.
  EXPECT_FALSE(findSection(body, "one"));
}

}  // namespace
}  // namespace qelt::vault
