// The two optional outside services of retrieval, as the ranking engine sees them: an embedding
// service (query vectors for the vector signal) and a cross-encoder rerank service (the rerank
// head). Both are interfaces of their own modules (embed, rerank); the HTTP clients there implement
// them, and tests may pass in-process stand-ins.
//
// Implementations must be safe to call from several threads at once: one retriever serves
// concurrent queries. A configured retriever gets its clients from the process's ServiceClients,
// which build the HTTP clients unless something else is installed; when a builder is empty or
// returns null, that signal stays off.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embed/embed.h"
#include "rerank/rerank.h"

namespace qelt::retrieve {

using Embedder = embed::Embedder;
using Reranker = rerank::Reranker;
using RerankResult = rerank::RerankResult;
using embed::Cosine;

// How a configured retriever builds its clients from an endpoint, a model and a key. operatorGiven
// is true when the endpoint came from the process environment (operator input) rather than the
// vault's configuration file; the address-checked client applies only to the latter.
struct ServiceClients {
  std::function<std::shared_ptr<Embedder>(const std::string& endpoint, const std::string& model,
                                          const std::string& key, bool operatorGiven)>
      embedder;
  std::function<std::shared_ptr<Reranker>(const std::string& endpoint, const std::string& model,
                                          const std::string& key, bool operatorGiven)>
      reranker;
};

// The HTTP clients: the operator form for an operator-given endpoint, the guarded form otherwise.
ServiceClients HTTPServiceClients();

// Installs the builders (thread-safe; retrievers built afterwards use them) and returns the ones
// they replace.
ServiceClients SetServiceClients(ServiceClients clients);
ServiceClients CurrentServiceClients();

}  // namespace qelt::retrieve
