/*
 * Writes cards as JSON and prices them by counting tokens on that text. The single-card and list
 * forms both go through WriteCardJSON, so a change to its keys or their order also changes the
 * default costs.
 */
#include "retrieve/card.h"

#include <cmath>

#include "base/json.h"
#include "tokenize/tokenize.h"

namespace qelt::retrieve {

void WriteCardJSON(json::Writer& w, const Card& c, bool withNodeID, std::string_view source) {
  w.BeginObject();
  if (withNodeID) w.Key("NodeID").String(c.NodeID);
  w.Key("NoteID").String(c.NoteID);
  w.Key("Title").String(c.Title);
  w.Key("Path").String(c.Path);
  w.Key("Type").String(c.Type);
  w.Key("Scope").String(c.Scope);
  w.Key("Snippet").String(c.Snippet);
  w.Key("Score");
  // JSON has no form for NaN or infinity.
  if (std::isfinite(c.Score)) {
    w.Double(c.Score);
  } else {
    w.Int(0);
  }
  w.Key("Tier0").Bool(c.Tier0);
  w.Key("Reason").String(c.Reason);
  if (!c.SupersededBy.empty()) w.Key("SupersededBy").String(c.SupersededBy);
  if (!source.empty()) w.Key("Source").String(source);
  w.EndObject();
}

// The match is exact and case-sensitive: "Decision" is not tier 0.
bool IsTier0Type(std::string_view type) {
  return type == "decision" || type == "gotcha" || type == "post-mortem";
}

std::string CardJSON(const Card& card) {
  json::Writer w;
  WriteCardJSON(w, card);
  return w.Take();
}

std::string CardsJSON(std::span<const Card> cards) {
  json::Writer w;
  w.BeginArray();
  for (const Card& c : cards) WriteCardJSON(w, c);
  w.EndArray();
  return w.Take();
}

int64_t EstimateTokens(std::string_view text) { return tokenize::Count(text); }

int64_t CardTokens(const Card& card) { return tokenize::Count(CardJSON(card)); }

int64_t TotalTokens(std::span<const Card> cards) { return tokenize::Count(CardsJSON(cards)); }

int64_t TotalTokensFunc(std::span<const Card> cards, const CardCost& cost) {
  if (!cost) return TotalTokens(cards);
  // Returning here also keeps the unsigned size() - 1 below from wrapping around.
  if (cards.empty()) return tokenize::Count("[]");
  // n cards need n - 1 commas: if each bracket and comma counts 1, three cards costing 10 each
  // give 1 + 1 + 2 + 30 = 34.
  int64_t total = tokenize::Count("[") + tokenize::Count("]") +
                  static_cast<int64_t>(cards.size() - 1) * tokenize::Count(",");
  for (const Card& c : cards) total += cost(c);
  return total;
}

}  // namespace qelt::retrieve
