/*
 * Labels the cards of imported notes, writes cards as JSON and prices them by the tokens of that
 * JSON, with a memo for repeated counts.
 */
#include "mcp/search_card.h"

#include <cmath>
#include <span>

#include "base/json.h"
#include "mcp/untrusted.h"

namespace qelt::mcp {

SearchCard labelCard(const retrieve::Card& c) {
  SearchCard s{c};
  if (auto label = importedSource(c.Path)) {
    s.Source = *label;
    s.Snippet = wrapUntrusted(*label, "", c.Snippet);
  }
  return s;
}

std::string SearchCardJSON(const SearchCard& c) {
  json::Writer w;
  retrieve::WriteCardJSON(w, c, /*withNodeID=*/false, c.Source);
  return w.Take();
}

namespace {

int64_t fallbackCost(const retrieve::Card& c, const SearchCard& s) {
  // A copy, so the wrapped snippet is priced while the caller's card stays as it was.
  retrieve::Card wrapped = c;
  wrapped.Snippet = s.Snippet;
  return retrieve::TotalTokens(std::span<const retrieve::Card>(&wrapped, 1)) + retrieve::EstimateTokens(s.Source);
}

}  // namespace

int64_t searchCardTokens(const retrieve::Card& c) {
  SearchCard s = labelCard(c);
  if (!std::isfinite(c.Score)) return fallbackCost(c, s);
  return retrieve::EstimateTokens(SearchCardJSON(s));
}

retrieve::CardCost SearchCardCost::Func() const {
  // The returned function shares ownership of the map, so the counts stay usable after this object
  // is gone.
  auto memo = memo_;
  return [memo](const retrieve::Card& c) -> int64_t {
    SearchCard s = labelCard(c);
    if (!std::isfinite(c.Score)) return fallbackCost(c, s);
    std::string text = SearchCardJSON(s);
    auto it = memo->find(text);
    if (it != memo->end()) return it->second;
    // Counted before text is moved into the map.
    int64_t n = retrieve::EstimateTokens(text);
    memo->emplace(std::move(text), n);
    return n;
  };
}

}  // namespace qelt::mcp
