// The parallel parse of a full pass and the id claims that follow it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "index/claim_ids.h"
#include "index/parse_files.h"
#include "support/parsed_note.h"
#include "support/temp_vault.h"

namespace qelt::index {
namespace {

using testsupport::MustParse;
using testsupport::TempVault;

// Checks the two steps that turn file paths into uniquely named notes: parsing with a given number
// of workers, then settling who keeps an id claimed twice. The parse tests write files to a
// temporary vault and expect results in input order. The claim tests parse notes from strings and
// pass them on, with or without a record of earlier owners. Kept, dropped and failed paths are
// compared as ordered lists, so the right set in the wrong order fails too.
std::vector<std::string> Paths(const std::vector<vault::ParsedNotePtr>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n->Path);
  return out;
}

TEST(ParseFiles, InputOrderWhateverTheWorkerCount) {
  TempVault v;
  std::vector<std::string> paths, want_notes, want_errors;
  for (int i = 0; i < 60; i++) {
    const std::string p = v.Path(fmt::format("n{:02d}.md", i));
    paths.push_back(p);
    // The two failure rules meet at 38, which leaves 3 modulo 7 and 5 modulo 11; the first branch
    // takes it, so that file exists but is malformed. In all, 9 files fail to parse, 4 cannot be
    // read and 47 are good.
    if (i % 7 == 3) {
      v.Write(fmt::format("n{:02d}.md", i), "---\nid: x\nnever closed\n");
      want_errors.push_back(p);
    } else if (i % 11 == 5) {
      want_errors.push_back(p);  // never written: the read fails
    } else {
      v.Write(fmt::format("n{:02d}.md", i), fmt::format("---\nid: n{}\n---\nbody [[n0]]\n", i));
      want_notes.push_back(p);
    }
  }
  // Counts below one, and one above the 60 paths, must still parse every file and keep the order.
  for (int workers : {-1, 0, 1, 3, 8, 200}) {
    SCOPED_TRACE(workers);
    auto r = ParseFilesContext(Context::Background(), paths, workers);
    ASSERT_TRUE(r);
    EXPECT_EQ(Paths(r->notes), want_notes);
    std::vector<std::string> errs;
    for (const auto& e : r->errors) errs.push_back(e.Path);
    EXPECT_EQ(errs, want_errors);
    for (const auto& e : r->errors) EXPECT_TRUE(e.Err) << e.Path;
    EXPECT_EQ(r->notes.front()->FM.ID, "n0");
    EXPECT_GT(r->notes.front()->Mtime, 0);
  }
  // The first error belongs to n03.md, so it is the parse failure and not the failed read of
  // n05.md.
  EXPECT_TRUE(errors::Is(ParseFiles(paths, 2).errors.front().Err, vault::ErrUnterminatedFrontmatter));
}

TEST(ParseFiles, EmptyInputAndEndedContext) {
  auto empty = ParseFilesContext(Context::Background(), {}, 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->notes.empty());
  EXPECT_TRUE(empty->errors.empty());

  TempVault v;
  v.Write("a.md", "x\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The file exists, so the failure comes from the context, cancelled before the call.
  auto r = ParseFilesContext(ctx, {v.Path("a.md")}, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrCanceled));
}

TEST(ClaimUniqueIDs, FirstClaimantUnlessTheIndexKnowsALaterOne) {
  const std::vector<vault::ParsedNotePtr> notes = {
      MustParse("a.md", "---\nid: dup\n---\n"),
      MustParse("b.md", "---\nid: dup\n---\n"),
      MustParse("c.md", "---\nid: dup\n---\n"),
      MustParse("notes/x.md", "no id: the file-name key x\n"),
      MustParse("x2.md", "---\nid: x\n---\n"),
      MustParse("solo.md", "---\nid: solo\n---\n"),
  };
  struct Case {
    const char* name;
    std::optional<IDOwnerMap> incumbent;
    std::vector<std::string> kept, dropped;
    std::string first_message;
  };
  // In the second case gone.md is not among the notes, so its record of solo does not count and
  // solo.md keeps the id. The id x collides because notes/x.md has none and falls back to its file
  // name.
  const std::vector<Case> cases = {
      {"walk order", std::nullopt,
       {"a.md", "notes/x.md", "solo.md"},
       {"b.md", "c.md", "x2.md"},
       "duplicate note id \"dup\": already claimed by \"a.md\"; give one of the two notes a different id (edit its "
       "`id:` frontmatter, or rename the file if it has none), then reindex"},
      {"the index holds a later claimant", IDOwnerMap{{"dup", "b.md"}, {"x", "x2.md"}, {"solo", "gone.md"}},
       {"b.md", "x2.md", "solo.md"},
       {"a.md", "c.md", "notes/x.md"},
       "duplicate note id \"dup\": already claimed by \"b.md\"; give one of the two notes a different id (edit its "
       "`id:` frontmatter, or rename the file if it has none), then reindex"},
      {"the index holds the first claimant", IDOwnerMap{{"dup", "a.md"}},
       {"a.md", "notes/x.md", "solo.md"},
       {"b.md", "c.md", "x2.md"},
       ""},
  };
  for (const auto& [c, moving] : std::vector<std::pair<Case, bool>>{
           {cases[0], false}, {cases[1], false}, {cases[2], false}, {cases[0], true}, {cases[1], true}, {cases[2], true}}) {
    SCOPED_TRACE(std::string(c.name) + (moving ? ", notes moved in" : ", notes copied"));
    const IDOwnerMap* incumbent = c.incumbent ? &*c.incumbent : nullptr;
    // The move empties its argument, so it works on a copy; the later cases still need notes.
    std::vector<vault::ParsedNotePtr> given = notes;
    auto r = moving ? ClaimUniqueIDs(std::move(given), incumbent) : ClaimUniqueIDs(notes, incumbent);
    if (moving) { EXPECT_TRUE(given.empty()); }
    EXPECT_EQ(Paths(r.kept), c.kept);
    std::vector<std::string> dropped;
    for (const auto& d : r.dropped) {
      dropped.push_back(d.Path);
      EXPECT_TRUE(errors::Is(d.Err, ErrDuplicateNoteID));
    }
    EXPECT_EQ(dropped, c.dropped);
    if (!c.first_message.empty()) { EXPECT_EQ(r.dropped.front().Err.Message(), c.first_message); }
  }
}

TEST(ClaimUniqueIDs, QuotesIdsAndPathsWithEscapes) {
  // YAML single quotes keep the double quotes as part of the id; the message must escape them, and
  // the tab in the path.
  auto r = ClaimUniqueIDs({MustParse("a\tb.md", "---\nid: 'say \"hi\"'\n---\n"), MustParse("c.md", "---\nid: 'say \"hi\"'\n---\n")},
                          nullptr);
  ASSERT_EQ(r.dropped.size(), 1u);
  EXPECT_TRUE(r.dropped[0].Err.Message().starts_with(
      "duplicate note id \"say \\\"hi\\\"\": already claimed by \"a\\tb.md\";"))
      << r.dropped[0].Err.Message();
}

}  // namespace
}  // namespace qelt::index
