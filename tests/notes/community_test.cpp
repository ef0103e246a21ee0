/*
 * Checks how community detection numbers the nodes of a graph. Most tests build a graph with
 * AddNode and Link, run detection, and compare an id-to-number map with numbers worked out by
 * hand. Random graphs are instead compared with ReferenceLouvain, a plain second implementation
 * that must stay independent of the real one. The later tests cover detection split into reading
 * the input, computing labels and setting numbers, and then cancellation, which may leave no
 * half-numbered graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <thread>

#include "graph/graph.h"

namespace qelt::graph {
namespace {

// Returns the same shared node that the graph was given, so a test can set a field on it before
// detection and read it back later. For a heading, note_id names the owning note without the
// "note:" prefix, as in "a" for "note:a#x".
NodePtr AddNode(Graph& g, const std::string& id, const std::string& kind = "note", const std::string& note_id = "") {
  auto n = std::make_shared<Node>();
  n->ID = id;
  n->Kind = kind;
  n->NoteID = note_id;
  g.AddNode(n);
  return n;
}

void Link(Graph& g, const std::string& a, const std::string& b, const std::string& rel = "references",
          double weight = 1.0) {
  // Only the second number follows the weight parameter; the 1.0 before it is a separate field and
  // stays fixed, so the two must not be swapped.
  g.AddEdge(Edge{a, b, rel, "EXTRACTED", 1.0, weight, ""});
}

// The map is sorted by id, so comparing two of them does not depend on the order in which Nodes()
// yields the nodes.
std::map<std::string, int64_t> Communities(const Graph& g) {
  std::map<std::string, int64_t> out;
  for (const auto& n : g.Nodes()) out[n->ID] = n->Community;
  return out;
}

TEST(Community, NothingToGroup) {
  auto g = Graph::New();
  EXPECT_EQ(g->DetectCommunities(0), 0);
  auto h = AddNode(*g, "note:a#x", "heading", "a");
  h->Community = 7;
  EXPECT_EQ(g->DetectCommunities(0), 0);
  EXPECT_EQ(h->Community, 7);  // headings alone keep their numbers
}

TEST(Community, PairAndLoner) {
  auto g = Graph::New();
  AddNode(*g, "note:c");
  AddNode(*g, "note:b");
  AddNode(*g, "note:a");
  AddNode(*g, "note:a#intro", "heading", "a");
  AddNode(*g, "note:c#end", "heading", "c");
  Link(*g, "note:a", "note:b");
  Link(*g, "note:b", "note:a");
  Link(*g, "note:a", "note:a#intro", "contains");
  Link(*g, "note:c", "note:c#end", "contains");
  // The nodes went in as c, b, a, yet a's community is 0, because numbers follow id order and not
  // insertion order. a and b form one community, c stands alone, and each heading takes the number
  // of the note it names, so the count is 2 for five nodes.
  EXPECT_EQ(g->DetectCommunities(0), 2);
  EXPECT_EQ(Communities(*g), (std::map<std::string, int64_t>{
                                 {"note:a", 0}, {"note:b", 0}, {"note:c", 1}, {"note:a#intro", 0}, {"note:c#end", 1}}));
}

TEST(Community, NotesWithoutEdgesAreNumberedInIdOrder) {
  auto g = Graph::New();
  for (const char* id : {"note:z", "note:m", "note:a", "tag:q"}) AddNode(*g, id);
  Link(*g, "note:a", "note:ghost");  // an edge to an id without a node is ignored
  // With no usable edge each vertex is its own community. The edge to note:ghost adds neither a
  // fifth community nor a link for note:a.
  EXPECT_EQ(g->DetectCommunities(0), 4);
  EXPECT_EQ(Communities(*g),
            (std::map<std::string, int64_t>{{"note:a", 0}, {"note:m", 1}, {"note:z", 2}, {"tag:q", 3}}));
}

TEST(Community, TagPullsNotesTogetherButHeadingsNever) {
  // Two notes share a tag; two other notes share only a heading-shaped node, which is no vertex.
  auto g = Graph::New();
  for (const char* id : {"note:a", "note:b", "note:c", "note:d"}) AddNode(*g, id);
  AddNode(*g, "tag:ops", "tag");
  AddNode(*g, "note:c#h", "heading", "c");
  Link(*g, "note:a", "tag:ops", "tagged");
  Link(*g, "note:b", "tag:ops", "tagged");
  Link(*g, "note:c", "note:c#h", "contains");
  Link(*g, "note:d", "note:c#h", "references");
  // The three communities are a with b and the tag, then c with its heading, then d. If headings
  // were vertices, d would be tied to c through note:c#h just as a is tied to b through tag:ops.
  EXPECT_EQ(g->DetectCommunities(0), 3);
  auto c = Communities(*g);
  EXPECT_EQ(c["note:a"], 0);
  EXPECT_EQ(c["note:b"], 0);
  EXPECT_EQ(c["tag:ops"], 0);
  EXPECT_EQ(c["note:c"], 1);
  EXPECT_EQ(c["note:c#h"], 1);
  EXPECT_EQ(c["note:d"], 2);
}

TEST(Community, NonPositiveWeightsCountAsOne) {
  // A triangle a-b-c plus a pendant d on c: with unit weights d joins the triangle's community or
  // forms its own; zero and negative weights must behave exactly like 1.
  auto build = [](double w) {
    // The graph built here is two triangles, a-b-c and d-e-f, joined by the single edge c-d, with
    // the same weight w on all seven edges.
    auto g = Graph::New();
    for (const char* id : {"note:a", "note:b", "note:c", "note:d", "note:e", "note:f"}) AddNode(*g, id);
    Link(*g, "note:a", "note:b", "references", w);
    Link(*g, "note:b", "note:c", "references", w);
    Link(*g, "note:c", "note:a", "references", w);
    Link(*g, "note:d", "note:e", "references", w);
    Link(*g, "note:e", "note:f", "references", w);
    Link(*g, "note:f", "note:d", "references", w);
    Link(*g, "note:c", "note:d", "references", w);
    g->DetectCommunities(0);
    return Communities(*g);
  };
  // With unit weights the total degree is 14 and each triangle holds 7 of it. Keeping them apart
  // gives a modularity of 2 * (3/7 - (7/14)^2), about 0.36, against 0 for one big community, so
  // two communities are expected.
  const auto unit = build(1);
  EXPECT_EQ(unit, (std::map<std::string, int64_t>{
                      {"note:a", 0}, {"note:b", 0}, {"note:c", 0}, {"note:d", 1}, {"note:e", 1}, {"note:f", 1}}));
  // Taken literally, seven zero weights would leave no edge weight at all and six separate nodes.
  // Equality with the unit result shows that the weight was replaced by 1.
  EXPECT_EQ(build(0), unit);
  EXPECT_EQ(build(-3), unit);
}

TEST(Community, OrphanHeadingsGetNumbersOfTheirOwn) {
  auto g = Graph::New();
  AddNode(*g, "note:a");
  AddNode(*g, "note:b");
  AddNode(*g, "note:gone#y", "heading", "gone");
  AddNode(*g, "note:gone#x", "heading", "gone");
  AddNode(*g, "note:a#x", "heading", "a");
  // Numbering goes through the notes first (a is 0, b is 1), then through headings whose note has
  // no node, in id order: x gets 2 and y gets 3 although y was added first. Sharing the missing
  // note "gone" does not put them together, and both count towards the 4.
  EXPECT_EQ(g->DetectCommunities(0), 4);
  auto c = Communities(*g);
  EXPECT_EQ(c["note:a"], 0);
  EXPECT_EQ(c["note:b"], 1);
  EXPECT_EQ(c["note:a#x"], 0);
  EXPECT_EQ(c["note:gone#x"], 2);
  EXPECT_EQ(c["note:gone#y"], 3);
}

TEST(Community, TwoCliquesJoinedByOneEdge) {
  auto g = Graph::New();
  std::vector<std::string> left, right;
  for (int i = 0; i < 5; i++) {
    left.push_back("note:l" + std::to_string(i));
    right.push_back("note:r" + std::to_string(i));
  }
  for (auto* side : {&left, &right}) {
    for (auto& id : *side) AddNode(*g, id);
    for (size_t i = 0; i < side->size(); i++)
      for (size_t j = i + 1; j < side->size(); j++) Link(*g, (*side)[i], (*side)[j]);
  }
  // Each side is a clique of five with 10 edges, so this bridge is 1 edge of 21 and too weak to
  // merge them. The "l" ids sort before the "r" ids, which is why the left side must be community
  // 0.
  Link(*g, "note:l4", "note:r0");
  EXPECT_EQ(g->DetectCommunities(0), 2);
  for (auto& id : left) EXPECT_EQ(g->Node(id)->Community, 0) << id;
  for (auto& id : right) EXPECT_EQ(g->Node(id)->Community, 1) << id;
}

// A direct reading of the method with hash-map rows and a fresh scratch map per visit, used to
// check the compact row layout of the real implementation on random graphs.
std::map<std::string, int64_t> ReferenceLouvain(const std::vector<std::string>& ids,
                                                const std::vector<std::pair<int, int>>& edges) {
  // One level of the method. adj holds each edge between different vertices in both rows, self
  // holds loop weight outside adj, k is the weighted degree, and twoM is the sum of all degrees.
  struct Lv {
    std::vector<std::map<int, double>> adj;
    std::vector<double> self, k;
    double twoM = 0;
  };
  const int n0 = static_cast<int>(ids.size());
  Lv lv;
  lv.adj.resize(n0);
  lv.self.assign(n0, 0);
  // Repeated pairs add up, so (u, v) together with (v, u) gives one connection of weight 2.
  for (auto [u, v] : edges) {
    if (u == v) {
      lv.self[u] += 1;
    } else {
      lv.adj[u][v] += 1;
      lv.adj[v][u] += 1;
    }
  }
  auto degrees = [](Lv& l) {
    l.k.assign(l.adj.size(), 0);
    for (size_t i = 0; i < l.adj.size(); i++) {
      // A loop touches its vertex with both ends, so it counts twice in the degree. This also
      // keeps degrees right after merging, when inner edges become loops.
      l.k[i] = 2 * l.self[i];
      for (auto& [j, w] : l.adj[i]) l.k[i] += w;
    }
  };
  degrees(lv);
  for (double k : lv.k) lv.twoM += k;
  std::vector<int> labels(n0);
  for (int i = 0; i < n0; i++) labels[i] = i;
  // A graph without edges skips the loop and keeps one label per vertex, which also avoids
  // dividing by zero below. twoM does not change between levels, so for other graphs the loop ends
  // through one of the breaks.
  while (lv.twoM != 0) {
    const int n = static_cast<int>(lv.adj.size());
    std::vector<int> comm(n);
    std::vector<double> tot(lv.k);
    for (int i = 0; i < n; i++) comm[i] = i;
    bool any = false;
    for (int round = 0; round < 20; round++) {
      bool moved = false;
      for (int i = 0; i < n; i++) {
        int c = comm[i];
        // The vertex is taken out of its community before gains are compared, so that staying and
        // moving are judged alike. For a single edge 0-1, k is 1 for both and twoM is 2: vertex 0
        // gains 0 by staying and 1 - 1 * 1 / 2 = 0.5 by joining vertex 1, so it moves.
        tot[c] -= lv.k[i];
        std::map<int, double> w;
        for (auto& [j, wt] : lv.adj[i]) w[comm[j]] += wt;
        int best = c;
        double best_gain = (w.contains(c) ? w[c] : 0) - tot[c] * lv.k[i] / lv.twoM;
        for (auto& [d, wd] : w) {
          double gain = wd - tot[d] * lv.k[i] / lv.twoM;
          // Candidates come in ascending community order and must win by more than 1e-12. A tie
          // therefore keeps the current community or the first candidate found, and rounding noise
          // cannot make vertices move back and forth.
          if (gain > best_gain + 1e-12) {
            best = d;
            best_gain = gain;
          }
        }
        comm[i] = best;
        tot[best] += lv.k[i];
        moved |= best != c;
      }
      if (!moved) break;
      any = true;
    }
    if (!any) break;
    std::map<int, int> relabel;
    // size() is read before the insertion, so new communities get 0, 1, 2 and so on in order of
    // first appearance, while emplace leaves known ones unchanged.
    for (int i = 0; i < n; i++) relabel.emplace(comm[i], static_cast<int>(relabel.size()));
    // labels maps each original vertex to a vertex of the current level, so it is translated at
    // each level. This has to come before the break below, or the last moves would be lost.
    for (auto& l : labels) l = relabel[comm[l]];
    const int count = static_cast<int>(relabel.size());
    if (count == n) break;
    Lv next;
    next.adj.resize(count);
    next.self.assign(count, 0);
    next.twoM = lv.twoM;
    for (int i = 0; i < n; i++) {
      int ci = relabel[comm[i]];
      next.self[ci] += lv.self[i];
      for (auto& [j, w] : lv.adj[i]) {
        int cj = relabel[comm[j]];
        if (ci == cj) {
          // An inner edge is met once from each end, so each visit adds half: weight 1 becomes 0.5
          // + 0.5 = 1 in self, and 2 again in the degree. Edges between communities need no
          // halving, since each visit fills a different row.
          next.self[ci] += w / 2;
        } else {
          next.adj[ci][cj] += w;
        }
      }
    }
    degrees(next);
    lv = std::move(next);
  }
  std::map<int, int64_t> number;
  std::map<std::string, int64_t> out;
  for (int i = 0; i < n0; i++) {
    // Final numbers follow the first appearance in ids, so the caller must pass sorted ids to
    // match the real numbering. Labels 3, 3, 0 become 0, 0, 1.
    auto it = number.emplace(labels[i], static_cast<int64_t>(number.size())).first;
    out[ids[i]] = it->second;
  }
  return out;
}

TEST(Community, MatchesDirectReadingOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int n = 20 + static_cast<int>(rng() % 300);
    const int m = static_cast<int>(rng() % (n * 4 + 1));
    std::vector<std::string> ids;
    // Short ids, and long ones that share their first 16 bytes or differ only in bytes above 0x7f,
    // so that every way of comparing ids is exercised; the reference takes them in byte order.
    for (int i = 0; i < n; i++) {
      switch ((seed + static_cast<uint32_t>(i)) % 3) {
        case 0: ids.push_back(fmt::format("note:{:04d}", i)); break;
        case 1: ids.push_back(fmt::format("note:a-very-long-shared-prefix-{:04d}", i)); break;
        default: ids.push_back(fmt::format("note:{:02d}\u00e9{:04d}", i % 7, i)); break;
      }
    }
    // Sorting makes index order equal to byte order, which ReferenceLouvain relies on both for its
    // visiting order and for its numbering.
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<int, int>> edges;
    std::set<std::pair<int, int>> seen;
    for (int e = 0; e < m; e++) {
      // Clustered: most edges stay within a block of 10 consecutive ids.
      int u = static_cast<int>(rng() % n);
      // Three times in four v falls in u's block: u = 37 gives 30 to 39, cut off at n - 1. Loops
      // and reversed pairs can occur; only an exact repeat of a pair is dropped below.
      int v = rng() % 4 ? std::min(n - 1, u / 10 * 10 + static_cast<int>(rng() % 10)) : static_cast<int>(rng() % n);
      if (seen.insert({u, v}).second) edges.push_back({u, v});
    }
    auto g = Graph::New();
    // Insert nodes in a shuffled order: the result must depend only on the ids.
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) AddNode(*g, ids[i]);
    for (auto [u, v] : edges) Link(*g, ids[u], ids[v]);
    const int64_t count = g->DetectCommunities(0);
    const auto want = ReferenceLouvain(ids, edges);
    EXPECT_EQ(Communities(*g), want);
    int64_t want_count = 0;
    for (auto& [id, c] : want) want_count = std::max(want_count, c + 1);
    EXPECT_EQ(count, want_count);
    // Running again on the same graph gives the same numbers, also when they are computed under
    // the shared lock and only set under the exclusive one.
    EXPECT_EQ(g->DetectCommunities(0), count);
    EXPECT_EQ(Communities(*g), want);
    // Clearing the numbers proves that the next call writes them itself and does not just find the
    // earlier results in place.
    for (auto& node : g->Nodes()) node->Community = -1;
    auto shared = g->DetectCommunitiesSharedContext(Context::Background(), 0);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, count);
    EXPECT_EQ(Communities(*g), want);
  }
}

TEST(Community, LabelsComputedOnAnEqualGraphNumberThisOne) {
  // Two graphs of the same vertices and edges, nodes added in different orders and with headings
  // in one only: labels computed on one's input number the other exactly as its own detection.
  for (uint32_t seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int n = 50 + static_cast<int>(rng() % 5000);  // up to sizes that split work over threads
    std::vector<std::pair<int, int>> edges;
    for (int e = 0; e < 3 * n; e++) {
      const int u = static_cast<int>(rng() % n);
      edges.push_back({u, rng() % 4 ? std::min(n - 1, u / 10 * 10 + static_cast<int>(rng() % 10)) : static_cast<int>(rng() % n)});
    }
    // A shuffled call draws from the shared rng, so other and direct hold the same graph in
    // different insertion orders.
    auto make = [&](bool shuffled, bool headings) {
      auto g = Graph::New();
      std::vector<int> order(n);
      for (int i = 0; i < n; i++) order[i] = i;
      if (shuffled) std::shuffle(order.begin(), order.end(), rng);
      for (int i : order) {
        AddNode(*g, fmt::format("note:n{}", i), "note", fmt::format("n{}", i));
        if (headings && i % 3 == 0) {
          AddNode(*g, fmt::format("note:n{}#h", i), "heading", fmt::format("n{}", i));
          Link(*g, fmt::format("note:n{}", i), fmt::format("note:n{}#h", i), "contains");
        }
      }
      for (auto [u, v] : edges) Link(*g, fmt::format("note:n{}", u), fmt::format("note:n{}", v));
      return g;
    };
    auto plain = make(false, false);
    auto other = make(true, true);
    auto direct = make(true, true);
    const int64_t want = direct->DetectCommunities(0);

    const Context bg = Context::Background();
    auto forecast = plain->CommunityInputContext(bg);
    auto own = other->CommunityInputContext(bg);
    ASSERT_TRUE(forecast && own);
    ASSERT_TRUE(forecast->SameGraph(*own));
    // The labels come from plain's input, but they are applied below with the input read from
    // other itself, the graph being numbered.
    auto labels = Graph::CommunityLabelsContext(bg, *forecast, 0);
    ASSERT_TRUE(labels);
    auto count = other->SetCommunitiesContext(bg, *own, *labels);
    ASSERT_TRUE(count) << count.error().Message();
    EXPECT_EQ(*count, want);
    EXPECT_EQ(Communities(*other), Communities(*direct));

    // An input read from another graph cannot number this one: nothing changes.
    const auto before = Communities(*plain);
    // SameGraph held for the two inputs above, yet that is not enough here: an input can number
    // only the graph it was read from.
    EXPECT_FALSE(plain->SetCommunitiesContext(bg, *own, *labels));
    EXPECT_EQ(Communities(*plain), before);
  }
}

TEST(Community, CancellationIsAllOrNothing) {
  auto build = [] {
    auto g = Graph::New();
    for (int i = 0; i < 3000; i++) {
      AddNode(*g, fmt::format("note:{:05d}", i));
      AddNode(*g, fmt::format("note:{:05d}#h", i), "heading", fmt::format("{:05d}", i));
    }
    for (int i = 0; i < 3000; i++) {
      Link(*g, fmt::format("note:{:05d}", i), fmt::format("note:{:05d}", (i * 7 + 1) % 3000));
      // This ties each note to the first of its group of five, so 13 links to 10, and 10 links to
      // itself.
      Link(*g, fmt::format("note:{:05d}", i), fmt::format("note:{:05d}", i / 5 * 5));
    }
    // Detection numbers start at 0, so -1 marks a node that has not been written.
    for (auto& n : g->Nodes()) n->Community = -1;
    return g;
  };
  {
    auto g = build();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = g->DetectCommunitiesContext(ctx, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrCanceled));
    for (auto& n : g->Nodes()) ASSERT_EQ(n->Community, -1);
  }
  for (int attempt = 0; attempt < 20; attempt++) {
    auto g = build();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The delays run from 0 to 1900 microseconds, so that the cancel can land at different stages.
    // The thread holds a reference to cancel and must be joined before that goes out of scope.
    std::thread canceller([&cancel, attempt] {
      std::this_thread::sleep_for(std::chrono::microseconds(attempt * 100));
      cancel();
    });
    auto r = g->DetectCommunitiesContext(ctx, 0);
    canceller.join();
    int unchanged = 0;
    for (auto& n : g->Nodes()) unchanged += n->Community == -1;
    // Either outcome is accepted, but not a mixture: success must renumber all 6000 nodes, 3000
    // notes and 3000 headings, and failure must leave all 6000 at -1.
    EXPECT_EQ(unchanged, r ? 0 : 6000) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace qelt::graph
