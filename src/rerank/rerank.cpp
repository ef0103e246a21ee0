/*
 * Scores documents against a query with one POST and accepts the reply only when it matches the
 * request one to one. Documents go out in caller order, so the index in each reply entry is the
 * only link back to a document. A reply that is not valid JSON comes back as an error result, not
 * as an exception. The two factory functions differ only in the safehttp client they pass in.
 */
#include "rerank/rerank.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qelt::rerank {

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

HTTP::HTTP(std::string endpoint, std::string model, std::string key, safehttp::Client client)
    : Endpoint(trimSlashes(std::move(endpoint))), ModelID(std::move(model)), Key(std::move(key)), Client(client) {}

Result<std::vector<RerankResult>> HTTP::Rerank(const Context& ctx, const std::string& query,
                                               const std::vector<std::string>& docs) {
  if (docs.empty()) return std::vector<RerankResult>{};
  json::Writer w;
  w.BeginObject().Key("documents").BeginArray();
  for (const auto& d : docs) w.String(d);
  // top_n asks for as many results as there are documents, because a shorter list is rejected
  // below.
  w.EndArray().Key("model").String(ModelID).Key("query").String(query).Key("top_n").Int(static_cast<int64_t>(docs.size()));
  w.EndObject();
  safehttp::Request req;
  req.Method = "POST";
  req.URL = Endpoint;
  req.Header = {{"Content-Type", "application/json"}};
  if (!Key.empty()) req.Header.emplace_back("Authorization", "Bearer " + Key);
  req.Body = w.Take();
  QELT_ASSIGN_OR_RETURN(auto resp, Client.Do(ctx, req, kMaxRerankBody));
  if (resp.Status != 200) return Fail(Errorf("rerank endpoint {}: status {}", Endpoint, resp.Status));

  std::vector<RerankResult> out;
  std::vector<bool> seen(docs.size(), false);
  try {
    const auto doc = nlohmann::json::parse(resp.Body);
    if (!doc.is_object()) return Fail("json: cannot unmarshal the response into a rerank object");
    auto results = doc.find("results");
    // A missing or null list counts as empty and then fails the count check, since docs is not
    // empty here.
    if (results != doc.end() && !results->is_null()) {
      if (!results->is_array()) return Fail("json: cannot unmarshal results into a list");
      for (const auto& r : *results) {
        // A missing or non-numeric field keeps its 0, so two entries without an index fail as
        // duplicates of document 0.
        int64_t index = 0;
        double score = 0;
        if (r.is_object()) {
          if (auto it = r.find("index"); it != r.end() && it->is_number()) index = it->get<int64_t>();
          if (auto it = r.find("relevance_score"); it != r.end() && it->is_number()) score = it->get<double>();
        }
        // Must come before seen is indexed: with 3 documents, 0 to 2 pass while -1 and 3 fail the
        // whole call.
        if (index < 0 || index >= static_cast<int64_t>(docs.size())) {
          return Fail(Errorf("rerank: result index {} out of range for {} docs", index, docs.size()));
        }
        if (seen[static_cast<size_t>(index)]) return Fail(Errorf("rerank: duplicate result index {}", index));
        seen[static_cast<size_t>(index)] = true;
        out.push_back({static_cast<int>(index), score});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // A body cut at kMaxRerankBody usually breaks the parse, so the cut is reported instead of the
    // parser's message.
    if (resp.Truncated) return Fail("unexpected EOF");
    return Fail(Error::New(e.what()));
  }
  // Indexes are in range and distinct by now, so equal counts mean every document has exactly one
  // score.
  if (out.size() != docs.size()) return Fail(Errorf("rerank: got {} scores for {} docs", out.size(), docs.size()));
  // After sorting, the result at position i belongs to docs[i].
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

std::shared_ptr<HTTP> NewHTTP(std::string endpoint, std::string model, std::string key) {
  return std::make_shared<HTTP>(std::move(endpoint), std::move(model), std::move(key),
                                safehttp::LLMClient(kClientTimeout));
}

std::shared_ptr<HTTP> NewOperatorHTTP(std::string endpoint, std::string model, std::string key) {
  return std::make_shared<HTTP>(std::move(endpoint), std::move(model), std::move(key),
                                safehttp::OperatorLLMClient(kClientTimeout));
}

}  // namespace qelt::rerank
