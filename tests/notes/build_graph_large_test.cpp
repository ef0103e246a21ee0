// Large note sets, which the builder prepares on several threads: the issues and each note's edges
// still come out in input order, and a cancellation in the middle of the build ends it with only
// the error, wherever it lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "graph/build_graph.h"
#include "support/graph_equal.h"
#include "support/parsed_note.h"
#include "vault/parse_md.h"

namespace qelt::graph {
namespace {

using testsupport::MustParse;
using vault::ParsedNotePtr;

// n notes; note i links the next two notes, one missing note and a missing heading of note 0, and
// repeats a heading, so that every note makes edges and issues of its own.
std::vector<ParsedNotePtr> Chain(int n) {
  std::vector<ParsedNotePtr> notes;
  for (int i = 0; i < n; i++) {
    const std::string id = "n" + std::to_string(i);
    notes.push_back(MustParse("d" + std::to_string(i % 7) + "/" + id + ".md",
                              "---\nid: " + id + "\ntags: [t" + std::to_string(i % 13) + "]\n---\n## Top\n\n[[n" +
                                  std::to_string((i + 1) % n) + "]] [[gone" + std::to_string(i) + "]] [[n" +
                                  std::to_string((i + 2) % n) + "]] [[n0#nowhere]]\n\n## Top\n"));
  }
  return notes;
}

// A build from a source asks for each note twice, and gives the graph, the issues and the
// communities of the build from the notes themselves; with the headings handed out instead of
// made nodes, the rest of the graph stays the same.
TEST(BuildGraphLarge, FromASourceWithHeadingsApart) {
  const int n = 3000;
  auto notes = Chain(n);
  notes.push_back(MustParse("sup.md", "---\nid: sup\nsupersedes: [n1]\nwhen: 2024-01-01\n---\n# A\n## B\n"));
  const auto whole = BuildGraph(notes);
  std::vector<std::atomic<int>> asked(notes.size());
  auto source = [&](size_t i) {
    asked[i]++;
    return notes[i];
  };
  auto same = BuildGraphFromSourceContext(Context::Background(), notes.size(), source);
  ASSERT_TRUE(same);
  testsupport::ExpectSameGraph(*whole.graph, *same->graph);
  EXPECT_EQ(same->issues, whole.issues);
  for (const auto& a : asked) EXPECT_EQ(a.load(), 2);

  std::vector<std::pair<std::string, std::string>> headings;  // heading id, its note's node
  BuildOptions apart;
  apart.headingNode = [&](const Node& h, std::string_view noteNode) { headings.emplace_back(h.ID, noteNode); };
  auto without = BuildGraphFromSourceContext(Context::Background(), notes.size(), source, apart);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->issues, whole.issues);
  const auto kinds = whole.graph->CountByKind();
  EXPECT_EQ(static_cast<int64_t>(headings.size()), kinds.at("heading"));
  EXPECT_EQ(without->graph->NodeCount() + static_cast<int64_t>(headings.size()), whole.graph->NodeCount());
  EXPECT_EQ(without->graph->EdgeCount() + static_cast<int64_t>(headings.size()), whole.graph->EdgeCount());
  for (const auto& [id, noteNode] : headings) {
    ASSERT_TRUE(whole.graph->Node(id));
    EXPECT_EQ(whole.graph->Node(id)->Kind, "heading");
    EXPECT_EQ(whole.graph->Node(noteNode)->NoteID, whole.graph->Node(id)->NoteID);
  }
  ASSERT_TRUE(whole.graph->DetectCommunitiesContext(Context::Background(), 0));
  ASSERT_TRUE(without->graph->DetectCommunitiesContext(Context::Background(), 0));
  for (const auto& node : without->graph->Nodes()) {
    const auto w = whole.graph->Node(node->ID);
    ASSERT_TRUE(w) << node->ID;
    EXPECT_EQ(node->Community, w->Community) << node->ID;
    EXPECT_EQ(node->Attrs, w->Attrs) << node->ID;
  }
}

TEST(BuildGraphLarge, IssuesAndEdgesFollowTheInputOrder) {
  const int n = 3000;
  const auto notes = Chain(n);
  const auto r = BuildGraph(notes);
  ASSERT_EQ(r.issues.size(), static_cast<size_t>(3 * n));
  for (int i = 0; i < n; i++) {
    const std::string id = "n" + std::to_string(i);
    const std::string path = "d" + std::to_string(i % 7) + "/" + id + ".md";
    SCOPED_TRACE(path);
    // Per note: the repeated heading, then the link issues in link order.
    ASSERT_EQ(r.issues[3 * i].Path, path);
    EXPECT_EQ(r.issues[3 * i].Kind, "duplicate-anchor");
    EXPECT_EQ(r.issues[3 * i + 1].Msg, "[[gone" + std::to_string(i) + "]] resolves to nothing");
    EXPECT_EQ(r.issues[3 * i + 2].Kind, "broken-anchor");

    // The heading, the tag, then the linked notes in link order, each once (the broken anchor's
    // link to n0 still counts).
    std::vector<std::string> want = {"note:" + id + "#top", "tag:t" + std::to_string(i % 13)};
    for (int to : {(i + 1) % n, (i + 2) % n, 0}) {
      const std::string t = "note:n" + std::to_string(to);
      if (std::find(want.begin(), want.end(), t) == want.end()) want.push_back(t);
    }
    std::vector<std::string> got;
    for (const auto& e : r.graph->Neighbors("note:" + id)) got.push_back(e.Target);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(r.graph->Node("note:n0")->KnowledgeDegree, n - 1);  // every other note links it
  EXPECT_EQ(r.graph->Node("note:n5")->KnowledgeDegree, 5);      // n6, n7, n0 ahead; n4, n3 behind
  EXPECT_EQ(r.graph->NodeCount(), 2 * n + 13);
}

TEST(BuildGraphLarge, CancellationMidBuildReturnsOnlyTheError) {
  const auto notes = Chain(4000);
  for (int delay_us : {0, 200, 1000, 5000, 20000}) {
    SCOPED_TRACE(delay_us);
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    const Error cause = Error::New("stop");
    std::thread canceller([&, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      cancel(cause);
    });
    auto r = BuildGraphContext(ctx, notes);
    canceller.join();
    // A build that finished before the cancellation is whole; any other returns the cause alone.
    if (r) {
      EXPECT_EQ(r->graph->NodeCount(), 2 * 4000 + 13);
    } else {
      EXPECT_TRUE(r.error().SameAs(cause));
    }
  }
}

// The consuming build lets notes go while it runs, so everything it reads late (ids for link
// targets, anchors of linked headings, supersedes claims and their dates, names several notes
// share) must come from its own copies. Fed the same notes, it makes the same graph and issues as
// the build that only reads them, on the one-thread path and on the threaded one.
TEST(BuildGraphLarge, ConsumingBuildMatchesTheReadingBuild) {
  auto vault = [](int n) {
    auto notes = Chain(n);
    // Late readers: a supersedes chain with dates, a note superseding a note released long before,
    // anchored links to notes far behind, and a file name two notes share.
    notes.push_back(MustParse("late/a.md", "---\nid: sa\nwhen: 2024-05-01\nsupersedes: [n1, n2]\n---\n[[n0#top]]\n"));
    notes.push_back(MustParse("late/b.md", "---\nid: sb\nwhen: 2024-06-01\nsupersedes: n1\n---\n[[n3#Top]] [[sa]]\n"));
    notes.push_back(MustParse("x/n4.md", "# Dup\n[[n4]] [[d4/n4]]\n"));
    return notes;
  };
  for (int n : {40, 3000}) {
    SCOPED_TRACE(n);
    const auto reading = BuildGraph(vault(n));
    std::vector<std::weak_ptr<vault::ParsedNote>> watched;
    auto consumed = [&] {
      auto notes = vault(n);
      for (const auto& p : notes) watched.push_back(p);
      return BuildGraphConsumingContext(Context::Background(), std::move(notes));
    }();
    ASSERT_TRUE(consumed);
    testsupport::ExpectSameGraph(*reading.graph, *consumed->graph);
    EXPECT_EQ(consumed->issues, reading.issues);
    EXPECT_EQ(consumed->graph->Node("note:n1")->Attrs->at("superseded_by").Text(), "sb");
    for (const auto& w : watched) EXPECT_TRUE(w.expired());  // nothing of the notes is kept
  }
}

}  // namespace
}  // namespace qelt::graph
