/*
 * Pins three layers that build on each other: the JSON text of a card, the token cost counted from
 * that text, and the packing of a ranked list into a token budget. PackToBudget may leave a card
 * out or empty its snippet, but it keeps the input order and changes nothing else. The table test
 * swaps in a cost function with chosen numbers so the packing can be checked by hand, while the
 * random test uses the real JSON costs and checks only the general rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "retrieve/card.h"
#include "retrieve/pack.h"
#include "tokenize/tokenize.h"

namespace qelt::retrieve {
namespace {

using tokenize::Count;

// Sets each field the JSON form writes, with characters that need escaping in the title and
// snippet, so one card covers both the key order and the escapes.
Card Full() {
  Card c;
  c.NodeID = "note:a";
  c.NoteID = "a";
  c.Title = "A <b> & c";
  c.Path = "notes/a.md";
  c.Type = "decision";
  c.Scope = "dev,ops";
  c.Snippet = "x [y] \u2028 \"q\"";
  c.Score = 0.5;
  c.Tier0 = true;
  c.Reason = "linked from A +reranked";
  c.SupersededBy = "b";
  return c;
}

TEST(Card, JSONForm) {
  // The expected text is a raw string, so its backslashes are literal: '<', '>', '&' and the
  // U+2028 character must each come out as a six-character escape.
  EXPECT_EQ(CardJSON(Full()),
            R"({"NodeID":"note:a","NoteID":"a","Title":"A \u003cb\u003e \u0026 c","Path":"notes/a.md",)"
            R"("Type":"decision","Scope":"dev,ops","Snippet":"x [y] \u2028 \"q\"","Score":0.5,"Tier0":true,)"
            R"("Reason":"linked from A +reranked","SupersededBy":"b"})");
  // Every key but SupersededBy is present even when empty.
  EXPECT_EQ(CardJSON(Card{}),
            R"({"NodeID":"","NoteID":"","Title":"","Path":"","Type":"","Scope":"","Snippet":"","Score":0,)"
            R"("Tier0":false,"Reason":""})");

  struct ScoreCase {
    double score;
    const char* json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers are written with the fewest digits that read back to the same double, very small and
  // very large ones with an exponent. JSON has no NaN or infinity, so those are written as 0.
  const ScoreCase scores[] = {
      {1, "1"},         {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "1e-7"}, {1e21, "1e+21"},
      {-2.5, "-2.5"},   {std::nan(""), "0"},                {inf, "0"},     {-inf, "0"},
  };
  for (const auto& s : scores) {
    Card c;
    c.Score = s.score;
    // The closing comma makes the match cover the whole number; without it, a wanted 1 would also
    // be found in 1e-7.
    std::string want = std::string(R"("Score":)") + s.json + ",";
    EXPECT_NE(CardJSON(c).find(want), std::string::npos) << CardJSON(c) << " want " << want;
  }

  Card b;
  b.NoteID = "b";
  EXPECT_EQ(CardsJSON({}), "[]");
  std::vector<Card> two = {Full(), b};
  EXPECT_EQ(CardsJSON(two), "[" + CardJSON(Full()) + "," + CardJSON(b) + "]");
}

TEST(Card, ListCosts) {
  std::vector<Card> cards = {Full(), Card{}, Full()};
  EXPECT_EQ(TotalTokens(cards), Count(CardsJSON(cards)));
  EXPECT_EQ(TotalTokens({}), Count("[]"));
  EXPECT_EQ(CardTokens(Full()), Count(CardJSON(Full())));
  EXPECT_EQ(EstimateTokens("hello world"), 2);

  CardCost seven = [](const Card&) { return int64_t{7}; };
  EXPECT_EQ(TotalTokensFunc({}, seven), Count("[]"));
  EXPECT_EQ(TotalTokensFunc(std::span(cards).first(1), seven), Count("[") + Count("]") + 7);
  // Three cards need two commas. At one token per mark, which the table test below asserts, this
  // is 1 + 1 + 2 + 21 = 25.
  EXPECT_EQ(TotalTokensFunc(cards, seven), Count("[") + Count("]") + 2 * Count(",") + 21);
  // A CardCost that holds no function falls back to counting the JSON text.
  EXPECT_EQ(TotalTokensFunc(cards, CardCost{}), TotalTokens(cards));

  // A non-finite score is counted as 0.
  Card nan = Full(), zero = Full();
  nan.Score = std::nan("");
  zero.Score = 0;
  EXPECT_EQ(TotalTokens(std::span(&nan, 1)), TotalTokens(std::span(&zero, 1)));
}

// Packing with a cost function whose numbers are chosen per card, so each case reads as
// arithmetic: a list costs framing (brackets and commas) plus its cards' costs.
struct CardCosts {
  std::string id;
  bool tier0;
  int64_t whole, bare;  // cost with and without snippet
};
struct Want {
  std::string id;
  // False means the card is expected in the result with its snippet emptied.
  bool snippet;
};
struct PackCase {
  const char* name;
  int64_t budget;
  std::vector<CardCosts> cards;
  std::vector<Want> want;
};

TEST(Pack, Table) {
  // Tier-0 cards have a reserve: the larger of a fifth of the budget and what the first fitting
  // tier-0 card costs with its brackets. For a budget of 100 and a card of 33 that is max(20, 33 +
  // 2) = 35.
  const PackCase cases[] = {
      {"nothing fits: empty result", 10, {{"a", false, 30, 30}}, {}},
      {"whole too large, bare fits; one fitting neither is skipped and later cards still go in",
       20,
       {{"a", false, 30, 10}, {"b", false, 50, 40}, {"c", false, 5, 5}},
       {{"a", false}, {"c", true}}},
      {"tier-0 card gets its reserve (35) although better-ranked cards fill the budget",
       100,
       {{"o1", false, 30, 30}, {"o2", false, 30, 30}, {"o3", false, 30, 30}, {"t", true, 33, 33}},
       {{"o1", true}, {"o2", true}, {"t", true}}},
      {"a tier-0 card that fits the budget but not the reserve keeps its snippet in pass 2",
       200,
       {{"t1", true, 20, 20}, {"t2", true, 30, 5}},
       {{"t1", true}, {"t2", true}}},
      {"a tier-0 card too large for the budget reserves and takes its form without snippet (17)",
       50,
       {{"o1", false, 40, 40}, {"t", true, 80, 15}},
       {{"t", false}}},
      {"the reserve stays a fifth (20) above a smaller first fitting tier-0 card (10)",
       100,
       {{"big", true, 200, 150}, {"t1", true, 8, 8}, {"o1", false, 85, 85}, {"t2", true, 7, 7}},
       {{"t1", true}, {"t2", true}}},
  };
  // The table's numbers hold only if each mark is one token. In the reserve case the result costs
  // 2 + 33 + 30 + 30 + 2 commas = 97, and a third card of 30 would bring it to 128, over the
  // budget of 100.
  ASSERT_EQ(Count("["), 1);
  ASSERT_EQ(Count("]"), 1);
  ASSERT_EQ(Count(","), 1);

  for (const auto& pc : cases) {
    std::map<std::string, CardCosts> costs_of;
    std::vector<Card> cards;
    for (const auto& s : pc.cards) {
      costs_of[s.id] = s;
      Card c;
      c.NoteID = s.id;
      c.Tier0 = s.tier0;
      // Must not be empty, because the cost function below tells a whole card from a bare one by
      // its snippet.
      c.Snippet = "snippet of " + s.id;
      c.Score = 1;
      cards.push_back(c);
    }
    CardCost cost = [&](const Card& c) {
      const CardCosts& s = costs_of.at(c.NoteID);
      return c.Snippet.empty() ? s.bare : s.whole;
    };
    std::vector<Card> got = PackToBudget(cards, pc.budget, cost);
    std::vector<std::string> got_ids, want_ids;
    // Marking bare cards in the id lets a single comparison cover membership, order and form.
    for (const auto& c : got) got_ids.push_back(c.NoteID + (c.Snippet.empty() ? " (bare)" : ""));
    for (const auto& w : pc.want) want_ids.push_back(w.id + (w.snippet ? "" : " (bare)"));
    EXPECT_EQ(got_ids, want_ids) << pc.name;
    EXPECT_LE(TotalTokensFunc(got, cost), pc.budget) << pc.name;
  }
}

TEST(Pack, BudgetBelowOneReturnsInputUnchanged) {
  std::vector<Card> cards(50, Full());
  cards[3].Snippet = std::string(10000, 'x');
  // A budget below one means no limit, so even the card with the 10000-character snippet must come
  // back whole.
  for (int64_t budget : {0, -1, -1000}) {
    std::vector<Card> got = PackToBudget(cards, budget);
    ASSERT_EQ(got.size(), cards.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(CardJSON(got[i]), CardJSON(cards[i]));
  }
}

// With JSON-text costs: the packed list never costs more than the budget, keeps input order, and
// holds input cards whole or with only their snippet emptied.
TEST(Pack, JSONCostsStayWithinBudget) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"cache", "invalidation", "日本語", "<tag>", "&amp;", "don't", "\n", "42"};
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + " ";
    return s;
  };
  for (int round = 0; round < 30; ++round) {
    std::vector<Card> cards;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      Card c;
      c.NoteID = "n" + std::to_string(i);
      c.NodeID = "note:" + c.NoteID;
      c.Title = text(1 + rng() % 4);
      c.Path = c.NoteID + ".md";
      c.Type = (rng() % 3 == 0) ? "gotcha" : "note";
      c.Tier0 = c.Type == "gotcha";
      // The length can be 0, which gives a card whose whole and bare forms are the same.
      c.Snippet = text(rng() % 40);
      c.Score = (rng() % 5 == 0) ? std::nan("") : (rng() % 1000) / 1000.0;
      c.Reason = "fts";
      cards.push_back(c);
    }
    int64_t budget = 1 + static_cast<int64_t>(rng() % 800);
    std::vector<Card> got = PackToBudget(cards, budget);
    EXPECT_LE(TotalTokens(got), budget) << "round " << round;
    // Moves only forward through the input, and past each match, so a card that is repeated,
    // unknown or out of order runs it to the end and trips the assert.
    size_t at = 0;
    for (const Card& g : got) {
      while (at < cards.size() && cards[at].NoteID != g.NoteID) ++at;
      ASSERT_LT(at, cards.size()) << "round " << round << ": " << g.NoteID << " out of order or unknown";
      Card bare = cards[at];
      bare.Snippet.clear();
      EXPECT_TRUE(CardJSON(g) == CardJSON(cards[at]) || CardJSON(g) == CardJSON(bare)) << g.NoteID;
      // A non-finite score comes back untouched.
      EXPECT_EQ(std::isnan(g.Score), std::isnan(cards[at].Score));
      ++at;
    }
  }
}

TEST(Pack, WholeCardTooLargeGoesInWithoutSnippet) {
  Card c = Full();
  c.Snippet = std::string(400, 'y') + " and more words to make it long";
  Card bare = c;
  bare.Snippet.clear();
  // The budget is exactly the cost of the bare card, so this also checks that a list equal to the
  // budget still fits.
  int64_t budget = TotalTokens(std::span(&bare, 1));
  // Guards the premise: if the whole card fitted too, the test would prove nothing.
  ASSERT_LT(budget, TotalTokens(std::span(&c, 1)));
  std::vector<Card> got = PackToBudget(std::span(&c, 1), budget);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Snippet, "");
  EXPECT_EQ(got[0].Title, c.Title);
}

}  // namespace
}  // namespace qelt::retrieve
