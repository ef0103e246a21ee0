/*
 * Exercises an in-memory graph of nodes and directed edges: what is stored, how degrees are
 * counted, what readers may change, and what cancellation leaves behind. AddEdge raises Degree on
 * those ends that are already nodes, while RecomputeDegrees counts again from the stored edges and
 * also sets KnowledgeDegree, so tests recompute before they compare that field. Nodes are handed
 * out as shared pointers to the stored objects, which lets tests plant stale values in them; edge
 * lists and kind counts come back as copies.
 */
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <string>
#include <tuple>
#include <set>
#include <map>

namespace qelt::graph {
namespace {

NodePtr MakeNode(std::string id, std::string kind = "note", std::string path = "") {
  auto n = std::make_shared<Node>();
  n->ID = std::move(id);
  n->Kind = std::move(kind);
  n->NotePath = std::move(path);
  return n;
}

Edge MakeEdge(std::string s, std::string t, std::string rel, std::string loc = "") {
  return Edge{std::move(s), std::move(t), std::move(rel), "EXTRACTED", 1.0, 1.0, std::move(loc)};
}

TEST(Graph, RepeatedEdgeIsStoredOnceAndOtherRelationIsSeparate) {
  auto g = Graph::New();
  g->AddNode(MakeNode("note:a"));
  g->AddNode(MakeNode("note:b"));
  g->AddEdge(MakeEdge("note:a", "note:b", "references", "L1"));
  // Differs from the stored edge in location and weight only. Source, target and relation make the
  // key, so this one is dropped and neither degree moves.
  Edge again = MakeEdge("note:a", "note:b", "references", "L9");
  again.Weight = 5;
  g->AddEdge(again);
  EXPECT_EQ(g->EdgeCount(), 1);
  EXPECT_EQ(g->Node("note:a")->Degree, 1);
  EXPECT_EQ(g->Node("note:b")->Degree, 1);
  ASSERT_EQ(g->Neighbors("note:a").size(), 1u);
  EXPECT_EQ(g->Neighbors("note:a")[0].SourceLoc, "L1");  // the first edge stays

  g->AddEdge(MakeEdge("note:a", "note:b", "supersedes"));
  EXPECT_EQ(g->EdgeCount(), 2);
  EXPECT_EQ(g->Node("note:a")->Degree, 2);
  // Relation and ends are one key: a NUL-separated key cannot be confused by ids that share text.
  g->AddEdge(MakeEdge("note:a", "note:breferences", ""));
  // Joined without a separator, note:a + note:b + references and note:a + note:breferences + an
  // empty relation give the same text, yet this must count as a third edge.
  EXPECT_EQ(g->EdgeCount(), 3);
}

TEST(Graph, EdgeToUnknownTargetAndLateNodes) {
  auto g = Graph::New();
  g->AddNode(MakeNode("note:a"));
  g->AddEdge(MakeEdge("note:a", "note:ghost", "references"));
  g->AddEdge(MakeEdge("note:late", "note:a", "references"));
  // Both edges are stored although each has one end that is no node; note:a gets 1 from its
  // outgoing edge and 1 from the incoming one.
  EXPECT_EQ(g->EdgeCount(), 2);
  EXPECT_EQ(g->Node("note:a")->Degree, 2);
  ASSERT_EQ(g->RefsTo("note:ghost").size(), 1u);
  EXPECT_EQ(g->RefsTo("note:ghost")[0].Source, "note:a");
  // Naming an id in an edge does not create a node for it, even though RefsTo finds the edge.
  EXPECT_EQ(g->Node("note:ghost"), nullptr);

  // A node added after its edges misses them until the recomputation.
  g->AddNode(MakeNode("note:late"));
  EXPECT_EQ(g->Node("note:late")->Degree, 0);
  g->RecomputeDegrees();
  EXPECT_EQ(g->Node("note:late")->Degree, 1);
  EXPECT_EQ(g->Node("note:a")->Degree, 2);
  EXPECT_EQ(g->Node("note:a")->KnowledgeDegree, 2);  // note:ghost and note:late, one each way
}

// KnowledgeDegree counts the distinct ids at the other end of "references" edges, in either
// direction, if they start with "note:", hold no '#' and are not the node itself. Degree counts
// every edge end, whatever the relation.
TEST(Graph, KnowledgeDegreeCountsDistinctOtherNotes) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    int64_t degree_a, knowledge_a;
  };
  const std::vector<Case> cases = {
      {"mutual references count once",
       {MakeEdge("note:a", "note:b", "references"), MakeEdge("note:b", "note:a", "references")}, 2, 1},
      {"heading target", {MakeEdge("note:a", "note:b#intro", "references")}, 1, 0},
      {"tag target", {MakeEdge("note:a", "tag:x", "references")}, 1, 0},
      {"self loop counts twice in degree only", {MakeEdge("note:a", "note:a", "references")}, 2, 0},
      {"contains and tagged count in degree only",
       {MakeEdge("note:a", "note:b", "contains"), MakeEdge("note:a", "note:c", "tagged")}, 2, 0},
      {"relation must match exactly", {MakeEdge("note:a", "note:b", "References")}, 1, 0},
      {"incoming reference", {MakeEdge("note:c", "note:a", "references")}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Graph::New();
    // The nodes go in before the edges, because AddEdge cannot raise the degree of a node that is
    // not there yet.
    for (const char* id : {"note:a", "note:b", "note:c"}) g->AddNode(MakeNode(id));
    for (const auto& e : c.edges) g->AddEdge(e);
    // Read before the recomputation overwrites it, so the running count and the full count are
    // each held to the same expected value.
    const int64_t incremental = g->Node("note:a")->Degree;
    g->RecomputeDegrees();
    EXPECT_EQ(g->Node("note:a")->Degree, c.degree_a);
    EXPECT_EQ(incremental, c.degree_a);
    EXPECT_EQ(g->Node("note:a")->KnowledgeDegree, c.knowledge_a);
  }
}

TEST(Graph, RecomputedDegreesOfALargeGraphMatchACountOfItsEdges) {
  // Large enough that the counting is split over threads.
  constexpr int kNotes = 20000;
  auto g = Graph::New();
  for (int i = 0; i < kNotes; i++) g->AddNode(MakeNode("note:n" + std::to_string(i)));
  g->AddNode(MakeNode("tag:t", "tag"));
  // A fixed seed makes each run build the same graph, so a mismatch can be reproduced.
  uint64_t x = 12345;
  auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat quickly, so the high ones are used; a shift by 33
    // leaves 31 bits, which fit an int.
    return static_cast<int>((x >> 33) % kNotes);
  };
  const char* relations[] = {"references", "references", "contains", "tagged"};
  std::vector<Edge> edges;
  for (int k = 0; k < 3 * kNotes; k++) {
    const int a = next(), b = next();
    std::string target = "note:n" + std::to_string(b);
    // Later rules override earlier ones: k = 77 ends as tag:t without the heading, and k = 143
    // ends as a self loop although 11 divides it too.
    if (k % 7 == 0) target += "#h";    // a heading: no knowledge degree
    if (k % 11 == 0) target = "tag:t";  // many edges into one node
    if (k % 13 == 0) target = "note:n" + std::to_string(a);  // self loops
    edges.push_back(MakeEdge("note:n" + std::to_string(a), target, relations[next() % 4]));
    g->AddEdge(edges.back());
  }
  g->RecomputeDegrees();

  // An independent count with plain maps, made from the edges as they were offered, so repeats
  // have to be dropped here as the graph drops them.
  std::map<std::string, int64_t> degree;
  std::map<std::string, std::set<std::string>> knowledge;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Edge& e : edges) {
    if (!seen.insert({e.Source, e.Target, e.Relation}).second) continue;  // repeats are one edge
    // A self loop passes through both lines and so adds 2 to its node.
    degree[e.Source]++;
    degree[e.Target]++;
    const auto noteID = [](const std::string& id) { return id.starts_with("note:") && id.find('#') == std::string::npos; };
    if (e.Relation == "references" && e.Source != e.Target) {
      // Each end is judged by the id on the other side: tag:t gains the notes that reference it,
      // while those notes gain nothing from the tag.
      if (noteID(e.Target)) knowledge[e.Source].insert(e.Target);
      if (noteID(e.Source)) knowledge[e.Target].insert(e.Source);
    }
  }
  for (const NodePtr& n : g->Nodes()) {
    // operator[] yields 0 or an empty set for a node that no edge touched, which is the expected
    // count for it.
    ASSERT_EQ(n->Degree, degree[n->ID]) << n->ID;
    ASSERT_EQ(n->KnowledgeDegree, static_cast<int64_t>(knowledge[n->ID].size())) << n->ID;
  }
}

TEST(Graph, AddNodeKeepsFirstButTakesPathFromLaterNode) {
  auto g = Graph::New();
  auto first = MakeNode("note:x", "note");
  first->Label = "first";
  first->Attrs = AttrMap{{"type", "decision"}};
  first->SourceLoc = "L3";
  g->AddNode(first);
  // The stored node has no path and this one does, so its path, NoteID and label are taken over;
  // kind, location and attributes stay with the first.
  auto second = MakeNode("note:x", "tag", "notes/x.md");
  second->Label = "second";
  second->NoteID = "x";
  second->SourceLoc = "L7";
  g->AddNode(second);
  auto stored = g->Node("note:x");
  EXPECT_EQ(stored, first);  // the very object first given
  EXPECT_EQ(stored->NotePath, "notes/x.md");
  EXPECT_EQ(stored->NoteID, "x");
  EXPECT_EQ(stored->Label, "second");
  EXPECT_EQ(stored->Kind, "note");
  EXPECT_EQ(stored->SourceLoc, "L3");
  EXPECT_EQ(stored->Attrs->at("type").Text(), "decision");

  // Once it has a path, later nodes change nothing.
  auto third = MakeNode("note:x", "note", "other.md");
  third->Label = "third";
  g->AddNode(third);
  EXPECT_EQ(stored->NotePath, "notes/x.md");
  EXPECT_EQ(stored->Label, "second");
  EXPECT_EQ(g->NodeCount(), 1);
}

TEST(Graph, ReadersGetCopies) {
  auto g = Graph::New();
  g->AddNode(MakeNode("note:a"));
  g->AddNode(MakeNode("tag:t", "tag"));
  g->AddEdge(MakeEdge("note:a", "tag:t", "tagged"));
  auto out = g->Neighbors("note:a");
  // Changes to the returned list must not reach the graph, neither to an element nor to the
  // length.
  out[0].Target = "changed";
  out.push_back(MakeEdge("x", "y", "z"));
  EXPECT_EQ(g->Neighbors("note:a").size(), 1u);
  EXPECT_EQ(g->Neighbors("note:a")[0].Target, "tag:t");
  EXPECT_TRUE(g->Neighbors("nope").empty());
  EXPECT_TRUE(g->RefsTo("nope").empty());
  EXPECT_TRUE(g->Neighbors("tag:t").empty());  // known node without outgoing edges

  auto kinds = g->CountByKind();
  EXPECT_EQ(kinds, (std::map<std::string, int64_t>{{"note", 1}, {"tag", 1}}));
  kinds["note"] = 9;
  EXPECT_EQ(g->CountByKind()["note"], 1);
  EXPECT_EQ(g->Nodes().size(), 2u);
}

TEST(Graph, SetNodeAttr) {
  auto g = Graph::New();
  g->AddNode(MakeNode("note:a"));
  // An unknown id is reported by false, and no node is made or changed for it.
  EXPECT_FALSE(g->SetNodeAttr("note:zzz", "type", "note"));
  EXPECT_FALSE(g->Node("note:a")->Attrs.has_value());
  EXPECT_TRUE(g->SetNodeAttr("note:a", "type", "note"));
  EXPECT_TRUE(g->SetNodeAttr("note:a", "type", "gotcha"));
  EXPECT_TRUE(g->SetNodeAttr("note:a", "n", AttrValue::FromJSON("3")));
  // The reference stays usable because the graph goes on holding the node. Three successful calls
  // leave two entries, since the second "type" replaced the first.
  const auto& attrs = *g->Node("note:a")->Attrs;
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs.at("type").Text(), "gotcha");
  EXPECT_FALSE(attrs.at("n").IsText());
  // A JSON value that is not text reads as an empty string through Text(); its content is reached
  // through EncodedJSON().
  EXPECT_EQ(attrs.at("n").Text(), "");
  EXPECT_EQ(attrs.at("n").EncodedJSON(), "3");
}

TEST(Graph, CancelledRecomputationChangesNothing) {
  auto g = Graph::New();
  for (int i = 0; i < 50; i++) g->AddNode(MakeNode("note:n" + std::to_string(i)));
  for (int i = 0; i < 49; i++)
    g->AddEdge(MakeEdge("note:n" + std::to_string(i), "note:n" + std::to_string(i + 1), "references"));
  // Stale degrees that a finished recomputation would change.
  for (auto& n : g->Nodes()) {
    // Nodes() returns a list of pointers to the stored nodes, so these writes land in the graph
    // itself.
    n->Degree = 100;
    n->KnowledgeDegree = 100;
  }
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  const Error cause = Error::New("shutting down");
  cancel(cause);
  auto st = g->RecomputeDegreesContext(ctx);
  ASSERT_FALSE(st);
  // The error is the very cause passed to cancel; a context cancelled without a cause, as below,
  // reports ErrCanceled.
  EXPECT_TRUE(st.error().SameAs(cause));
  for (auto& n : g->Nodes()) {
    EXPECT_EQ(n->Degree, 100);
    EXPECT_EQ(n->KnowledgeDegree, 100);
  }

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  cancel2();
  auto st2 = g->RecomputeDegreesContext(ctx2);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().SameAs(ErrCanceled));
}

TEST(Graph, CancellationDuringRecomputationIsAllOrNothing) {
  // Cancel from another thread while recomputations run: each run either completes (every node
  // has its new values) or fails (every node keeps the stale ones); never a mix.
  for (int attempt = 0; attempt < 20; attempt++) {
    auto g = Graph::New();
    const int n = 2000;
    for (int i = 0; i < n; i++) g->AddNode(MakeNode("note:n" + std::to_string(i)));
    for (int i = 0; i + 1 < n; i++)
      g->AddEdge(MakeEdge("note:n" + std::to_string(i), "note:n" + std::to_string(i + 1), "references"));
    // No real count is negative, so -1 marks a node that the recomputation has not written; in
    // this chain a finished run gives every node 1 or 2.
    for (auto& node : g->Nodes()) node->KnowledgeDegree = -1;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&cancel, attempt] {
      // The delay grows from 0 to 950 microseconds over the attempts, so the cancellation falls at
      // different points of the run.
      std::this_thread::sleep_for(std::chrono::microseconds(attempt * 50));
      cancel();
    });
    auto st = g->RecomputeDegreesContext(ctx);
    // Joined before cancel leaves scope, since the thread holds it by reference; destroying an
    // unjoined thread would also end the process.
    canceller.join();
    int stale = 0;
    for (auto& node : g->Nodes()) stale += node->KnowledgeDegree == -1;
    // Success must leave 0 nodes at -1 and failure all 2000; a number in between would be a
    // half-written result.
    EXPECT_EQ(stale, st ? 0 : n);
  }
}

}  // namespace
}  // namespace qelt::graph
