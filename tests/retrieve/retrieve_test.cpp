/*
 * Tests the retriever from fused scores to final cards, on small worlds where the expected numbers
 * can be worked out by hand. A query's full-text, graph and vector signals are scaled, weighted
 * and summed; boosts, linked neighbours, reranking, the limit and the token budget then shape the
 * list. In-process fakes stand in for the embedding and rerank services, so their calls can be
 * counted and their answers spoiled. Further tests build a retriever from environment variables
 * and the configuration file, and compare the vector index with a plain cosine ranking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/vectors.h"
#include "retrieve/pack.h"
#include "retrieve/retriever.h"
#include "retrieve_fixture.h"

namespace qelt::retrieve {
namespace {

using testing::ClientsGuard;
using testing::FakeEmbedder;
using testing::FakeReranker;
using testing::TNote;
using testing::World;
using testsupport::ScopedEnv;

// Reports a failed retrieval as a test failure and returns an empty list, so the caller runs on.
// Tests that expect an error call Retrieve directly instead.
std::vector<Card> Get(const Retriever& r, std::string_view q, const Options& o = {}) {
  auto cards = r.Retrieve(Context::Background(), q, o);
  EXPECT_TRUE(cards) << cards.error().Message();
  return cards ? *cards : std::vector<Card>{};
}

// Drops the rank order. Looking up an absent id with [] yields a default Card rather than a
// failure, which is why tests check the size first.
std::map<std::string, Card> ByID(const std::vector<Card>& cards) {
  std::map<std::string, Card> out;
  for (const auto& c : cards) out[c.NoteID] = c;
  return out;
}

// Keeps the rank order, so comparing two results compares their rankings.
std::vector<std::string> IDs(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.NoteID);
  return out;
}

// Counts back from the current UTC day and prints YYYY-MM-DD. A negative count gives a future
// date, as DaysAgo(-5) does for a review that is not due yet.
std::string DaysAgo(int days) {
  const auto d = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days);
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// ---- fusion and weights ----

class FusionTest : public ::testing::Test {
 protected:
  // "cache" is the title of c but stands only in the body of d, so the graph finds c alone.
  // "zebra" is graph text of b and reaches no full-text row.
  void SetUp() override {
    w_.Add({
        {.id = "c", .title = "Cache", .body = "cache"},
        {.id = "d", .title = "Delta", .body = "cache is mentioned once among many many other words in a long body"},
        {.id = "b", .title = "Beta", .body = "other", .graphText = "zebra"},
    });
  }
  World w_;
};

TEST_F(FusionTest, BuiltInWeightsWithoutVectors) {
  auto r = w_.Bare();
  auto cards = ByID(Get(*r, "cache"));
  // Note b matches neither signal and must not appear with a zero score.
  ASSERT_EQ(cards.size(), 2u);
  // c: the best full-text hit (1 x 0.7) and the only graph hit (1 x 0.3); d: the weakest of two
  // full-text hits (0.02 x 0.7). A note found by both keeps the reason "fts".
  EXPECT_DOUBLE_EQ(cards["c"].Score, 1.0);
  EXPECT_EQ(cards["c"].Reason, "fts");
  // The weakest hit keeps a small share instead of falling to zero: 0.7 x 0.02 = 0.014.
  EXPECT_DOUBLE_EQ(cards["d"].Score, 0.7 * 0.02);
  EXPECT_EQ(cards["c"].Snippet, "[cache]");
  EXPECT_EQ(cards["c"].Path, "c.md");

  auto graphOnly = Get(*r, "zebra");
  // A sole graph hit is scaled to 1, so its score is the graph weight, 0.3. The snippet comes from
  // the full-text match, hence it is empty here.
  ASSERT_EQ(graphOnly.size(), 1u);
  EXPECT_EQ(graphOnly[0].NoteID, "b");
  EXPECT_EQ(graphOnly[0].Reason, "graph");
  EXPECT_EQ(graphOnly[0].Snippet, "");
  EXPECT_DOUBLE_EQ(graphOnly[0].Score, 0.3);
}

// Weights come from one of three places, taken as a whole set: the call, else the configured set,
// else the built-in one. Sets are never mixed field by field.
TEST_F(FusionTest, OptionAndConfiguredWeights) {
  auto r = w_.Bare();
  // Only full text: the graph signal is not consulted at all.
  EXPECT_TRUE(Get(*r, "zebra", {.WeightFTS = 1}).empty());
  // With a full-text weight of 1 the best hit scores 1 x 1.0.
  EXPECT_DOUBLE_EQ(ByID(Get(*r, "cache", {.WeightFTS = 1}))["c"].Score, 1.0);
  // Only the graph.
  EXPECT_EQ(IDs(Get(*r, "cache", {.WeightGraph = 2})), std::vector<std::string>{"c"});

  // Configured weights replace the built-in set whole: an unset graph weight counts 0.
  r->SetWeights(0.8, 0, 0);
  EXPECT_TRUE(Get(*r, "zebra").empty());
  // Weights are used as given and not rescaled to sum to 1, so the best full-text hit scores 0.8.
  EXPECT_DOUBLE_EQ(ByID(Get(*r, "cache"))["c"].Score, 0.8);
  // Weights given with the call win over the configured ones.
  EXPECT_DOUBLE_EQ(Get(*r, "zebra", {.WeightGraph = 0.5})[0].Score, 0.5);
  // No positive signal left: an empty list, not an error.
  EXPECT_TRUE(Get(*r, "zebra", {.WeightVec = 1}).empty());
}

// Negative, infinite and NaN weights are rejected, whether they come with the call or from
// SetWeights. Only the set that is used gets checked: in the last case the valid call weights hide
// an infinite configured one.
TEST_F(FusionTest, InvalidWeightsFailBeforeAnyRead) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    FusionWeights configured;
    Options opts;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"negative option weight", {}, {.WeightFTS = -0.1}, true},
      {"infinite option weight", {}, {.WeightGraph = inf}, true},
      {"NaN option weight", {}, {.WeightVec = nan}, true},
      {"infinite configured weight", {inf, 0, 0}, {}, true},
      {"negative configured weight", {0, -1, 0}, {}, true},
      {"bad configured weight, good call weights", {inf, 0, 0}, {.WeightFTS = 1}, false},
  };
  for (const auto& c : cases) {
    // A new retriever per case keeps one case's configured weights out of the next.
    auto r = w_.Bare();
    r->SetWeights(c.configured.FTS, c.configured.Graph, c.configured.Vec);
    auto got = r->Retrieve(Context::Background(), "cache", c.opts);
    if (!c.fails) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    // Fatal, because the error is read right after and exists only on failure.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidWeights)) << c.name;
    EXPECT_EQ(got.error().Message(), "invalid retrieval weights: weights must be finite and non-negative") << c.name;
  }
}

// All 25 notes match "word". Odd numbers are in scope dev and even ones in ops, and n00 to n04 lie
// below keep/, so each filter has a known answer.
TEST(Retrieve, LimitBudgetAndFilters) {
  World w;
  std::vector<TNote> notes;
  for (int i = 0; i < 25; i++) {
    notes.push_back({.id = fmt::format("n{:02d}", i), .title = fmt::format("Note {}", i),
                     .body = "word " + std::string(static_cast<size_t>(i), 'x') + " filler text for length",
                     .scope = i % 2 ? "dev" : "ops", .path = fmt::format("{}/n{:02d}.md", i < 5 ? "keep" : "drop", i)});
  }
  w.Add(notes);
  auto r = w.Bare();
  // Twenty-five notes match, so the default limit is what cuts the list.
  EXPECT_EQ(Get(*r, "word").size(), 20u);  // default limit
  EXPECT_EQ(Get(*r, "word", {.Limit = 7}).size(), 7u);

  auto unpacked = Get(*r, "word", {.Limit = 10});
  auto packed = Get(*r, "word", {.Limit = 10, .Budget = 500});
  // A budget must act as PackToBudget applied to the finished list of the same limit, snippets
  // included.
  auto want = PackToBudget(unpacked, 500);
  ASSERT_EQ(packed.size(), want.size());
  for (size_t i = 0; i < packed.size(); i++) {
    EXPECT_EQ(packed[i].NodeID, want[i].NodeID);
    EXPECT_EQ(packed[i].Snippet, want[i].Snippet);
  }
  EXPECT_LE(TotalTokens(packed), 500);
  // Makes sure 500 tokens really cut something; otherwise the comparison above would prove
  // nothing.
  EXPECT_LT(packed.size(), unpacked.size());

  for (const auto& c : Get(*r, "word", {.AllowedScopes = vault::ScopeSet{"ops"}})) EXPECT_EQ(c.Scope, "ops");
  auto kept = Get(*r, "word", {.AllowPath = [](std::string_view p) { return p.starts_with("keep/"); }});
  // Exactly n00 to n04. The filter sees the path relative to the vault root.
  EXPECT_EQ(kept.size(), 5u);
  for (const auto& c : kept) EXPECT_TRUE(c.Path.starts_with("keep/")) << c.Path;
}

// ---- neighbours ----

TEST(Retrieve, ExpansionAddsStrongNeighbours) {
  World w;
  std::vector<TNote> notes = {
      {.id = "seed", .title = "Seed", .body = "needle", .refs = {"n1", "n2", "n3", "n4", "n5", "gone", "secret"}},
      {.id = "n1", .title = "N1", .body = "one"},
      {.id = "n2", .title = "N2", .body = "two"},
      {.id = "n3", .title = "N3", .body = "three"},
      {.id = "n4", .title = "N4", .body = "four"},
      {.id = "n5", .title = "N5", .body = "five"},
      {.id = "gone", .title = "Gone", .body = "removed after the snapshot", .indexed = false},
      {.id = "secret", .title = "Secret", .body = "hidden", .scope = "secret"},
  };
  w.Add(notes);
  auto r = w.Bare();
  auto cards = Get(*r, "needle", {.AllowedScopes = vault::ScopeSet{"dev"}});
  // The three first neighbours by id: "gone" has no current card and "secret" is not visible, and
  // neither takes a place.
  EXPECT_EQ(IDs(cards), (std::vector<std::string>{"seed", "n1", "n2", "n3"}));
  // A neighbour names the title of its seed as reason, has no snippet because no text matched, and
  // scores 0.4 times the seed.
  for (size_t i = 1; i < cards.size(); i++) {
    EXPECT_EQ(cards[i].Reason, "linked from Seed");
    EXPECT_EQ(cards[i].Snippet, "");
    EXPECT_DOUBLE_EQ(cards[i].Score, 0.4 * cards[0].Score);
  }
}

// Seeds that share neighbours, neighbours without a current card ahead of the ones that have one,
// and a seed with hundreds of those: each seed still adds its first three that are not candidates
// yet and have a card, in order, an earlier seed's additions counting as candidates.
TEST(Retrieve, ExpansionPassesOverNeighboursWithoutCards) {
  World w;
  std::vector<TNote> notes = {
      {.id = "a", .title = "Seed A", .body = "needle needle needle", .refs = {"n1", "n2", "n3", "n4"}},
      {.id = "b", .title = "Seed B", .body = "needle and more words here", .refs = {"n1", "n2", "g1", "g2", "n5", "n6", "n7", "n8"}},
      {.id = "c", .title = "Seed C", .body = "needle among many many other words in a longer body"},
      {.id = "g1", .title = "G1", .body = "gone", .indexed = false},
      {.id = "g2", .title = "G2", .body = "gone", .indexed = false},
  };
  // n1 to n8 have cards, so for seeds A and B only the order and the earlier additions decide
  // which are taken.
  for (int i = 1; i <= 8; i++) notes.push_back({.id = fmt::format("n{}", i), .title = fmt::format("N{}", i), .body = "x"});
  // h000 to h699 sort ahead of k1 to k4 and have no card. Seed C finds its three neighbours only
  // if the search goes on past all 700.
  for (int i = 0; i < 700; i++) {
    const std::string id = fmt::format("h{:03d}", i);
    notes[2].refs.push_back(id);
    notes.push_back({.id = id, .title = id, .body = "x", .indexed = false});
  }
  for (const char* id : {"k1", "k2", "k3", "k4"}) {
    notes[2].refs.push_back(id);
    notes.push_back({.id = id, .title = id, .body = "x"});
  }
  w.Add(notes);
  std::map<std::string, std::vector<std::string>> added;
  for (const auto& c : Get(*w.Bare(), "needle")) {
    // The prefix "linked from " is 12 characters long, so the rest is the seed's title.
    if (c.Reason.starts_with("linked from ")) added[c.Reason.substr(12)].push_back(c.NoteID);
  }
  // Sorted because the test fixes which neighbours each seed adds, not how they rank.
  for (auto& [seed, ids] : added) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(added["Seed A"], (std::vector<std::string>{"n1", "n2", "n3"}));
  // n1 and n2 were already added by seed A, and g1 and g2 have no card, so the first three left
  // are n5, n6 and n7.
  EXPECT_EQ(added["Seed B"], (std::vector<std::string>{"n5", "n6", "n7"}));
  EXPECT_EQ(added["Seed C"], (std::vector<std::string>{"k1", "k2", "k3"}));
}

// Neighbours with too many links are not added. The two hubs sit on either side of the bound: 24
// links still pass, 25 do not.
TEST(Retrieve, ExpansionSkipsHubs) {
  World w;
  std::vector<TNote> notes = {
      {.id = "seed", .title = "Seed", .body = "needle", .refs = {"h24", "h25"}},
      {.id = "h24", .title = "Hub 24", .body = "hub"},
      {.id = "h25", .title = "Hub 25", .body = "hub"},
  };
  for (int i = 1; i <= 24; i++) {
    TNote x{.id = fmt::format("x{:02d}", i), .title = "X", .body = "filler"};
    // x01 to x23 link to both hubs and x24 only to h25. With the link from seed that makes 1 + 23
    // = 24 and 1 + 24 = 25.
    x.refs = i < 24 ? std::vector<std::string>{"h24", "h25"} : std::vector<std::string>{"h25"};
    notes.push_back(x);
  }
  w.Add(notes);
  // Pins the degrees first, so that a change in how links are counted shows here and not as a
  // puzzling result below.
  ASSERT_EQ(w.graph()->Node("note:h24")->KnowledgeDegree, 24);
  ASSERT_EQ(w.graph()->Node("note:h25")->KnowledgeDegree, 25);
  EXPECT_EQ(IDs(Get(*w.Bare(), "needle")), (std::vector<std::string>{"seed", "h24"}));
}

// ---- boosts ----

TEST(Retrieve, BoostsAndSupersededNotes) {
  World w;
  // Identical texts, so that every note fuses to the same raw score 1.0.
  w.Add({
      {.id = "plain", .title = "Same", .body = "word", .graphText = "word"},
      {.id = "dec", .title = "Same", .body = "word", .type = "decision", .graphText = "word"},
      {.id = "old", .title = "Same", .body = "word", .graphText = "word", .supersededBy = "dec"},
      {.id = "hid", .title = "Same", .body = "word", .graphText = "word", .supersededBy = "sec"},
      {.id = "sec", .title = "Other", .body = "nothing", .scope = "secret"},
  });
  auto r = w.Bare();
  auto cards = ByID(Get(*r, "word", {.AllowedScopes = vault::ScopeSet{"dev"}}));
  // Four cards: "sec" is outside scope dev and does not contain the query word either.
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_DOUBLE_EQ(cards["plain"].Score, 1.0);
  EXPECT_DOUBLE_EQ(cards["dec"].Score, 1.1);
  EXPECT_TRUE(cards["dec"].Tier0);
  EXPECT_EQ(cards["old"].SupersededBy, "dec");
  EXPECT_DOUBLE_EQ(cards["old"].Score, 0.5);
  // The superseding note is outside the caller's scopes: no reference to it and no penalty.
  EXPECT_EQ(cards["hid"].SupersededBy, "");
  EXPECT_DOUBLE_EQ(cards["hid"].Score, 1.0);
  // Without a scope filter the reference shows.
  EXPECT_EQ(ByID(Get(*r, "word"))["hid"].SupersededBy, "sec");
}

// Age lowers the score of ordinary notes, while decisions keep theirs until their review date has
// passed. An empty type is treated like an ordinary note.
TEST(Retrieve, FreshnessDecayAndOverdueReviews) {
  World w;
  w.Add({
      {.id = "fresh", .title = "Same", .body = "word", .updated = DaysAgo(0)},
      {.id = "aged", .title = "Same", .body = "word", .updated = DaysAgo(30)},
      {.id = "untyped", .title = "Same", .body = "word", .type = "", .updated = DaysAgo(30)},
      {.id = "dec", .title = "Same", .body = "word", .type = "decision", .updated = DaysAgo(30)},
      {.id = "due", .title = "Same", .body = "word", .type = "decision", .reviewBy = DaysAgo(1)},
      {.id = "later", .title = "Same", .body = "word", .type = "decision", .reviewBy = DaysAgo(-5)},
      {.id = "baddate", .title = "Same", .body = "word", .updated = "2020-02-30"},
  });
  // Full text only: identical rows fuse to the same raw score, so only the boosts differ.
  w.WriteConfig("[retrieval]\nfreshness_half_life_days = 30\nweight_fts = 1\n");
  // Built after WriteConfig, because the half-life and weights are read when the retriever is
  // constructed.
  auto r = w.FromEnv();
  ASSERT_EQ(r->FreshnessHalfLifeDays(), 30);
  auto cards = ByID(Get(*r, "word"));
  ASSERT_EQ(cards.size(), 7u);
  EXPECT_NEAR(cards["fresh"].Score, 1.0, 0.01);
  // One half-life costs a fifth of the score here, not half of it: 1.0 becomes 0.8.
  EXPECT_NEAR(cards["aged"].Score, 0.8, 0.01);
  // The date stands for the start of its day, so by now the note is a little older than 30 days
  // and scores just below 0.8. The tolerance above covers that part of a day.
  EXPECT_LT(cards["aged"].Score, 0.8);
  EXPECT_NEAR(cards["untyped"].Score, 0.8, 0.01);
  EXPECT_DOUBLE_EQ(cards["dec"].Score, 1.1);
  // The decision boost and the overdue factor multiply: 1.1 x 0.85 = 0.935.
  EXPECT_DOUBLE_EQ(cards["due"].Score, 1.1 * 0.85);
  EXPECT_DOUBLE_EQ(cards["later"].Score, 1.1);
  // 30 February is no real date, so the note is scored as if it had none instead of failing the
  // query.
  EXPECT_DOUBLE_EQ(cards["baddate"].Score, 1.0);

  // A half-life of 0 switches decay off.
  ScopedEnv off("QELT_FRESHNESS_HALFLIFE_DAYS", "0");
  // The file still says 30, so this also shows that a variable set to 0 wins over it.
  EXPECT_DOUBLE_EQ(ByID(Get(*w.FromEnv(), "word"))["aged"].Score, 1.0);
}

// ---- rerank ----

class RerankTest : public ::testing::Test {
 protected:
  // n notes that all match "word", the earlier ids the better full-text hits.
  void Make(int n) {
    // Note i has the body "word" and i times " pad". The longer the body, the weaker the match,
    // which gives the fused order r00, r01, r02 and so on.
    std::vector<TNote> notes;
    for (int i = 0; i < n; i++) {
      std::string body = "word";
      for (int k = 0; k < i; k++) body += " pad";
      // Two-digit titles let a score function read the number back from offset 6 of the document
      // text.
      notes.push_back({.id = fmt::format("r{:02d}", i), .title = fmt::format("Title {:02d}", i), .body = body});
    }
    w_.Add(notes);
    r_ = w_.Bare();
    rr_ = std::make_shared<FakeReranker>();
    ASSERT_TRUE(r_->EnableRerank(rr_));
  }
  World w_;
  std::shared_ptr<Retriever> r_;
  std::shared_ptr<FakeReranker> rr_;
};

// The fused order is taken first with NoRerank and serves as the reference for the reranked runs.
TEST_F(RerankTest, ReordersTheHead) {
  Make(12);
  auto fused = Get(*r_, "word", {.NoRerank = true});
  ASSERT_EQ(fused.size(), 12u);
  // NoRerank must keep the service from being called at all, not merely discard its answer.
  EXPECT_EQ(rr_->calls, 0);
  ASSERT_EQ(fused.front().NoteID, "r00");

  // Scores rise with the id: the reranked order is the reverse of the fused one.
  rr_->score = [](const std::string& doc) { return std::stod(doc.substr(6, 2)); };
  auto cards = Get(*r_, "word");
  ASSERT_EQ(rr_->lastDocs.size(), 12u);
  EXPECT_EQ(rr_->lastQuery, "word");
  // Documents are sent in fused order, each starting with the title, a line break and then the
  // body.
  EXPECT_TRUE(rr_->lastDocs[0].starts_with("Title 00\nword")) << rr_->lastDocs[0];
  ASSERT_EQ(cards.size(), 12u);
  EXPECT_EQ(cards.front().NoteID, "r11");
  EXPECT_EQ(cards.back().NoteID, "r00");
  for (const auto& c : cards) EXPECT_EQ(c.Reason, "fts +reranked");
  // Even the last reranked card scores at least 1.0, while the best of these full-text hits fuses
  // to only 0.7.
  EXPECT_GE(cards.back().Score, 1.0);

  // All scores equal: the fused order stands and nothing is marked.
  rr_->score = nullptr;
  // Without a score function the fake gives every document 0.5, which carries no ranking.
  cards = Get(*r_, "word");
  EXPECT_EQ(IDs(cards), IDs(fused));
  EXPECT_EQ(cards.front().Reason, "fts");
}

// Of 40 matches only the first 30 in fused order, r00 to r29, are sent. Their scores are then
// lifted above the ten others, which keep their fused order.
TEST_F(RerankTest, OnlyTheFirstThirtyAndAllAboveTheRest) {
  Make(40);
  rr_->score = [](const std::string& doc) { return std::stod(doc.substr(6, 2)); };
  auto cards = Get(*r_, "word", {.Limit = 40});
  ASSERT_EQ(cards.size(), 40u);
  EXPECT_EQ(rr_->lastDocs.size(), 30u);
  for (size_t i = 0; i < 30; i++) EXPECT_EQ(cards[i].Reason, "fts +reranked") << i;
  for (size_t i = 30; i < 40; i++) {
    EXPECT_EQ(cards[i].Reason, "fts") << i;
    // Strictly below the lowest reranked card, so the two groups cannot mix.
    EXPECT_LT(cards[i].Score, cards[29].Score);
  }
  // Scores rise with the number, so r29 leads the head, and r30 opens the rest in its fused place.
  EXPECT_EQ(cards[0].NoteID, "r29");
  EXPECT_EQ(cards[30].NoteID, "r30");
}

// Once reranking is on, a failing or malformed answer fails the retrieval; the fused order is not
// returned silently instead. Each malformed case alters one thing in an otherwise valid answer of
// 12 scores.
TEST_F(RerankTest, ServiceFailuresFailTheCall) {
  Make(12);
  const std::string who = "rerank endpoint unavailable (cross-encoder rr-1): ";
  struct Case {
    const char* name;
    std::function<void(std::vector<RerankResult>&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one score short", [](auto& v) { v.pop_back(); }, who + "endpoint returned 11 scores for 12 documents"},
      {"index out of range", [](auto& v) { v[3].Index = 12; },
       who + "endpoint returned out-of-range document index 12 for 12 documents"},
      {"negative index", [](auto& v) { v[3].Index = -1; },
       who + "endpoint returned out-of-range document index -1 for 12 documents"},
      {"duplicate index", [](auto& v) { v[3].Index = 2; }, who + "endpoint returned duplicate document index 2"},
      {"non-finite score", [](auto& v) { v[4].Score = std::numeric_limits<double>::infinity(); },
       who + "endpoint returned non-finite score for document index 4"},
  };
  // The mutation runs on the finished answer. Setting v[3].Index to 2, for instance, leaves the
  // count right but names document 2 twice and document 3 never.
  for (const auto& c : cases) {
    rr_->mutate = c.mutate;
    auto got = r_->Retrieve(Context::Background(), "word", {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), ErrRerankUnavailable)) << c.name;
  }
  rr_->mutate = nullptr;
  rr_->fail = true;
  auto got = r_->Retrieve(Context::Background(), "word", {});
  ASSERT_FALSE(got);
  // A service that cannot be reached adds a hint on how to go on; the malformed answers above
  // carry no such hint.
  EXPECT_EQ(got.error().Message(),
            who + "dial tcp: connection refused\n  start the rerank endpoint, or unset "
                  "QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to search without it");
  EXPECT_TRUE(errors::Is(got.error(), ErrRerankUnavailable));
}

// Reordering needs at least two cards, so the service is not asked for fewer. The count is taken
// after the limit and after cards without text have been dropped.
TEST_F(RerankTest, FewerThanTwoHeadCardsSkipTheService) {
  Make(3);
  EXPECT_EQ(Get(*r_, "word", {.Limit = 1}).size(), 1u);
  EXPECT_EQ(rr_->calls, 0);
  // Only r01 and r02 contain "pad", and two cards are just enough for a call.
  EXPECT_EQ(Get(*r_, "pad pad").size(), 2u);
  EXPECT_EQ(rr_->calls, 1);
  // Head cards whose note left the index are dropped before the call.
  w_.Exec("DELETE FROM search_index WHERE node_id = 'note:r01'; DELETE FROM search_index WHERE node_id = 'note:r02';");
  const int before = rr_->calls;
  auto cards = Get(*r_, "title");  // found through the graph only
  // All three titles match in the graph, but r01 and r02 have lost their full-text rows. That
  // leaves one card and no reason to call.
  EXPECT_EQ(IDs(cards), std::vector<std::string>{"r00"});
  EXPECT_EQ(rr_->calls, before);
}

// ---- vectors ----

class VectorTest : public ::testing::Test {
 protected:
  // The fake embeds every query as {1, 0}, so the cosines are 1 for same and hidden, 0 and 0.6 for
  // the two chunks of side, and -1 for away.
  void SetUp() override {
    w_.Add({
        {.id = "same", .title = "Same direction", .body = "alpha"},
        {.id = "side", .title = "Orthogonal", .body = "beta"},
        {.id = "away", .title = "Opposite", .body = "gamma"},
        {.id = "hidden", .title = "Hidden", .body = "delta", .scope = "secret"},
    });
    w_.AddVectors("same", {{1, 0}}, "m1");
    w_.AddVectors("side", {{0, 1}, {0.6f, 0.8f}}, "m1");
    w_.AddVectors("away", {{-1, 0}}, "m1");
    w_.AddVectors("hidden", {{1, 0}}, "m1");
    emb_ = std::make_shared<FakeEmbedder>("m1", 2);
  }
  // Takes the vectors from the database as a real start does, then switches them on. It returns a
  // value, so it can use only the non-fatal checks.
  std::shared_ptr<Retriever> On() {
    auto r = w_.Bare();
    auto lv = index::LoadVectors(w_.store());
    EXPECT_TRUE(lv) << lv.error().Message();
    EXPECT_TRUE(r->EnableVectors(emb_, lv->model, lv->dim, lv->byNode));
    return r;
  }
  World w_;
  std::shared_ptr<FakeEmbedder> emb_;
};

TEST_F(VectorTest, CosineSignalWithBuiltInWeights) {
  auto r = On();
  ASSERT_TRUE(r->VectorsActive());
  auto cards = ByID(Get(*r, "query text", {.AllowedScopes = vault::ScopeSet{"dev"}}));
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_DOUBLE_EQ(cards["same"].Score, 1.0 * 0.3);
  EXPECT_EQ(cards["same"].Reason, "vector");
  // Of several chunks the best one counts: (1 + 0.6) / 2 = 0.8. The tolerance is there because
  // 0.6f and 0.8f are not exact.
  EXPECT_NEAR(cards["side"].Score, 0.8 * 0.3, 1e-6);  // best chunk: cosine 0.6
  // An opposite vector scores 0 but its note is still returned.
  EXPECT_DOUBLE_EQ(cards["away"].Score, 0.0);
  EXPECT_EQ(emb_->lastTexts, std::vector<std::string>{"query text"});

  // A full-text hit fuses with 0.5 and the graph with 0.2.
  auto alpha = ByID(Get(*r, "alpha"));
  // "alpha" is in the body of same but not in its title, so the graph adds nothing: 0.5 for full
  // text and 0.3 for the vector.
  EXPECT_DOUBLE_EQ(alpha["same"].Score, 0.5 + 0.3);
  EXPECT_EQ(alpha["same"].Reason, "fts");

  // Weights that leave out the vector signal never embed.
  const int calls = emb_->calls;
  // A query not used before, so that a cached vector cannot explain the unchanged count.
  Get(*r, "new words", {.WeightFTS = 1});
  EXPECT_EQ(emb_->calls, calls);
}

// A vector is kept per query text, but only after a valid answer. The embedder's faults are then
// tried one by one, each with a new query so that no cached vector hides it.
TEST_F(VectorTest, QueryVectorsAreCachedButFailuresAreNot) {
  auto r = On();
  Get(*r, "same query");
  Get(*r, "same query");
  EXPECT_EQ(emb_->calls, 1);

  emb_->fail = true;
  auto got = r->Retrieve(Context::Background(), "other query", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "embedding endpoint unavailable (embedder m1): connection refused");
  EXPECT_TRUE(errors::Is(got.error(), ErrEmbeddingUnavailable));
  emb_->fail = false;
  EXPECT_FALSE(Get(*r, "other query").empty());
  // One call for the repeated query, one that failed and one retry: the failure left nothing in
  // the cache.
  EXPECT_EQ(emb_->calls, 3);

  emb_->count = 2;
  // One query must give exactly one vector; both two and none are errors.
  got = r->Retrieve(Context::Background(), "third query", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "embedding endpoint unavailable (embedder m1): returned 2 vectors for one query");
  emb_->count = 0;
  got = r->Retrieve(Context::Background(), "fourth query", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrEmbeddingUnavailable));

  emb_->count = 1;
  emb_->vec = {1, 0, 0};
  // Three values against a stored width of 2. The width is checked per answer, because the
  // client's claimed width may be unknown or wrong.
  got = r->Retrieve(Context::Background(), "fifth query", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "embedding endpoint unavailable (embedder m1): query width 3 does not match stored width 2");
}

// The cache holds 4096 query vectors. On overflow it is cleared as a whole, not entry by entry, so
// an old query has to be embedded again.
TEST_F(VectorTest, CacheIsEmptiedWholeWhenFull) {
  auto r = On();
  // Only the vector signal has weight, so every new query has to reach the embedder.
  const Options vecOnly{.WeightVec = 1};
  for (int i = 0; i < 4096; i++) ASSERT_TRUE(r->Retrieve(Context::Background(), fmt::format("q{}", i), vecOnly));
  ASSERT_EQ(emb_->calls, 4096);
  Get(*r, "q0", vecOnly);
  EXPECT_EQ(emb_->calls, 4096);  // still cached
  Get(*r, "q4096", vecOnly);      // the 4097th entry empties the cache first
  Get(*r, "q1", vecOnly);
  // 4096 to fill the cache, one for q4096 and one for q1, which went with the rest when the cache
  // was emptied.
  EXPECT_EQ(emb_->calls, 4098);
}

// Vectors are switched on only if the client's model is the stored one and no known width
// contradicts the stored width. An unknown width does not block them; a wrong one would show on
// the first query.
TEST_F(VectorTest, SwitchOnRules) {
  auto lv = index::LoadVectors(w_.store());
  ASSERT_TRUE(lv) << lv.error().Message();
  EXPECT_EQ(lv->model, "m1");
  EXPECT_EQ(lv->dim, 2);
  EXPECT_EQ(lv->byNode.size(), 4u);
  // The two chunks of side stay apart under one node id, which lets the best chunk count.
  EXPECT_EQ(lv->byNode["note:side"].size(), 2u);

  struct Case {
    const char* name;
    std::shared_ptr<FakeEmbedder> emb;
    std::string model;
    int dim;
    bool want;
  };
  auto dimFails = std::make_shared<FakeEmbedder>("m1", 0);
  dimFails->dimFails = true;
  const std::vector<Case> cases = {
      {"matching model and width", std::make_shared<FakeEmbedder>("m1", 2), "m1", 2, true},
      {"unknown client width", std::make_shared<FakeEmbedder>("m1", 0), "m1", 2, true},
      {"failed width probe counts as unknown", dimFails, "m1", 2, true},
      {"stored width taken from the vectors", std::make_shared<FakeEmbedder>("m1", 2), "m1", 0, true},
      {"other model", std::make_shared<FakeEmbedder>("m2", 2), "m1", 2, false},
      {"known other width", std::make_shared<FakeEmbedder>("m1", 3), "m1", 2, false},
      {"no stored model", std::make_shared<FakeEmbedder>("m1", 2), "", 2, false},
      {"no client", nullptr, "m1", 2, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own retriever, so vectors switched on by one cannot make the next look
    // active.
    auto r = w_.Bare();
    EXPECT_EQ(r->EnableVectors(c.emb, c.model, c.dim, lv->byNode), c.want) << c.name;
    EXPECT_EQ(r->VectorsActive(), c.want) << c.name;
  }
  // With no stored vectors there is nothing to compare, so even a matching client leaves them off.
  EXPECT_FALSE(w_.Bare()->EnableVectors(emb_, "m1", 2, {}));

  // A note edited after embedding (new retrieval hash) and rows of another model are not loaded.
  w_.Exec("UPDATE notes SET retrieval_hash = 'changed' WHERE id = 'away';"
          "UPDATE vectors SET model = 'm0' WHERE node_id = 'note:hidden';");
  lv = index::LoadVectors(w_.store());
  ASSERT_TRUE(lv);
  // The rows of away still carry the old note hash and those of hidden no longer name the vault's
  // model m1, so same and side are left of the four.
  EXPECT_EQ(lv->byNode.size(), 2u);
  EXPECT_FALSE(lv->byNode.contains("note:away"));
}

// Stored vectors are raw 4-byte floats. Ten bytes give two values, and the last two bytes are
// dropped. The blob is copied from memory, so the test presumes a little-endian host.
TEST(DecodeVec, LittleEndianFloats) {
  const float vals[2] = {1.5f, -2.0f};
  std::string blob(reinterpret_cast<const char*>(vals), 8);
  blob += "\x01\x02";  // a trailing remainder is ignored
  auto v = index::decodeVecContext(Context::Background(), blob);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1.5f, -2.0f}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Decoding watches its context and gives an error, not a partial vector, once that is cancelled.
  EXPECT_FALSE(index::decodeVecContext(ctx, blob));
}

// Inputs without a defined angle (different lengths, an all-zero vector, empty vectors) give 0.0,
// so no division by zero can put a NaN into the ranking.
TEST(Cosine, Cases) {
  const std::vector<float> a{1, 2, 3};
  EXPECT_NEAR(Cosine(a, a), 1.0, 1e-12);
  EXPECT_EQ(Cosine(a, std::vector<float>{1, 2}), 0.0);
  EXPECT_EQ(Cosine(a, std::vector<float>{0, 0, 0}), 0.0);
  EXPECT_EQ(Cosine({}, {}), 0.0);
  EXPECT_NEAR(Cosine(std::vector<float>{1, 0}, std::vector<float>{-1, 0}), -1.0, 1e-12);
}

// ---- construction from the environment and the configuration file ----

class FromEnvTest : public ::testing::Test {
 protected:
  // Unsets every variable these tests touch, so settings on the machine that runs them cannot leak
  // in. The only stored vector is of model m1, hence vectors can be switched on for that model
  // alone.
  void SetUp() override {
    for (const char* v : {"QELT_EMBED_ENDPOINT", "QELT_EMBED_MODEL", "QELT_EMBED_QUERY_PREFIX", "QELT_EMBED_KEY",
                          "QELT_HNSW_THRESHOLD", "QELT_RERANK_ENDPOINT", "QELT_RERANK_MODEL", "QELT_RERANK_BLEND",
                          "QELT_RERANK_KEY", "QELT_WEIGHT_FTS", "QELT_WEIGHT_GRAPH", "QELT_WEIGHT_VEC",
                          "QELT_FRESHNESS_HALFLIFE_DAYS"}) {
      clear_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    w_.Add({{.id = "a", .title = "Alpha", .body = "alpha"}});
    w_.AddVectors("a", {{1, 0}}, "m1");
  }

  // What a client builder was called with. operatorGiven is true when the endpoint came from the
  // environment and false when it came from the vault's file.
  struct Built {
    std::string endpoint, model, key;
    bool operatorGiven = false;
  };
  // Makes builders that record their arguments instead of connecting anywhere. They hold
  // references to both lists, so the lists must outlive the guard that installs the builders; the
  // tests declare them first. Without a given embedder, a fake of the requested model and width 2
  // is returned.
  ServiceClients Recording(std::vector<Built>& embeds, std::vector<Built>& reranks,
                           std::shared_ptr<FakeEmbedder> emb = nullptr) {
    ServiceClients c;
    c.embedder = [&embeds, emb](const std::string& e, const std::string& m, const std::string& k, bool op) {
      embeds.push_back({e, m, k, op});
      return std::shared_ptr<Embedder>(emb ? emb : std::make_shared<FakeEmbedder>(m, 2));
    };
    c.reranker = [&reranks](const std::string& e, const std::string& m, const std::string& k, bool op) {
      reranks.push_back({e, m, k, op});
      return std::shared_ptr<Reranker>(std::make_shared<FakeReranker>(m));
    };
    return c;
  }

  std::vector<std::unique_ptr<ScopedEnv>> clear_;
  World w_;
};

// With nothing set, no client is built and no signal is reported as configured.
TEST_F(FromEnvTest, NothingConfigured) {
  std::vector<Built> e, rr;
  ClientsGuard g(Recording(e, rr));
  auto r = w_.FromEnv();
  EXPECT_FALSE(r->VectorsActive());
  EXPECT_FALSE(r->RerankActive());
  // Zeros mean that no weights are configured; the built-in set is chosen later, at retrieval.
  EXPECT_EQ(r->Weights(), (FusionWeights{0, 0, 0}));
  EXPECT_EQ(r->RerankBlend(), 1.0);
  EXPECT_EQ(r->FreshnessHalfLifeDays(), 0);
  auto s = r->Signals(Context::Background());
  EXPECT_FALSE(s.VectorsConfigured || s.VectorsReachable || s.RerankConfigured || s.RerankReachable || s.ANN);
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(rr.empty());
}

// The first half uses variables only. Their scope then ends, and the second half takes the
// settings from the file, with single variables laid over it.
TEST_F(FromEnvTest, VectorsFromEnvironmentAndFile) {
  std::vector<Built> e, rr;
  ClientsGuard g(Recording(e, rr));
  {
    ScopedEnv ep("QELT_EMBED_ENDPOINT", "http://127.0.0.1:9/v1");
    auto r = w_.FromEnv();  // no model anywhere: no client is built
    EXPECT_FALSE(r->VectorsActive());
    EXPECT_TRUE(e.empty());

    ScopedEnv m("QELT_EMBED_MODEL", "m1");
    ScopedEnv pre("QELT_EMBED_QUERY_PREFIX", "query: ");
    ScopedEnv key("QELT_EMBED_KEY", "sekrit");
    ScopedEnv hnsw("QELT_HNSW_THRESHOLD", "5000");
    r = w_.FromEnv();
    EXPECT_TRUE(r->VectorsActive());
    EXPECT_EQ(r->VectorModel(), "m1");
    EXPECT_EQ(r->QueryPrefix(), "query: ");
    EXPECT_EQ(r->HNSWThreshold(), 5000);
    // A single stored chunk is far below the threshold of 5000.
    EXPECT_FALSE(r->HNSWActive());
    // The earlier attempt without a model built no client, so this is the first entry.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].endpoint, "http://127.0.0.1:9/v1");
    EXPECT_EQ(e[0].key, "sekrit");
    EXPECT_TRUE(e[0].operatorGiven);
  }
  e.clear();
  // The file names another model than the stored m1. A client is still built for it, but the
  // vectors cannot be used.
  w_.WriteConfig("[embedding]\nendpoint = https://embed.example/v1\nmodel = m2\nkey_env = QELT_SECRET_BRIDGE_KEY\n"
                 "[ann]\nhnsw_threshold = 7\n");
  ScopedEnv bridge("QELT_SECRET_BRIDGE_KEY", "bridge-key");
  auto r = w_.FromEnv();  // stored vectors are of m1: vectors stay off
  EXPECT_FALSE(r->VectorsActive());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].operatorGiven);
  EXPECT_EQ(e[0].key, "bridge-key");  // an allowed key variable named in the file
  ScopedEnv m("QELT_EMBED_MODEL", "m1");
  // The variable replaces only the model name, while the endpoint and threshold still come from
  // the file. With m1 the stored vectors fit again.
  r = w_.FromEnv();
  EXPECT_TRUE(r->VectorsActive());
  EXPECT_EQ(r->HNSWThreshold(), 7);
}

// A width probe that fails at start counts as unknown and does not turn vectors off. Signals is
// the place where the trouble becomes visible.
TEST_F(FromEnvTest, UnreachableEmbeddingServiceIsOnButReported) {
  auto emb = std::make_shared<FakeEmbedder>("m1", 0);
  emb->dimFails = true;
  std::vector<Built> e, rr;
  ClientsGuard g(Recording(e, rr, emb));
  ScopedEnv ep("QELT_EMBED_ENDPOINT", "http://127.0.0.1:9/v1");
  ScopedEnv m("QELT_EMBED_MODEL", "m1");
  auto r = w_.FromEnv();
  ASSERT_TRUE(r->VectorsActive());
  auto s = r->Signals(Context::Background());
  EXPECT_TRUE(s.VectorsConfigured);
  EXPECT_FALSE(s.VectorsReachable);
  // The report has its own wording and does not pass on the client's "probe refused".
  EXPECT_EQ(s.VectorsError, "embedding endpoint unavailable: model m1 returned no vector width");
  EXPECT_EQ(s.VectorModel, "m1");
}

// A variable that is set hides the file even when its value is unusable: 1.5 and "lots" give the
// default 1.0, not the file's 0.3. Zero is valid in the variable, but in the file it falls back to
// 1.0.
TEST_F(FromEnvTest, RerankBlendRules) {
  std::vector<Built> e, rr;
  ClientsGuard g(Recording(e, rr));
  ScopedEnv ep("QELT_RERANK_ENDPOINT", "http://127.0.0.1:9/rerank");
  ScopedEnv m("QELT_RERANK_MODEL", "rr-1");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string file;
    double want;
  };
  const std::vector<Case> cases = {
      {"variable in range wins", "0.25", "0.3", 0.25},
      {"variable above one", "1.5", "0.3", 1.0},
      {"variable not a number", "lots", "0.3", 1.0},
      {"variable zero", "0", "0.3", 0.0},
      {"file value", std::nullopt, "0.3", 0.3},
      {"file zero", std::nullopt, "0", 1.0},
      {"file negative", std::nullopt, "-0.5", 1.0},
  };
  for (const auto& c : cases) {
    // An empty optional leaves the variable unset, which lets the file's value through.
    ScopedEnv blend("QELT_RERANK_BLEND", c.env);
    w_.WriteConfig("[rerank]\nblend = " + c.file + "\n");
    auto r = w_.FromEnv();
    EXPECT_TRUE(r->RerankActive()) << c.name;
    EXPECT_EQ(r->RerankModel(), "rr-1") << c.name;
    EXPECT_DOUBLE_EQ(r->RerankBlend(), c.want) << c.name;
  }
  ASSERT_FALSE(rr.empty());
  EXPECT_TRUE(rr[0].operatorGiven);
}

// The file may name the variable that holds the key, but only certain names are accepted.
// Otherwise a vault's file could have any variable sent to the endpoint it names.
TEST_F(FromEnvTest, RerankKeyVariable) {
  std::vector<Built> e, rr;
  ClientsGuard g(Recording(e, rr));
  ScopedEnv key("QELT_RERANK_KEY", "default-key");
  ScopedEnv path("PATH_FOR_TEST", "not-a-key");
  w_.WriteConfig("[rerank]\nendpoint = https://rr.example\nmodel = rr-2\nkey_env = PATH_FOR_TEST\n");
  auto r = w_.FromEnv();
  EXPECT_TRUE(r->RerankActive());
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].key, "default-key");  // a disallowed name falls back to the default variable
  // The endpoint comes from the file, although the key came from the environment.
  EXPECT_FALSE(rr[0].operatorGiven);
  auto s = r->Signals(Context::Background());
  EXPECT_TRUE(s.RerankConfigured);
  EXPECT_TRUE(s.RerankReachable);
  EXPECT_EQ(s.RerankModel, "rr-2");
}

// Each setting is resolved alone: a usable variable wins, then a usable file value, then 0.
// Negative and NaN weights are passed over. For the half-life, 0 in the variable is a real value
// that switches decay off, while -5 is ignored.
TEST_F(FromEnvTest, WeightAndHalfLifeRules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;
    FusionWeights want;
    int64_t halfLife;
  };
  const std::vector<Case> cases = {
      {"file only", {}, "weight_fts = 0.8\nfreshness_half_life_days = 30\n", {0.8, 0, 0}, 30},
      {"negative variable falls back to the file", {{"QELT_WEIGHT_GRAPH", "-1"}}, "weight_graph = 0.4\n",
       {0, 0.4, 0}, 0},
      {"both negative", {{"QELT_WEIGHT_GRAPH", "-1"}}, "weight_graph = -2\n", {0, 0, 0}, 0},
      {"variable wins", {{"QELT_WEIGHT_FTS", "0.6"}, {"QELT_WEIGHT_VEC", "0.1"}}, "weight_fts = 0.9\n",
       {0.6, 0, 0.1}, 0},
      {"infinite variable passes here", {{"QELT_WEIGHT_FTS", "inf"}}, "", {inf, 0, 0}, 0},
      {"NaN variable does not", {{"QELT_WEIGHT_FTS", "NaN"}}, "weight_fts = 0.5\n", {0.5, 0, 0}, 0},
      {"word variable does not", {{"QELT_WEIGHT_FTS", "heavy"}}, "", {0, 0, 0}, 0},
      {"half-life variable zero switches off", {{"QELT_FRESHNESS_HALFLIFE_DAYS", "0"}},
       "freshness_half_life_days = 30\n", {0, 0, 0}, 0},
      {"negative half-life variable ignored", {{"QELT_FRESHNESS_HALFLIFE_DAYS", "-5"}},
       "freshness_half_life_days = 30\n", {0, 0, 0}, 30},
      {"half-life variable wins", {{"QELT_FRESHNESS_HALFLIFE_DAYS", "7"}}, "freshness_half_life_days = 30\n",
       {0, 0, 0}, 7},
  };
  for (const auto& c : cases) {
    // The variables live as long as this vector, so each case starts without those of the last.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [k, v] : c.env) vars.push_back(std::make_unique<ScopedEnv>(k, v));
    w_.WriteConfig("[retrieval]\n" + c.file);
    auto r = w_.FromEnv();
    // Infinity compares equal to itself, so the infinite case can be checked here; Retrieve is
    // what rejects it later.
    EXPECT_EQ(r->Weights(), c.want) << c.name;
    EXPECT_EQ(r->FreshnessHalfLifeDays(), c.halfLife) << c.name;
  }
}

// Construction stops with the cancellation error and gives no half-built retriever.
TEST_F(FromEnvTest, CancelledContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = Retriever::NewFromEnvContext(ctx, &w_.store(), w_.graph());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace qelt::retrieve

namespace qelt::retrieve {
namespace {

// The panel scan gives exactly Cosine's value for every chunk: full panels, the chunks left over,
// chunks of other lengths and all-zero chunks alike.
TEST(VectorIndex, SimilaritiesAreExactlyCosine) {
  // A fixed seed makes every run use the same vectors.
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0, 1);
  index::VectorsByNode vecs;
  std::map<std::pair<std::string, size_t>, std::vector<float>> all;
  for (int n = 0; n < 23; n++) {
    const std::string id = fmt::format("note:n{:02}", n);
    // One to three chunks per note, 45 in all. Note 5 has three, so its odd-length chunk lies
    // between two normal ones.
    for (int c = 0; c < 1 + n % 3; c++) {
      std::vector<float> v(n == 5 && c == 1 ? 7 : 13);  // one chunk of another length
      if (n != 9) {
        for (auto& x : v) x = d(rng);  // n09's chunk is all zeros
      }
      vecs[id].push_back(v);
      all[{id, static_cast<size_t>(c)}] = v;
    }
  }
  auto vi = VectorIndex::Build(vecs);
  // Chunks that cannot match the query, by length or by being zero, still have a place in the
  // index.
  ASSERT_EQ(vi->Chunks(), all.size());
  std::vector<float> q(13);
  for (auto& x : q) x = d(rng);
  const auto sims = vi->Similarities(q);
  size_t chunk = 0;
  for (const auto& [key, v] : all) {  // node id, then chunk position: the index's chunk order
    EXPECT_EQ(vi->NodeIDs()[vi->NoteOf(chunk)], key.first);
    // Exact equality: the fast scan must not round differently from Cosine. For the chunk of 7
    // values both sides give 0.0, because the query has 13.
    EXPECT_EQ(sims[chunk], Cosine(q, v)) << key.first << " " << key.second;
    chunk++;
  }
}

// Top is the head of the full ranking, exact similarities included, whatever the coarse pass could
// rule out: sets where every chunk is close to the query (intervals overlap widely), exact ties,
// chunks dominated by one large value (coarse steps of zero), zero chunks, chunks with values that
// are not finite, chunks of another length and a panel left short.
TEST(VectorIndex, TopIsTheHeadOfTheFullRanking) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d(0, 1);
  struct Case {
    const char* name;
    size_t dim;
    float spread;  // noise around a shared direction: small puts every similarity near 1
  };
  // A spread of 1e6 drowns the shared direction, while 1e-4 leaves the chunks almost parallel. Odd
  // widths such as 33 also exercise the values left over at the end of a vector.
  for (const auto& c : {Case{"random", 40, 1e6f}, Case{"clustered", 96, 0.05f}, Case{"near-equal", 33, 1e-4f}}) {
    std::vector<float> base(c.dim);
    for (auto& x : base) x = d(rng);
    index::VectorsByNode vecs;
    for (int n = 0; n < 1500; n++) {
      const std::string id = fmt::format("note:n{:04}", n);
      // One or two chunks per note, 2250 in all, well above the largest cut of 256.
      for (int k = 0; k < 1 + n % 2; k++) {
        std::vector<float> v(n % 97 == 3 ? c.dim + 1 : c.dim);
        for (size_t e = 0; e < v.size(); e++) v[e] = (e < c.dim ? base[e] : 0) + c.spread * d(rng);
        // The special cases overwrite the random values in this order, so a later one wins where
        // several apply. By the first use, at n = 5, there is already a chunk to copy.
        if (n % 89 == 5) v = vecs.begin()->second.front();  // the same values as another chunk
        if (n % 101 == 7) std::fill(v.begin(), v.end(), 0.0f);
        if (n % 103 == 9) v[0] = 1e30f;
        if (n == 500) v[1] = std::numeric_limits<float>::quiet_NaN();
        if (n == 501) v[2] = std::numeric_limits<float>::infinity();
        vecs[id].push_back(v);
      }
    }
    auto vi = VectorIndex::Build(vecs);
    for (int round = 0; round < 4; round++) {
      std::vector<float> q(c.dim);
      for (size_t e = 0; e < c.dim; e++) q[e] = base[e] + c.spread * d(rng);
      // The last round also gives the query one dominating value, opposite in sign to the large
      // values in the chunks.
      if (round == 3) q[0] = -1e20f;
      const auto sims = vi->Similarities(q);
      std::vector<VectorIndex::Hit> want;
      for (size_t i = 0; i < sims.size(); i++) want.push_back({static_cast<uint32_t>(i), sims[i]});
      // The reference is a full sort with the index's own order, which has to settle ties and
      // non-finite similarities the same way each time.
      std::sort(want.begin(), want.end(), VectorIndex::Better);
      const auto ranked = vi->Ranked(q);
      ASSERT_EQ(ranked.size(), want.size());
      for (size_t m : {size_t{1}, size_t{50}, size_t{256}}) {
        const auto top = vi->Top(q, m);
        ASSERT_EQ(top.size(), m) << c.name;
        for (size_t i = 0; i < m; i++) {
          ASSERT_EQ(top[i].chunk, want[i].chunk) << c.name << " round " << round << " m " << m << " at " << i;
          // Compares the bits, because a NaN never equals itself and == would not tell 0.0 from
          // -0.0.
          ASSERT_EQ(std::memcmp(&top[i].sim, &want[i].sim, sizeof(double)), 0) << c.name << " at " << i;
          ASSERT_EQ(ranked[i].chunk, want[i].chunk);
        }
      }
    }
  }
}

// When hidden notes hold the most similar chunks, the visible ones behind them still fill the cut.
TEST(VectorIndex, HiddenNotesAboveTheCutAreSkipped) {
  World w;
  std::vector<TNote> notes;
  for (int i = 0; i < 300; i++) {
    notes.push_back({.id = fmt::format("h{:03}", i), .title = "Hidden", .body = "x", .scope = "secret"});
  }
  for (int i = 0; i < 30; i++) notes.push_back({.id = fmt::format("v{:03}", i), .title = "Visible", .body = "y"});
  w.Add(notes);
  for (int i = 0; i < 300; i++) w.AddVectors(fmt::format("h{:03}", i), {{1, 0.001f * static_cast<float>(i)}}, "m1");
  for (int i = 0; i < 30; i++) w.AddVectors(fmt::format("v{:03}", i), {{0.5f, 0.1f * static_cast<float>(i)}}, "m1");
  auto r = w.Bare();
  auto lv = index::LoadVectors(w.store());
  ASSERT_TRUE(lv);
  ASSERT_TRUE(r->EnableVectors(std::make_shared<FakeEmbedder>("m1", 2), lv->model, lv->dim, lv->byNode));
  // "zzz" occurs in no note and only the vector weight is set, so the order comes from the vectors
  // alone.
  auto cards = Get(*r, "zzz", {.Limit = 5, .WeightVec = 1, .AllowedScopes = vault::ScopeSet{"dev"}});
  ASSERT_EQ(cards.size(), 5u);
  for (size_t i = 0; i < cards.size(); i++) {
    EXPECT_EQ(cards[i].NoteID, fmt::format("v{:03}", i));  // the smallest angle to (1, 0) first
    EXPECT_EQ(cards[i].Reason, "vector");
  }
}

}  // namespace
}  // namespace qelt::retrieve
