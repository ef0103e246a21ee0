#include "retrieve/pack.h"

#include <algorithm>
#include <optional>

namespace qelt::retrieve {
namespace {

Card WithoutSnippet(const Card& c) {
  Card out = c;
  out.Snippet.clear();
  return out;
}

class Packer {
 public:
  Packer(std::span<const Card> cards, const CardCost& cost) : cards_(cards), cost_(cost), taken_(cards.size()) {}

  int64_t Alone(const Card& c) const { return TotalTokensFunc(std::span<const Card>(&c, 1), cost_); }

  // The cost of every card taken so far plus candidate at its own position.
  int64_t Trial(size_t at, const Card& candidate) const {
    std::vector<Card> list;
    list.reserve(cards_.size());
    for (size_t i = 0; i < cards_.size(); ++i) {
      if (i == at) {
        list.push_back(candidate);
      } else if (taken_[i]) {
        list.push_back(*taken_[i]);
      }
    }
    return TotalTokensFunc(list, cost_);
  }

  void Take(size_t at, Card c) { taken_[at] = std::move(c); }
  bool Taken(size_t at) const { return taken_[at].has_value(); }

  std::vector<Card> Result() && {
    std::vector<Card> out;
    for (auto& c : taken_) {
      if (c) out.push_back(std::move(*c));
    }
    return out;
  }

 private:
  std::span<const Card> cards_;
  const CardCost& cost_;
  std::vector<std::optional<Card>> taken_;
};

// The share of the budget that tier-0 cards claim first: a fifth, or the cost of the first tier-0
// card that fits the budget alone (whole, else without its snippet) when that is larger.
int64_t Reserve(const Packer& p, std::span<const Card> cards, int64_t budget) {
  const int64_t fifth = budget / 5;
  for (const Card& c : cards) {
    if (!c.Tier0) continue;
    if (int64_t whole = p.Alone(c); whole <= budget) return std::max(fifth, whole);
    if (int64_t bare = p.Alone(WithoutSnippet(c)); bare <= budget) return std::max(fifth, bare);
  }
  return fifth;
}

}  // namespace

std::vector<Card> PackToBudget(std::span<const Card> cards, int64_t budget, const CardCost& cost) {
  if (budget < 1) return {cards.begin(), cards.end()};
  Packer p(cards, cost);
  const int64_t reserve = Reserve(p, cards, budget);

  // Tier-0 cards into the reserve. One that fits the budget alone but not the reserve waits for
  // the second pass rather than losing its snippet here.
  for (size_t i = 0; i < cards.size(); ++i) {
    const Card& c = cards[i];
    if (!c.Tier0) continue;
    if (p.Trial(i, c) <= reserve) {
      p.Take(i, c);
    } else if (p.Alone(c) > budget) {
      Card bare = WithoutSnippet(c);
      if (p.Trial(i, bare) <= reserve) p.Take(i, std::move(bare));
    }
  }

  // Everything else in rank order, whole if it fits, else without its snippet.
  for (size_t i = 0; i < cards.size(); ++i) {
    if (p.Taken(i)) continue;
    const Card& c = cards[i];
    if (p.Trial(i, c) <= budget) {
      p.Take(i, c);
      continue;
    }
    Card bare = WithoutSnippet(c);
    if (p.Trial(i, bare) <= budget) p.Take(i, std::move(bare));
  }
  return std::move(p).Result();
}

}  // namespace qelt::retrieve
