// The search card: how a retrieval card reaches an agent. It is the card without its graph node id
// and, for a note imported from an outside service, with the import label as Source and the snippet
// inside the untrusted-content envelope. Its cost is the token count of exactly that JSON text, so
// that the budget an agent asks for is the budget it pays.
//
// Pure functions; a SearchCardCost is used by one request's thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "retrieve/card.h"

namespace qelt::mcp {

inline constexpr size_t SearchQueryMaxBytes = 4096;
inline constexpr int64_t SearchLimitDefault = 20;
inline constexpr int64_t SearchLimitMax = 100;
inline constexpr int64_t SearchBudgetDefault = 8000;

// The card's own fields (its NodeID is never written) and the import label.
struct SearchCard : retrieve::Card {
  std::string Source;  // "import:<dir>" for an imported note; written only when set
};

// The search card of a card.
SearchCard labelCard(const retrieve::Card& c);

// Compact JSON: NoteID, Title, Path, Type, Scope, Snippet, Score, Tier0, Reason, then SupersededBy
// and Source when set. A score that is not a finite number is written as 0.
std::string SearchCardJSON(const SearchCard& c);

// The cost of a card as the agent receives it: the token count of its search card's JSON. For a
// score that is not a finite number, the cost of the plain card (snippet wrapped) as a one-card list
// plus the count of the Source label.
int64_t searchCardTokens(const retrieve::Card& c);

// searchCardTokens with the counts remembered by JSON text, for the many trial lists of one packing.
class SearchCardCost {
 public:
  SearchCardCost() : memo_(std::make_shared<std::unordered_map<std::string, int64_t>>()) {}
  retrieve::CardCost Func() const;

 private:
  std::shared_ptr<std::unordered_map<std::string, int64_t>> memo_;
};

}  // namespace qelt::mcp
