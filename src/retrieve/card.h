// Cards, the unit of a retrieval result, and what they cost an agent in tokens.
//
// A Card is a plain value. Its JSON form is fixed because agents and the web app read it and
// because costs are counted on that exact text: compact, keys in declared order, SupersededBy
// left out when empty, `<` `>` `&` U+2028 U+2029 escaped, and a score that is not a finite number
// written as 0 (the card itself keeps its score). Every function here is stateless and
// thread-safe; token counts come from the shared encoder (tokenize/tokenize.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qelt::json {
class Writer;
}

namespace qelt::retrieve {

struct Card {
  std::string NodeID;        // "note:" + the note id
  std::string NoteID;
  std::string Title;
  std::string Path;          // vault-relative
  std::string Type;          // as indexed; may be empty
  std::string Scope;         // comma-separated scopes as stored; empty means "dev"
  std::string Snippet;       // full-text excerpt; empty when not a full-text hit or packed without it
  double Score = 0;
  bool Tier0 = false;        // decision, gotcha or post-mortem
  std::string Reason;        // why the card is in the list
  std::string SupersededBy;  // id of a visible superseding note, else empty
};

// Whether a note type makes its card a tier-0 card: decisions, gotchas and post-mortems.
bool IsTier0Type(std::string_view type);

// The cost of one card in tokens. Callers that send cards in another shape pass their own;
// an empty function means the JSON form above.
using CardCost = std::function<int64_t(const Card&)>;

// The JSON object of one card, and the JSON array of a list of cards.
std::string CardJSON(const Card& card);
std::string CardsJSON(std::span<const Card> cards);

// Writes the JSON object of one card to w. A form of the card for other readers may leave NodeID
// out (withNodeID false) and add a label as a last "Source" key (written only when not empty);
// everything else is written as above.
void WriteCardJSON(json::Writer& w, const Card& card, bool withNodeID = true, std::string_view source = {});

// Token count of text (tokenize::Count): the one counter for agent-facing text.
int64_t EstimateTokens(std::string_view text);

// The cost of one card: the token count of its JSON object.
int64_t CardTokens(const Card& card);

// The cost of a list: the token count of its JSON array.
int64_t TotalTokens(std::span<const Card> cards);

// The cost of a list with a per-card cost: the array's brackets and commas counted as tokens of
// their own plus the sum of cost over the cards. An empty cost means TotalTokens.
int64_t TotalTokensFunc(std::span<const Card> cards, const CardCost& cost);

}  // namespace qelt::retrieve
