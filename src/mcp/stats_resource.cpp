// qelt://stats: which optional retrieval signals are on and answer, and how fresh the stored vectors
// are.
#include "base/json.h"
#include "base/path.h"
#include "index/vectors.h"
#include "mcp/server.h"
#include "retrieve/retriever.h"

namespace qelt::mcp {

std::string Server::statsJSON(const Context& ctx) {
  Snapshot snap = snapshot();
  retrieve::SignalReport sig;
  if (snap.retriever) sig = snap.retriever->Signals(ctx);
  const auto [model, dim] = index::VectorMeta(*store_);
  // Counts that cannot be read show as none stored: the report is for orientation, not an answer.
  index::VectorCounts vec;
  if (auto c = index::VectorStats(*store_)) vec = *c;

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
  w.Key("dim").Int(dim);
  w.Key("error").String(sig.VectorsError);
  w.Key("fresh_pct").Double(vec.total > 0 ? static_cast<double>(vec.live) / static_cast<double>(vec.total) * 100 : 0);
  w.Key("live").Int(vec.live);
  w.Key("model").String(model);
  w.Key("reachable").Bool(sig.VectorsReachable);
  w.Key("stale_or_orphan").Int(vec.staleOrOrphan);
  w.Key("total").Int(vec.total);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace qelt::mcp
