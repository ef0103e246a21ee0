// Cutting a ranked list of cards down to a token budget.
//
// The cost of a list is always recounted over the whole list being considered (brackets and
// commas included), so the result never costs more than the budget; the price is a number of
// counts that grows with the square of the list length, so callers pass lists already cut to
// the retrieval limit. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "retrieve/card.h"

namespace qelt::retrieve {

// The cards of a ranked list that fit into budget tokens, each whole or with its Snippet emptied,
// in input order. Tier-0 cards first claim a reserve of the budget (a fifth, or more to let the
// first tier-0 card that fits the budget alone in), so a decision or gotcha is not crowded out by
// better-ranked ordinary cards; then every card not yet taken is tried in rank order, a card that
// does not fit never stopping the pass. A budget below 1 returns the list unchanged. cost may be
// empty: costs are then those of the cards' JSON text (TotalTokens).
std::vector<Card> PackToBudget(std::span<const Card> cards, int64_t budget, const CardCost& cost = {});

}  // namespace qelt::retrieve
