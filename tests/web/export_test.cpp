// The graph document of the viewer, built from small hand-made graphs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/graph.h"
#include "web/export.h"

namespace qelt::web {
namespace {

// The tests fill this aggregate by position, as in {"a", 0, "team"}, so a new field belongs at the
// end: one placed in the middle would shift the values of the existing calls. The short form {"a"}
// leaves community 0 and both trailing strings empty.
struct NoteSpec {
  std::string id;
  int64_t community = 0;
  std::string scope;  // "" : no scope attribute
  std::string loc;
};

// A graph of notes with "references" links (from, to) and "tagged" edges.
std::shared_ptr<graph::Graph> makeGraph(const std::vector<NoteSpec>& notes,
                                        const std::vector<std::pair<std::string, std::string>>& links,
                                        const std::vector<std::pair<std::string, std::string>>& tagged = {}) {
  auto g = graph::Graph::New();
  for (const auto& n : notes) {
    graph::Node node;
    // The graph ID carries a "note:" prefix while NoteID stays bare. Edges below must use the
    // prefixed form, and the exported document shows the bare one, "a" rather than "note:a".
    node.ID = "note:" + n.id;
    node.Kind = "note";
    node.Label = "Title " + n.id;
    node.NoteID = n.id;
    node.NotePath = "notes/" + n.id + ".md";
    node.SourceLoc = n.loc;
    node.Community = n.community;
    node.Attrs = graph::AttrMap{{"type", "note"}};
    // Attrs has to be assigned before this line, because the scope is written through the
    // dereferenced value.
    if (!n.scope.empty()) (*node.Attrs)["scope"] = n.scope;
    g->AddNode(std::move(node));
  }
  // Neither end is checked against the notes, so a pair may name a note that was not given.
  // CountsMatchTheDocument relies on this with its link to "missing".
  for (const auto& [from, to] : links) g->AddEdge(graph::Edge{"note:" + from, "note:" + to, "references"});
  for (const auto& [note, tag] : tagged) {
    graph::Node t;
    t.ID = "tag:" + tag;
    t.Kind = "tag";
    t.Label = tag;
    g->AddNode(std::move(t));
    g->AddEdge(graph::Edge{"note:" + note, "tag:" + tag, "tagged"});
  }
  // Must follow the last AddEdge: the choice of index note and the node order that the tests
  // expect both rest on degrees.
  g->RecomputeDegrees();
  return g;
}

// Goes through the serialised text, so the tests check what a reader of the JSON gets. The parsed
// object sorts its keys, so key order can be checked only on the raw JSON() string.
nlohmann::json doc(const Export& ex) { return nlohmann::json::parse(ex.JSON()); }

TEST(BuildExport, EmptyGraphAndNothingVisible) {
  auto g = makeGraph({{"a", 0, "team"}}, {});
  vault::ScopeSet none{"other"};
  for (const Export& ex : {BuildExport(graph::Graph::New().get(), "v", nullptr, nullptr),
                           BuildExport(nullptr, "v", nullptr, nullptr), BuildExport(g.get(), "v", &none, nullptr)}) {
    // Comparing the whole text pins the key order and one asymmetry: without content, nodes and
    // communities are empty arrays but edges is null.
    EXPECT_EQ(ex.JSON(),
              R"({"meta":{"vault":"v","index_id":"","node_count":0,"edge_count":0,"max_orbit":0},)"
              R"("nodes":[],"edges":null,"communities":[]})");
  }
}

TEST(BuildExport, OneNote) {
  auto g = makeGraph({{"a", 7}}, {});
  auto d = doc(BuildExport(g.get(), "vault", nullptr, nullptr));
  EXPECT_EQ(d["meta"]["index_id"], "a");
  EXPECT_EQ(d["meta"]["max_orbit"], 0);
  EXPECT_EQ(d["nodes"][0]["orbit"], 0);
  // The colour follows the community's rank, not its id: community 7 is the only one, so it has
  // rank 0 and the colour of communityHue(0).
  EXPECT_EQ(d["communities"][0], nlohmann::json::parse(R"({"id":7,"size":1,"color":"#f48687","label":"Title a"})"));
  // size is sqrt(0+1) and prints as an integer; no tags key without tagged edges.
  EXPECT_NE(BuildExport(g.get(), "vault", nullptr, nullptr).JSON().find(R"("size":1,"orbit":0})"), std::string::npos);
  EXPECT_FALSE(d["nodes"][0].contains("tags"));
}

TEST(BuildExport, OrbitsAndIndexNote) {
  // Two unlinked notes of degree 0: the smaller id is the index note.
  auto d = doc(BuildExport(makeGraph({{"b"}, {"a"}}, {}).get(), "v", nullptr, nullptr));
  EXPECT_EQ(d["meta"]["index_id"], "a");
  // Nothing is linked to the index note, so the farthest reached orbit is 0 and the unreached note
  // gets 0 + 1 = 1.
  EXPECT_EQ(d["meta"]["max_orbit"], 1);
  EXPECT_EQ(d["nodes"][0]["id"], "a");
  EXPECT_EQ(d["nodes"][0]["orbit"], 0);
  EXPECT_EQ(d["nodes"][1]["orbit"], 1);

  // A chain hub - x - y plus an island: the island sits one beyond the farthest reached note.
  auto g = makeGraph({{"hub"}, {"x"}, {"y"}, {"z"}, {"island"}}, {{"hub", "x"}, {"x", "y"}, {"hub", "z"}});
  auto c = doc(BuildExport(g.get(), "v", nullptr, nullptr));
  // hub and x both have degree 2; the smaller id decides for hub.
  EXPECT_EQ(c["meta"]["index_id"], "hub");
  std::map<std::string, int> orbit;
  for (auto& n : c["nodes"]) orbit[n["id"]] = n["orbit"];
  // Distances in links from hub: x and z 1, y 2 by way of x. The unreached island gets 2 + 1 = 3.
  EXPECT_EQ(orbit, (std::map<std::string, int>{{"hub", 0}, {"x", 1}, {"z", 1}, {"y", 2}, {"island", 3}}));
  EXPECT_EQ(c["meta"]["max_orbit"], 3);
  EXPECT_EQ(c["meta"]["edge_count"], 3);
  // Nodes by degree, then id.
  std::vector<std::string> order;
  for (auto& n : c["nodes"]) order.push_back(n["id"]);
  // Degrees are 2, 2, 1, 1, 0, and equal degrees fall back to the id.
  EXPECT_EQ(order, (std::vector<std::string>{"hub", "x", "y", "z", "island"}));
}

TEST(BuildExport, HiddenNotesAreNeitherExportedNorWalked) {
  // a - secret - b: with secret hidden, b is not reached through it.
  auto g = makeGraph({{"a", 0, "dev"}, {"secret", 0, "private"}, {"b", 0, "dev"}}, {{"a", "secret"}, {"secret", "b"}});
  vault::ScopeSet dev{"dev"};
  auto d = doc(BuildExport(g.get(), "v", &dev, nullptr));
  EXPECT_EQ(d["meta"]["node_count"], 2);
  // Both links have the hidden note at one end, so neither is left.
  EXPECT_TRUE(d["edges"].is_null());
  for (auto& n : d["nodes"]) EXPECT_NE(n["id"], "secret");
  // a is the index and b counts as unreached, giving 0 + 1 = 1. A walk through the hidden note
  // would have put b at 2.
  EXPECT_EQ(d["meta"]["max_orbit"], 1);

  // The path predicate hides in the same way.
  auto p = doc(BuildExport(g.get(), "v", nullptr, [](std::string_view path) { return path != "notes/secret.md"; }));
  // The predicate is given the NotePath that makeGraph builds, and returning true keeps the note.
  EXPECT_EQ(p["meta"]["node_count"], 2);
  EXPECT_TRUE(p["edges"].is_null());
}

TEST(BuildExport, SelfLinkGivesNoEdge) {
  auto d = doc(BuildExport(makeGraph({{"a"}}, {{"a", "a"}}).get(), "v", nullptr, nullptr));
  EXPECT_TRUE(d["edges"].is_null());
}

TEST(BuildExport, CommunityColoursByRank) {
  // 25 communities: community 0 has two notes (rank 0); the others one each, ranked by number.
  std::vector<NoteSpec> notes{{"n0a", 0}, {"n0b", 0}};
  // Zero padding makes the ids sort in the same order as the community numbers, n02 before n10.
  for (int c = 1; c <= 24; c++) notes.push_back({fmt::format("n{:02}", c), c});
  auto d = doc(BuildExport(makeGraph(notes, {}).get(), "v", nullptr, nullptr));
  ASSERT_EQ(d["communities"].size(), 25u);
  EXPECT_EQ(d["communities"][0]["id"], 0);
  EXPECT_EQ(d["communities"][0]["size"], 2);
  EXPECT_EQ(d["communities"][0]["color"], "#f48687");
  EXPECT_EQ(d["communities"][1]["id"], 1);
  EXPECT_EQ(d["communities"][1]["color"], "#54c489");
  EXPECT_EQ(d["communities"][24]["id"], 24);
  EXPECT_EQ(d["communities"][24]["color"], "#7c766e");
  EXPECT_EQ(d["communities"][0]["label"], "Title n0a");  // representative: equal degree, smaller id
}

TEST(BuildExport, LinesAndTags) {
  struct Case {
    std::string loc;
    int line;
  };
  // Only an L followed by a positive number and nothing else sets the line. A range, a zero, a
  // missing L or missing digits all fall back to 1.
  for (const Case& c : {Case{"L12", 12}, Case{"L12-20", 1}, Case{"", 1}, Case{"L0", 1}, Case{"12", 1}, Case{"L", 1}}) {
    auto d = doc(BuildExport(makeGraph({{"a", 0, "", c.loc}}, {}).get(), "v", nullptr, nullptr));
    EXPECT_EQ(d["nodes"][0]["line"], c.line) << c.loc;
  }
  auto d = doc(BuildExport(makeGraph({{"a"}}, {}, {{"a", "go"}, {"a", "db/sql"}}).get(), "v", nullptr, nullptr));
  // Tags appear in the order their edges were added; alphabetical order would put db/sql first.
  EXPECT_EQ(d["nodes"][0]["tags"], nlohmann::json::parse(R"(["go","db/sql"])"));
  EXPECT_EQ(d["meta"]["node_count"], 1);  // tags are not exported as nodes
}

TEST(BuildExport, CountsMatchTheDocument) {
  std::vector<NoteSpec> notes{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3, "", "L4"}};
  // Two links count, a to b and b to c. The self link, the link to an absent note and the "tagged"
  // edge do not.
  auto g = makeGraph(notes, {{"a", "b"}, {"b", "c"}, {"c", "c"}, {"a", "missing"}}, {{"d", "t"}});
  const Export ex = BuildExport(g.get(), "v", nullptr, nullptr);
  const ExportCounts c = CountExport(g.get());
  EXPECT_EQ(c.Notes, ex.Meta.NodeCount);
  EXPECT_EQ(c.Links, ex.Meta.EdgeCount);
  EXPECT_EQ(c.Communities, static_cast<int64_t>(ex.Communities.size()));
  // The checks above only show that both functions agree; this fixed number also catches the case
  // where they agree on a wrong count.
  EXPECT_EQ(c.Links, 2);
  EXPECT_EQ(CountExport(nullptr).Notes, 0);
}

TEST(BuildExport, HueFormula) {
  EXPECT_EQ(communityHue(0), "#f48687");
  EXPECT_EQ(communityHue(1), "#54c489");
  // Input outside 0 to 1 is clamped: -0.5 gives the same byte as 0, and 2 the same as 1.
  EXPECT_EQ(gammaEncode(-0.5), 0);
  EXPECT_EQ(gammaEncode(2), 255);
  EXPECT_EQ(gammaEncode(1), 255);
  EXPECT_EQ(gammaEncode(0), 0);
}

}  // namespace
}  // namespace qelt::web
