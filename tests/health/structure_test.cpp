// The structure grade over parsed notes and the graph built from them: the score arithmetic, each
// finding's threshold, the counting of bad notes and what is left out of the grade.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/build_graph.h"
#include "health/structure.h"
#include "support/parsed_note.h"

namespace qelt::health {
namespace {

using index::FileError;

using testsupport::MustParse;

// A note file's text: id, type and title, then a body.
std::string note(const std::string& id, const std::string& type, const std::string& body) {
  std::string fm = "---\nid: " + id + "\n";
  if (!type.empty()) fm += "type: " + type + "\n";
  return fm + "title: " + id + "\n---\n" + body;
}

// A body linking every id given.
std::string links(const std::vector<std::string>& ids) {
  std::string b;
  for (const auto& id : ids) b += "See [[" + id + "]].\n";
  return b;
}

// Gathers notes and parse failures and grades them together. Add stores only what MustParse
// returns, so a test that wants a failure puts it into failures itself.
struct Vault {
  std::vector<vault::ParsedNotePtr> notes;
  std::vector<FileError> failures;

  void Add(const std::string& path, const std::string& text) { notes.push_back(MustParse(path, text)); }

  StructureReport Grade() const {
    auto built = graph::BuildGraph(notes);
    // Communities are found on the built graph before the analysis, whose Clusters and Mapless
    // counts depend on them.
    built.graph->DetectCommunities(0);
    return AnalyzeStructure(*built.graph, notes, failures);
  }
};

int count(const StructureReport& r, const std::string& kind) {
  int n = 0;
  for (const auto& f : r.Findings) n += f.Kind == kind;
  return n;
}

// The result points into r.Findings, so the report must outlive it; callers that read the finding
// keep the report in a local first. Null means that no finding has both this kind and this path.
const StructureFinding* findingFor(const StructureReport& r, const std::string& kind, const std::string& path) {
  for (const auto& f : r.Findings) {
    if (f.Kind == kind && f.Path == path) return &f;
  }
  return nullptr;
}

// The rows follow 100 * (total - bad) / total - 2 * mapless + 0.5, cut to a whole number and held
// between 0 and 100. In the second row 35 of 42 are good: 83.33 - 2 + 0.5 is 81.83, so 81. With no
// notes there is nothing to divide by and the score is 100. The rows scoring 89 and 90 pin the
// border between B and A.
TEST(ScoreStructure, Table) {
  struct Case {
    int total, bad, mapless;
    int score;
    std::string grade;
  } cases[] = {
      {0, 0, 0, 100, "A"},     // an empty vault
      {42, 7, 1, 81, "B"},     // 40 notes, 2 unparseable, 5 flagged, one mapless community
      {10, 1, 0, 90, "A"},     // 90.5 truncates to 90
      {5, 3, 0, 40, "F"},      // 40.5
      {10, 0, 60, 0, "F"},     // many mapless communities clamp at 0
      {10, 0, 0, 100, "A"},    // 100.5 clamps at 100
      {10, 3, 0, 70, "C"},
      {10, 4, 0, 60, "D"},
      {20, 1, 3, 89, "B"},     // 95 - 6 + 0.5
  };
  for (const auto& c : cases) {
    auto [score, grade] = scoreStructure(c.total, c.bad, c.mapless);
    EXPECT_EQ(score, c.score) << c.total << "/" << c.bad << "/" << c.mapless;
    EXPECT_EQ(grade, c.grade) << c.total << "/" << c.bad << "/" << c.mapless;
  }
}

TEST(AnalyzeStructure, BloatedEntityAbove160LineBreaks) {
  // 160 is the last length allowed and 161 the first one flagged. The inner loop adds one line
  // break per pass, so the body has exactly this many.
  for (int lines : {160, 161}) {
    Vault v;
    std::string body;
    for (int i = 0; i < lines; i++) body += "fact\n";
    v.Add("e.md", note("e", "entity", body));
    const auto r = v.Grade();
    const auto* f = findingFor(r, "bloated", "e.md");
    if (lines == 160) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Severity, "low");
      EXPECT_TRUE(f->Detail.starts_with("161-line entity; keep it tight current-state")) << f->Detail;
    }
  }
}

// n notes that all link to each other form one community.
void addClique(Vault& v, int n, const std::string& type = "concept") {
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) ids.push_back(fmt::format("c{}", i));
  for (int i = 0; i < n; i++) {
    std::vector<std::string> others;
    for (int j = 0; j < n; j++) {
      if (j != i) others.push_back(ids[j]);
    }
    v.Add(ids[i] + ".md", note(ids[i], type, links(others)));
  }
}

TEST(AnalyzeStructure, CommunityOfSixNeedsAMap) {
  {
    Vault v;
    addClique(v, 5);
    const auto r = v.Grade();
    // Five notes still count as a cluster; they are just too few to need a map.
    EXPECT_EQ(r.Clusters, 1);
    EXPECT_EQ(r.Mapless, 0);
    EXPECT_EQ(r.Score, 100);
  }
  {
    Vault v;
    addClique(v, 6);
    const auto r = v.Grade();
    EXPECT_EQ(r.Clusters, 1);
    EXPECT_EQ(r.Mapless, 1);
    EXPECT_EQ(r.Score, 98);  // 100 - 2 + 0.5
    ASSERT_EQ(r.MaplessClusters.size(), 1u);
    EXPECT_EQ(r.MaplessClusters[0].Size, 6);
    EXPECT_EQ(r.MaplessClusters[0].Members.size(), 6u);
    ASSERT_EQ(count(r, "mapless-cluster"), 1);
    EXPECT_EQ(r.Findings[0].Kind, "mapless-cluster");
    EXPECT_EQ(r.Findings[0].Path, "");
    // The community's number is read from the report, so the test does not depend on how
    // communities are numbered.
    EXPECT_EQ(r.Findings[0].Detail,
              fmt::format("cluster #{} has 6 notes but no map; add a maps/ front-door for it", r.MaplessClusters[0].ID));
  }
  {
    // One map note among the six is the front door.
    Vault v;
    addClique(v, 5);
    // The map makes six notes, the size that was flagged above without one.
    v.Add("m.md", note("m", "map", links({"c0", "c1", "c2", "c3", "c4"})));
    const auto r = v.Grade();
    EXPECT_EQ(r.Mapless, 0);
  }
}

// x links to two notes h1 and h2; fillers make h1's knowledge degree 25 and h2's h2Degree.
StructureReport hubVault(int h2Degree, bool onlyOneHub = false) {
  Vault v;
  v.Add("x.md", note("x", "concept", onlyOneHub ? links({"h1"}) : links({"h1", "h2"})));
  v.Add("h1.md", note("h1", "map", ""));
  v.Add("h2.md", note("h2", "map", ""));
  for (int i = 0; i < 24; i++) {
    std::vector<std::string> to{"h1"};
    // x supplies one of h2's links, so the first h2Degree - 1 fillers supply the rest: 25 takes
    // all 24 fillers, 24 takes f0 to f22.
    if (i < h2Degree - 1) to.push_back("h2");
    v.Add(fmt::format("f{}.md", i), note(fmt::format("f{}", i), "concept", links(to)));
  }
  return v.Grade();
}

TEST(AnalyzeStructure, HubOnlyNeedsEveryNeighbourAboveDegree24) {
  {
    const auto r = hubVault(25);
    const auto* f = findingFor(r, "hub-only", "x.md");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Severity, "med");
  }
  // At degree 24 h2 is no hub, and one such neighbour is enough to clear x although h1 is still at
  // 25.
  EXPECT_EQ(findingFor(hubVault(24), "hub-only", "x.md"), nullptr);
  {
    // A note with a single link is reported as weak-link and not as hub-only, even though its one
    // neighbour has degree 25.
    const auto r = hubVault(25, /*onlyOneHub=*/true);
    EXPECT_EQ(findingFor(r, "hub-only", "x.md"), nullptr);
    EXPECT_NE(findingFor(r, "weak-link", "x.md"), nullptr);
  }
}

TEST(AnalyzeStructure, BadNoteCountedOnceAndWeakLinkCostsNothing) {
  Vault v;
  v.Add("a.md", note("a", "widget", ""));  // unknown type and orphan: one bad note
  v.Add("b.md", note("b", "concept", links({"c"})));
  v.Add("c.md", note("c", "concept", links({"b"})));
  v.Add("d.md", note("d", "concept", links({"b", "c"})));
  const auto r = v.Grade();
  EXPECT_EQ(r.Notes, 4);
  EXPECT_EQ(r.Orphans, 1);
  EXPECT_EQ(count(r, "unknown-type"), 1);
  EXPECT_EQ(count(r, "orphan"), 1);
  // Three good notes of four give 75.5, cut to 75. Counting a once per finding would leave two
  // good and give 50.
  EXPECT_EQ(r.Score, 75);  // 3/4, not 2/4
  EXPECT_EQ(findingFor(r, "unknown-type", "a.md")->Detail,
            "type 'widget' is not canonical (see the vault structure standard in the docs)");
}

TEST(AnalyzeStructure, MetaDocumentsAreNotGradedButParseFailuresAre) {
  Vault v;
  // Covers root and nested paths and both letter cases. These files have no links, yet none may
  // show up as an orphan below.
  for (const char* p : {"README.md", "docs/readme.md", "CLAUDE.md", "team/ORGANIZATION.md"}) {
    v.Add(p, "# meta\n");
  }
  v.Add("a.md", note("a", "concept", links({"b"})));
  v.Add("b.md", note("b", "concept", links({"a"})));
  // The path ends in a meta document's name, but a parse failure is counted all the same.
  v.failures.push_back({"broken/README.md", Error::New("yaml: bad")});
  const auto r = v.Grade();
  EXPECT_EQ(r.Notes, 2);
  EXPECT_EQ(r.Unparseable, 1);
  EXPECT_EQ(r.ByType.at("concept"), 2);
  EXPECT_EQ(r.ByType.size(), 1u);
  EXPECT_EQ(count(r, "orphan"), 0);
  ASSERT_EQ(r.Findings[0].Kind, "unparseable");
  EXPECT_EQ(r.Findings[0].Detail,
            "frontmatter/markdown fails to parse, so the note is invisible to search and the graph: yaml: bad");
  // The failure joins the two graded notes in the total: 200 / 3 + 0.5 is 67.17, cut to 67.
  EXPECT_EQ(r.Score, 67);  // 2 of 3 good
  // The match is on the last part of the path and ignores letter case, but the extension has to be
  // .md.
  EXPECT_TRUE(isMetaDoc("x/Claude.Md"));
  EXPECT_FALSE(isMetaDoc("README.txt"));
}

TEST(AnalyzeStructure, FindingsSortBySeverityThenPath) {
  Vault v;
  addClique(v, 6);
  v.Add("z.md", note("z", "concept", ""));
  v.Add("y.md", note("y", "concept", links({"c0"})));
  v.Add("a.md", note("a", "concept", ""));
  const auto r = v.Grade();
  std::vector<std::string> got;
  for (const auto& f : r.Findings) got.push_back(f.Severity + " " + f.Kind + " " + f.Path);
  // Severities rank high, med, low, which is not their alphabetical order. Within high, a.md comes
  // first although it was added after z.md. The mapless-cluster entry ends in a space because a
  // finding about a community has an empty path.
  const std::vector<std::string> want{"high orphan a.md", "high orphan z.md", "med mapless-cluster ",
                                      "low weak-link y.md"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qelt::health
