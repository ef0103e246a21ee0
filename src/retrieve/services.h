// The two optional outside services of retrieval, as the ranking engine sees them: an embedding
// service (query vectors for the vector signal) and a cross-encoder rerank service (the rerank
// head). Both are interfaces; the HTTP clients implement them, and tests pass in-process stand-ins.
//
// Implementations must be safe to call from several threads at once: one retriever serves
// concurrent queries. A configured retriever gets its clients from the process's ServiceClients;
// when none is installed for a service, that signal stays off.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::retrieve {

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector width the service produces; 0 when unknown.
  virtual int Dim() = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) = 0;
  virtual std::string Model() const = 0;
  // The width, asked under ctx; clients that can probe the service override it. A failure counts as
  // width 0 to the caller unless ctx has ended.
  virtual Result<int> DimContext(const Context& ctx) { return Dim(); }
};

// One rerank score: the document's position in the request and its relevance.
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

// The cosine similarity of two vectors, accumulated in doubles from the first element: 0 when the
// lengths differ or are 0, or when either vector is all zeros.
double Cosine(std::span<const float> a, std::span<const float> b);

// How a configured retriever builds its clients from an endpoint, a model and a key. operatorGiven
// is true when the endpoint came from the process environment (operator input) rather than the
// vault's configuration file; the guarded client applies only to the latter. A builder may return
// null, which leaves the signal off.
struct ServiceClients {
  std::function<std::shared_ptr<Embedder>(const std::string& endpoint, const std::string& model,
                                          const std::string& key, bool operatorGiven)>
      embedder;
  std::function<std::shared_ptr<Reranker>(const std::string& endpoint, const std::string& model,
                                          const std::string& key, bool operatorGiven)>
      reranker;
};

// Installs the builders (thread-safe; retrievers built afterwards use them) and returns the ones
// they replace.
ServiceClients SetServiceClients(ServiceClients clients);
ServiceClients CurrentServiceClients();

}  // namespace qelt::retrieve
