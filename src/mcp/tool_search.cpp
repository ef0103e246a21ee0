// qelt_search: ranked cards for a query, packed into a token budget and costed as the agent reads
// them.
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "index/usage.h"
#include "mcp/search_card.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"
#include "retrieve/pack.h"
#include "retrieve/retriever.h"

namespace qelt::mcp {

// Checks the query, retrieves ranked cards from the current snapshot, packs them into a token
// budget and writes those that fit. The limit bounds how many cards are retrieved and the budget
// how many of them are returned, so fewer than the limit may come back.
Reply Server::toolSearch(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string query = args.String("query");
  if (utf8::TrimSpace(query).empty()) return Reply::Err(invalidParams("query is required"));
  // The size is measured in bytes, so text outside ASCII reaches the maximum with fewer
  // characters.
  if (query.size() > SearchQueryMaxBytes) {
    return Reply::Err(invalidParams(
        fmt::format("query is too long: {} bytes, maximum {}. Send the few words you are actually searching for, "
                    "not a whole document.",
                    query.size(), SearchQueryMaxBytes)));
  }
  int64_t limit = args.Int("limit");
  if (limit <= 0) limit = SearchLimitDefault;
  if (limit > SearchLimitMax) limit = SearchLimitMax;
  int64_t budget = args.Int("budget");
  if (budget <= 0) budget = SearchBudgetDefault;

  Snapshot snap = snapshot();
  retrieve::Options opts;
  opts.Limit = static_cast<int>(limit);  // no budget inside the retriever: the cards are packed below
  auto cards = snap.retriever->Retrieve(cc.ctx, query, opts);
  if (!cards) return Reply::Err(retrievalErr(cards.error()));

  SearchCardCost cost;
  // The same cost function drives the packing and the reported total, so "tokens" agrees with how
  // the budget was spent.
  retrieve::CardCost costFn = cost.Func();
  std::vector<retrieve::Card> packed = retrieve::PackToBudget(*cards, budget, costFn);
  // Reached only after a successful retrieval; rejected or failed queries are not counted.
  index::IncrMetric(*store_, "queries", 1);

  json::Writer w;
  w.BeginObject();
  w.Key("cards").BeginArray();
  for (const auto& c : packed) w.Raw(SearchCardJSON(labelCard(c)));
  w.EndArray();
  w.Key("tokens").Int(retrieve::TotalTokensFunc(packed, costFn));
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
