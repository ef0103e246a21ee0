/*
 * Keeps one process-wide pair of client builders behind a mutex: it starts as the HTTP pair, and
 * callers swap it or copy it under the same lock.
 */
#include "retrieve/services.h"

#include <mutex>
#include <utility>

namespace qelt::retrieve {

ServiceClients HTTPServiceClients() {
  ServiceClients c;
  c.embedder = [](const std::string& endpoint, const std::string& model, const std::string& key,
                  bool operatorGiven) -> std::shared_ptr<Embedder> {
    if (operatorGiven) return embed::NewOperatorHTTP(endpoint, model, key);
    return embed::NewHTTP(endpoint, model, key);
  };
  c.reranker = [](const std::string& endpoint, const std::string& model, const std::string& key,
                  bool operatorGiven) -> std::shared_ptr<Reranker> {
    if (operatorGiven) return rerank::NewOperatorHTTP(endpoint, model, key);
    return rerank::NewHTTP(endpoint, model, key);
  };
  return c;
}

namespace {
std::mutex& clientsMu() {
  static std::mutex mu;
  return mu;
}
// The reference is unguarded, so hold clientsMu() for as long as it is used.
ServiceClients& clients() {
  static ServiceClients c = HTTPServiceClients();
  return c;
}
}  // namespace

ServiceClients SetServiceClients(ServiceClients c) {
  std::lock_guard lk(clientsMu());
  return std::exchange(clients(), std::move(c));
}

ServiceClients CurrentServiceClients() {
  std::lock_guard lk(clientsMu());
  // The copy is made before the lock is released, so a caller runs its builders without the lock
  // and a later swap leaves them unchanged.
  return clients();
}

}  // namespace qelt::retrieve
