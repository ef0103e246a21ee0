#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <unistd.h>

#include <fmt/format.h>

#include "graph/graph.h"
#include "graph/ranker.h"
#include "graph/tokenize.h"

namespace qelt::graph {
namespace {

using Terms = std::vector<std::string>;

TEST(Tokenize, Terms) {
  struct Case {
    const char* name;
    std::string text;
    Terms want;
  };
  const std::vector<Case> cases = {
      {"stop words vanish, case folds", "The API, the api and the Api", {"api", "api", "api"}},
      {"punctuation separates, one-letter tokens vanish", "x86_64 c++ don't", {"x86", "64", "don"}},
      {"upper-case Swedish stop word", "F\u00d6R", {}},
      {"decomposed Swedish stop word", "fo\u0308r", {}},
      {"decomposed word is composed", "Cafe\u0301 bar", {"caf\u00e9", "bar"}},
      {"letters of any script and other decimal digits", "\u65e5\u672c\u8a9e \u0663\u0664 \u0391\u0392",
       {"\u65e5\u672c\u8a9e", "\u0663\u0664", "\u03b1\u03b2"}},
      {"invalid bytes separate tokens", "ab\xff" "cd\xc3", {"ab", "cd"}},
      {"only stop words and single letters", "the and a b c och \u00e4r p\u00e5", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokenize(c.text), c.want);
  }
}

TEST(Tokenize, QueryKeepsFirst64DistinctTerms) {
  EXPECT_EQ(TokenizeQuery("The API, the api and the Api"), Terms{"api"});
  std::string text;
  Terms want;
  for (int i = 0; i < 70; i++) {
    const std::string w = fmt::format("w{}", i);
    text += w + " " + w + " ";  // repeats must not use up the limit
    if (i < 64) want.push_back(w);
  }
  EXPECT_EQ(TokenizeQuery(text), want);
}

NodePtr AddNote(Graph& g, const std::string& id, const std::string& label, AttrMap attrs = {},
                const std::string& kind = "note") {
  auto n = std::make_shared<Node>();
  n->ID = id;
  n->Kind = kind;
  n->Label = label;
  if (!attrs.empty()) n->Attrs = std::move(attrs);
  g.AddNode(n);
  return n;
}

std::vector<std::string> IDs(const std::vector<ScoredNode>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Node->ID);
  return out;
}

double BM25(double f, double dl, double avg, double n, double df) {
  const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
  return idf * (f * 2.5) / (f + 1.5 * (0.25 + 0.75 * dl / avg));
}

TEST(Ranker, DocumentsAndScores) {
  auto g = Graph::New();
  // Title counts twice: [deploy deploy] + [note] -> length 3.
  AddNote(*g, "note:a", "Deploy", {{"type", "note"}});
  // Once, from a text attribute: [other other] + [note] + [deploy] -> length 4.
  AddNote(*g, "note:b", "Other", {{"type", "note"}, {"do", "deploy"}});
  // superseded_by and non-text attributes are not part of the document: [gamma gamma] + [note].
  AddNote(*g, "note:c", "Gamma",
          {{"type", "note"}, {"superseded_by", "deploy"}, {"n", AttrValue::FromJSON("\"deploy\"")}});
  // No terms at all: length 0, never matches.
  AddNote(*g, "note:d", "a", {{"type", "x"}});
  AddNote(*g, "note:a#deploy", "Deploy", {}, "heading");
  AddNote(*g, "tag:deploy", "deploy", {}, "tag");

  auto r = g->NewRanker();
  EXPECT_EQ(r->DocCount(), 4);
  EXPECT_DOUBLE_EQ(r->AvgLen(), (3.0 + 4 + 3 + 0) / 4);

  auto got = r->Score("deploy", 0);
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"note:a", "note:b"}));
  const double avg = 2.5;
  EXPECT_EQ(got[0].Score, BM25(2, 3, avg, 4, 2));
  EXPECT_EQ(got[1].Score, BM25(1, 4, avg, 4, 2));
  EXPECT_TRUE(r->Score("gamma deploy", 0).size() == 3);
  EXPECT_TRUE(r->Score("the a b", 10).empty());
  EXPECT_TRUE(r->Score("", 10).empty());
}

TEST(Ranker, TiesByIdAndLimit) {
  auto g = Graph::New();
  for (const char* id : {"note:c", "note:a", "note:b"}) AddNote(*g, id, "same words");
  auto r = g->NewRanker();
  EXPECT_EQ(IDs(r->Score("words", 0)), (std::vector<std::string>{"note:a", "note:b", "note:c"}));
  EXPECT_EQ(IDs(r->Score("words", 2)), (std::vector<std::string>{"note:a", "note:b"}));
  EXPECT_EQ(IDs(r->Score("words", -1)).size(), 3u);
}

// Large enough that the documents are cut on several threads: terms first seen late, shared
// terms and attribute text must still score exactly as the formula over the whole collection.
TEST(Ranker, ManyDocumentsScoreAsTheFormula) {
  auto g = Graph::New();
  const int n = 5000;
  std::vector<Terms> docs;
  for (int i = 0; i < n; i++) {
    const std::string label = fmt::format("shared w{} w{} late{}", i % 7, i % 13, i / 1000);
    AttrMap attrs{{"do", fmt::format("w{} shared", i % 5)}, {"superseded_by", "hidden"}};
    if (i % 3 == 0) attrs.erase("do");
    AddNote(*g, fmt::format("note:{:05}", i), label, attrs);
    Terms terms = Tokenize(label);
    const Terms again = terms;
    terms.insert(terms.end(), again.begin(), again.end());
    if (auto it = attrs.find("do"); it != attrs.end()) {
      for (const auto& t : Tokenize(it->second.Text())) terms.push_back(t);
    }
    docs.push_back(std::move(terms));
  }
  auto r = g->NewRanker();
  double total = 0;
  for (const auto& d : docs) total += static_cast<double>(d.size());
  const double avg = total / n;
  EXPECT_DOUBLE_EQ(r->AvgLen(), avg);
  for (const std::string term : {"shared", "w3", "w12", "late0", "late4", "hidden"}) {
    SCOPED_TRACE(term);
    double df = 0;
    for (const auto& d : docs) df += std::count(d.begin(), d.end(), term) > 0 ? 1 : 0;
    std::map<std::string, double> want;
    for (int i = 0; i < n; i++) {
      const auto f = static_cast<double>(std::count(docs[i].begin(), docs[i].end(), term));
      if (f > 0) want[fmt::format("note:{:05}", i)] = BM25(f, static_cast<double>(docs[i].size()), avg, n, df);
    }
    std::map<std::string, double> got;
    for (const auto& s : r->Score(term, 0)) got[s.Node->ID] = s.Score;
    EXPECT_EQ(got, want);
  }
}

// A loader cuts the documents as it reads them: runs that hold exactly the graph's notes in slot
// order are used as they are; any other runs are set aside and the graph's own notes are cut.
TEST(Ranker, FromRunsCutAhead) {
  auto g = Graph::New();
  std::vector<Node> notes;
  for (int i = 0; i < 6; i++) {
    Node n;
    n.ID = fmt::format("note:{}", i);
    n.Kind = "note";
    n.Label = fmt::format("graph w{}", i);
    notes.push_back(n);
    AddNote(*g, n.ID, n.Label);
  }
  AddNote(*g, "tag:x", "cut", {}, "tag");
  // The runs' texts differ from the graph's, so the scores show which were ranked.
  auto runsOf = [&](size_t skip) {
    std::vector<RankerRun> runs(2);
    for (size_t i = 0; i < notes.size(); i++) {
      if (i == skip) continue;
      Node n = notes[i];
      n.Label = fmt::format("cut w{}", i);
      runs[i < 3 ? 0 : 1].Add(n);
    }
    return runs;
  };
  auto all = runsOf(notes.size());
  auto r = g->NewRankerFromRunsContext(Context::Background(), all);
  ASSERT_TRUE(r);
  EXPECT_EQ(IDs((*r)->Score("cut", 0)).size(), 6u);
  EXPECT_TRUE((*r)->Score("graph", 0).empty());
  // Exactly the ranker of a graph holding the runs' texts.
  auto cutGraph = Graph::New();
  for (size_t i = 0; i < notes.size(); i++) AddNote(*cutGraph, notes[i].ID, fmt::format("cut w{}", i));
  const auto wantCut = cutGraph->NewRanker()->Score("cut w4", 0);
  const auto gotCut = (*r)->Score("cut w4", 0);
  ASSERT_EQ(IDs(gotCut), IDs(wantCut));
  for (size_t i = 0; i < gotCut.size(); i++) EXPECT_EQ(gotCut[i].Score, wantCut[i].Score);

  auto missing = runsOf(2);
  r = g->NewRankerFromRunsContext(Context::Background(), missing);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Score("cut", 0).empty());
  EXPECT_EQ(IDs((*r)->Score("graph", 0)).size(), 6u);
  const auto want = g->NewRanker()->Score("graph w2", 0);
  const auto got = (*r)->Score("graph w2", 0);
  ASSERT_EQ(IDs(got), IDs(want));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Score, want[i].Score);
}

TEST(Ranker, ScopeFilter) {
  auto g = Graph::New();
  AddNote(*g, "note:dev", "ops", {{"scope", "dev"}});
  AddNote(*g, "note:none", "ops");
  AddNote(*g, "note:sales", "ops", {{"scope", "sales,eng"}});
  AddNote(*g, "note:eng", "ops", {{"scope", " eng"}});
  auto r = g->NewRanker();
  struct Case {
    const char* name;
    std::optional<vault::ScopeSet> allowed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no set", std::nullopt, {"note:dev", "note:eng", "note:none", "note:sales"}},
      {"empty set", vault::ScopeSet{}, {}},
      {"dev admits unscoped notes", vault::ScopeSet{"dev"}, {"note:dev", "note:none"}},
      {"any scope of the note", vault::ScopeSet{"eng"}, {"note:eng", "note:sales"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = IDs(r->ScoreScoped("ops", 0, c.allowed ? &*c.allowed : nullptr));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// The stored form scores exactly as the ranker it was saved from: same notes, same order, same
// bits, with and without a scope set; it is refused under another stamp, and a file that is cut
// short or damaged is refused or read without harm, never trusted into a crash.
TEST(Ranker, StoredFormScoresAsSaved) {
  auto g = Graph::New();
  for (int i = 0; i < 300; i++) {
    AttrMap attrs{{"type", i % 4 == 0 ? "gotcha" : "note"}, {"do", fmt::format("w{} shared caf\u00e9", i % 9)}};
    if (i % 5 == 0) attrs["scope"] = AttrValue(i % 10 == 0 ? "sales,eng" : "dev");
    AddNote(*g, fmt::format("note:{:03}", i), fmt::format("shared t{} late{}", i % 11, i / 100), attrs);
  }
  AddNote(*g, "note:empty", "a");
  AddNote(*g, "tag:shared", "shared", {}, "tag");
  auto r = g->NewRanker();
  const std::string dir = ::testing::TempDir() + "/ranker-stored-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ranker.idx";
  ASSERT_TRUE(r->Save(path, 77));
  auto stored = Ranker::OpenStored(path, 77);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->DocCount(), r->DocCount());
  EXPECT_EQ(stored->AvgLen(), r->AvgLen());
  const vault::ScopeSet eng{"eng"}, dev{"dev"};
  for (const std::string query : {"shared", "w3 t4", "late2 w1 caf\u00e9", "Caf\u00e9", "gotcha note", "nothing", ""}) {
    for (const vault::ScopeSet* allowed : {static_cast<const vault::ScopeSet*>(nullptr), &eng, &dev}) {
      SCOPED_TRACE(query + (allowed == &eng ? " eng" : allowed == &dev ? " dev" : ""));
      for (int limit : {0, 5}) {
        const auto want = r->ScoreScoped(query, limit, allowed);
        const auto got = stored->ScoreScoped(query, limit, allowed);
        ASSERT_EQ(IDs(got), IDs(want));
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Score, want[i].Score) << got[i].Node->ID;
      }
    }
  }
  EXPECT_FALSE(Ranker::OpenStored(path, 78)) << "another stamp";
  EXPECT_FALSE(Ranker::OpenStored(dir + "/missing.idx", 77));

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto writeAndOpen = [&](const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return Ranker::OpenStored(path, 77);
  };
  EXPECT_FALSE(writeAndOpen(bytes.substr(0, bytes.size() / 2))) << "cut short";
  EXPECT_FALSE(writeAndOpen(bytes.substr(0, 10))) << "no whole header";
  EXPECT_FALSE(writeAndOpen("")) << "empty";
  // Damage anywhere: whatever is refused or read, scoring stays within the file.
  for (size_t at = 8; at < bytes.size(); at += at < 160 ? 8 : bytes.size() / 97) {
    std::string damaged = bytes;
    for (size_t k = at; k < std::min(bytes.size(), at + 16); k++) damaged[k] = static_cast<char>(0xff);
    if (auto d = writeAndOpen(damaged)) (void)d->Score("shared w3 t4 late1", 0);
  }
  std::filesystem::remove_all(dir);
}

// A ranker made after a few notes changed, from the ranker before, is the ranker of the new graph:
// notes kept as they were, relabelled, with new or changed text attributes, with a changed
// superseded_by only, removed and added all score exactly as a ranker built from scratch.
TEST(Ranker, AfterChangesScoresAsBuiltAnew) {
  auto build = [](int n, const std::function<void(int, std::string&, AttrMap&)>& edit) {
    auto g = Graph::New();
    for (int i = 0; i < n; i++) {
      std::string label = fmt::format("shared t{} late{}", i % 11, i / 100);
      AttrMap attrs{{"type", "note"}, {"do", fmt::format("w{} shared", i % 9)}, {"superseded_by", "x"}};
      edit(i, label, attrs);
      if (label.empty()) continue;  // removed
      AddNote(*g, fmt::format("note:{:04}", i), label, attrs);
      if (i % 50 == 0) AddNote(*g, fmt::format("note:{:04}#h", i), "shared heading", {}, "heading");
    }
    AddNote(*g, "tag:shared", "shared", {}, "tag");
    return g;
  };
  auto before = build(1200, [](int, std::string&, AttrMap&) {});
  auto prev = before->NewRanker();
  auto after = build(1250, [](int i, std::string& label, AttrMap& attrs) {
    if (i % 97 == 0) label = fmt::format("renamed w{} extra", i);
    if (i % 89 == 0) attrs["why"] = AttrValue("a new reason shared shared");
    if (i % 83 == 0) attrs["do"] = AttrValue("changed advice");
    if (i % 79 == 0) attrs["superseded_by"] = AttrValue("note:other");
    if (i % 73 == 0) attrs["n"] = AttrValue::FromJSON("3");
    if (i % 71 == 0) label.clear();
  });
  auto got = after->NewRankerAfterContext(Context::Background(), prev.get());
  ASSERT_TRUE(got);
  auto want = after->NewRanker();
  EXPECT_EQ((*got)->DocCount(), want->DocCount());
  EXPECT_EQ((*got)->AvgLen(), want->AvgLen());
  for (const std::string query : {"shared", "w3 t4", "late2 renamed extra", "reason advice", "changed", "late12 w1"}) {
    SCOPED_TRACE(query);
    const auto a = (*got)->Score(query, 0), b = want->Score(query, 0);
    ASSERT_EQ(IDs(a), IDs(b));
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].Score, b[i].Score) << a[i].Node->ID;
      EXPECT_EQ(a[i].Node, b[i].Node) << "the new graph's own node";
    }
  }
  // No earlier ranker, or a stored one: built from scratch.
  auto none = after->NewRankerAfterContext(Context::Background(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(IDs((*none)->Score("shared", 0)), IDs(want->Score("shared", 0)));
}

TEST(Ranker, EmptyGraphAndCancellation) {
  auto g = Graph::New();
  AddNote(*g, "tag:x", "x", {}, "tag");
  auto r = g->NewRanker();
  EXPECT_EQ(r->DocCount(), 0);
  EXPECT_EQ(r->AvgLen(), 1);
  EXPECT_TRUE(r->Score("x anything", 0).empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = g->NewRankerContext(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(ErrCanceled));
}

}  // namespace
}  // namespace qelt::graph
