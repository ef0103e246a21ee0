#include "retrieve/services.h"

#include <cmath>
#include <mutex>
#include <utility>

namespace qelt::retrieve {

double Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {
std::mutex& clientsMu() {
  static std::mutex mu;
  return mu;
}
ServiceClients& clients() {
  static ServiceClients c;
  return c;
}
}  // namespace

ServiceClients SetServiceClients(ServiceClients c) {
  std::lock_guard lk(clientsMu());
  return std::exchange(clients(), std::move(c));
}

ServiceClients CurrentServiceClients() {
  std::lock_guard lk(clientsMu());
  return clients();
}

}  // namespace qelt::retrieve
