// qelt://stats: which optional retrieval signals are on and answer, and how fresh the stored vectors
// are.
#include "base/json.h"
#include "base/path.h"
#include "mcp/server.h"
#include "retrieve/retriever.h"

namespace qelt::mcp {

namespace {

// The stored vectors: the model and width they were embedded with and how many of them still
// match their note.
struct StoredVectors {
  std::string model;
  int64_t dim = 0;
  int64_t total = 0;
  int64_t live = 0;
  int64_t staleOrOrphan = 0;
};

// Nothing reads the stored vectors' record and counts yet: a vault reads as holding none.
StoredVectors storedVectors(index::Store&) { return {}; }

}  // namespace

std::string Server::statsJSON(const Context& ctx) {
  Snapshot snap = snapshot();
  retrieve::SignalReport sig;
  if (snap.retriever) sig = snap.retriever->Signals(ctx);
  const StoredVectors vec = storedVectors(*store_);

  std::string vaultName = path::Base(vaultRoot_);
  if (auto abs = path::Abs(vaultRoot_)) vaultName = path::Base(*abs);

  json::Writer w;
  w.BeginObject();
  w.Key("rerank").BeginObject();
  w.Key("active").Bool(sig.RerankConfigured);
  w.Key("error").String(sig.RerankError);
  w.Key("model").String(sig.RerankModel);
  w.Key("reachable").Bool(sig.RerankReachable);
  w.EndObject();
  w.Key("vault").String(vaultName);
  w.Key("vectors").BeginObject();
  w.Key("active").Bool(sig.VectorsConfigured);
  w.Key("ann").Bool(sig.ANN);
  w.Key("dim").Int(vec.dim);
  w.Key("error").String(sig.VectorsError);
  w.Key("fresh_pct").Double(vec.total > 0 ? static_cast<double>(vec.live) / static_cast<double>(vec.total) * 100 : 0);
  w.Key("live").Int(vec.live);
  w.Key("model").String(vec.model);
  w.Key("reachable").Bool(sig.VectorsReachable);
  w.Key("stale_or_orphan").Int(vec.staleOrOrphan);
  w.Key("total").Int(vec.total);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace qelt::mcp
