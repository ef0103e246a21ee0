// The cross-encoder rerank service: the interface retrieval uses, and its client of a rerank
// endpoint (POST to the endpoint with the query and the documents; scores by document position).
//
// The HTTP client holds no mutable state; any number of threads may use it at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "safehttp/client.h"

namespace qelt::rerank {

// One score: the document's position in the request and its relevance.
struct RerankResult {
  int Index = 0;
  double Score = 0;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string Model() const = 0;
  virtual Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                                   const std::vector<std::string>& docs) = 0;
};

// At most this much of a rerank response body is read.
inline constexpr size_t kMaxRerankBody = size_t{16} << 20;

class HTTP : public Reranker {
 public:
  // endpoint is the full URL; it loses every trailing "/".
  HTTP(std::string endpoint, std::string model, std::string key, safehttp::Client client);
  std::string Model() const override { return ModelID; }
  // One result per document, by index ascending. No documents: no request, no results.
  Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                           const std::vector<std::string>& docs) override;

  const std::string Endpoint;
  const std::string ModelID;
  const std::string Key;
  const safehttp::Client Client;
};

// For an endpoint from the vault's configuration file: the address-checked model client, 60 s.
std::shared_ptr<HTTP> NewHTTP(std::string endpoint, std::string model, std::string key);
// For an endpoint from the environment: no address check, 60 s.
std::shared_ptr<HTTP> NewOperatorHTTP(std::string endpoint, std::string model, std::string key);

}  // namespace qelt::rerank
