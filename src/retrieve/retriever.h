// The Retriever: the ranking engine over one index store and one knowledge-graph snapshot.
//
// It fuses the full-text match of the index, the BM25 score of the graph's notes and, when the
// vector signal is on, the cosine similarity of the query's embedding to the stored note vectors;
// then it adds strongly linked neighbours, applies boosts, optionally lets a cross-encoder rerank the
// head, and packs the cards into a token budget (Retrieve).
//
// Construction: NewContext gives a bare engine (full text and graph only); NewFromEnvContext
// configures weights, freshness, vectors and rerank from the environment and `.qelt/config.toml`.
// A configured service that cannot be used at construction is switched off quietly; once on, its
// failure during a query fails that query (never a silent fallback).
//
// Lifetime and threads: the store must outlive the retriever; the graph is shared and must not
// change while the retriever exists. The setters are for construction only, before the retriever is
// shared. After that any number of threads may call Retrieve and the queries at once: they share only
// the query-vector cache (behind its own mutex, held across the embedding request), the note dates
// (loaded once, on the first freshness computation) and the strong-neighbour lists of the seeds met
// so far (behind their own mutexes; made from the graph alone, or, for an engine without a graph,
// from the index's rows as far as queries have walked them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "graph/ranker.h"
#include "index/search.h"
#include "index/store.h"
#include "index/vectors.h"
#include "retrieve/card.h"
#include "retrieve/services.h"
#include "retrieve/vector_index.h"
#include "vault/note.h"

namespace qelt::cfg {
struct Config;
}

namespace qelt::retrieve {

// "embedding endpoint unavailable", "rerank endpoint unavailable", "invalid retrieval weights":
// every retrieval failure of those kinds wraps one of them.
extern const Error ErrEmbeddingUnavailable;
extern const Error ErrRerankUnavailable;
extern const Error ErrInvalidWeights;

// Where a vault's vectors are stored laid out for the scan (VectorIndex::Save): a file of its
// `.qelt` folder, derived from the index and checked against it by every process that reads it.
std::string VectorIndexPath(std::string_view qeltDir);

// The stored vectors of a store being read on a thread of their own (ReadVectorsAhead).
struct VectorsAhead;
// When the settings switch the vector signal on, starts reading the store's vectors as the next
// NewFromEnvContext over it would, on a thread of its own, and returns the handle to pass to it:
// a process that meanwhile loads its graph waits less. Nothing when the signal is not configured.
// The store must outlive the read; the handle is for one retriever.
std::shared_ptr<VectorsAhead> ReadVectorsAhead(const Context& ctx, index::Store* store);

inline constexpr int defaultLimit = 20;
inline constexpr int expansionSeeds = 5;
inline constexpr int neighborsPerSeed = 3;
inline constexpr int64_t maxNeighborKnowledgeDegree = 24;
inline constexpr int minVectorCandidates = 50;
inline constexpr int rerankHeadSize = 30;
inline constexpr size_t queryVectorCacheMax = 4096;
// Strong-neighbour lists kept per retriever at most; the cache is emptied whole when full.
inline constexpr size_t neighborListCacheMax = 4096;

// The arguments of one retrieval.
struct Options {
  int Limit = 0;   // cards wanted, and candidates per signal; below 1 means 20
  int Budget = 0;  // token budget of the final packing; below 1 means no packing
  // Fusion weights for this call; all three 0 means the configured weights, or the built-in set.
  double WeightFTS = 0;
  double WeightGraph = 0;
  double WeightVec = 0;
  bool NoRerank = false;
  // Absent: no scope filter. Present: a note is visible when one of its scopes is in the set (a
  // note without scopes counts as "dev").
  std::optional<vault::ScopeSet> AllowedScopes;
  // Empty: no path filter. Otherwise a note is visible only when it accepts the note's path.
  index::PathFilter AllowPath;
};

// Which optional signals are configured and reachable.
struct SignalReport {
  bool VectorsConfigured = false;
  bool VectorsReachable = false;
  std::string VectorsError;
  std::string VectorModel;
  bool ANN = false;
  bool RerankConfigured = false;
  bool RerankReachable = false;
  std::string RerankError;
  std::string RerankModel;
};

struct FusionWeights {
  double FTS = 0;
  double Graph = 0;
  double Vec = 0;
  bool operator==(const FusionWeights&) const = default;
};

// What one query's retrieval computes before the fusion weights come in: each signal's scored
// candidates (full-text hits, graph ranking, vector similarities) and the current cards read so far.
// A caller that retrieves the same query under many weight sets (the weight tuner) passes one to
// Retrieve, which then computes each signal once and reads each note's card once; the results are
// those of separate Retrieve calls while the index does not change meanwhile. One belongs to one
// query and one set of options apart from the weights, and to one thread at a time.
class QuerySignals {
 public:
  QuerySignals();
  ~QuerySignals();
  QuerySignals(const QuerySignals&) = delete;
  QuerySignals& operator=(const QuerySignals&) = delete;

 private:
  friend class Retriever;
  struct State;
  std::unique_ptr<State> s_;
};

class Retriever {
 public:
  using GraphPtr = std::shared_ptr<const graph::Graph>;

  // A bare engine over store and g: no vectors, no rerank, blend 1.0, configured weights 0,
  // half-life 0. Fails only with the context's error when it ends while the ranker is built.
  // ranker: g's ranker when the caller built it already (NewRankerContext of g), else one is built.
  static Result<std::shared_ptr<Retriever>> NewContext(const Context& ctx, index::Store* store, GraphPtr g,
                                                       std::shared_ptr<const graph::Ranker> ranker = nullptr);
  // The engine configured from the environment and the vault configuration file. Fails only when
  // ctx ends (its cause).
  // ahead: the stored vectors as ReadVectorsAhead began to read them for this store, if it did.
  static Result<std::shared_ptr<Retriever>> NewFromEnvContext(const Context& ctx, index::Store* store, GraphPtr g,
                                                              std::shared_ptr<const graph::Ranker> ranker = nullptr,
                                                              std::shared_ptr<VectorsAhead> ahead = nullptr);
  static std::shared_ptr<Retriever> NewFromEnv(index::Store* store, GraphPtr g,
                                               std::shared_ptr<const graph::Ranker> ranker = nullptr,
                                               std::shared_ptr<VectorsAhead> ahead = nullptr);
  // The engine of a process that answers a query and ends, with no graph in memory (bare as
  // NewContext, or configured as NewFromEnvContext):
  // the graph signal from ranker (such as a stored one, Ranker::OpenStored), and the strong
  // neighbours of the expansion seeds read from the store's rows of `nodes` and `edges` when a
  // query needs them. Its cards are those of the engine over the loaded graph that ranker was
  // built from, while the index holds that graph.
  static Result<std::shared_ptr<Retriever>> NewOverStoreContext(const Context& ctx, index::Store* store,
                                                                std::shared_ptr<const graph::Ranker> ranker);
  static Result<std::shared_ptr<Retriever>> NewFromEnvOverStoreContext(const Context& ctx, index::Store* store,
                                                                       std::shared_ptr<const graph::Ranker> ranker,
                                                                       std::shared_ptr<VectorsAhead> ahead = nullptr);

  Retriever(const Retriever&) = delete;
  Retriever& operator=(const Retriever&) = delete;

  // ---- construction-time setters ----
  void SetWeights(double fts, double graphW, double vec) { def_ = {fts, graphW, vec}; }
  // The configured weights (not the built-in set).
  FusionWeights Weights() const { return def_; }
  // Switches the vector signal on when the client's model equals the stored model and the widths
  // agree (an unknown client width is accepted). False leaves vectors off.
  bool EnableVectors(std::shared_ptr<Embedder> emb, std::string storedModel, int storedDim,
                     index::VectorsByNode vecs);
  Result<bool> EnableVectorsContext(const Context& ctx, std::shared_ptr<Embedder> emb, std::string storedModel,
                                    int storedDim, index::VectorsByNode vecs);
  // Installs the rerank client (false for none). No probe is made.
  bool EnableRerank(std::shared_ptr<Reranker> rr);

  // ---- the engine's state ----
  // The BM25 ranker of the graph signal.
  const std::shared_ptr<const graph::Ranker>& GraphRanker() const { return ranker_; }
  bool VectorsActive() const { return emb_ != nullptr && vindex_ && !vindex_->NodeIDs().empty(); }
  const std::string& VectorModel() const { return vecModel_; }
  bool RerankActive() const { return rr_ != nullptr; }
  const std::string& RerankModel() const { return rerankName_; }
  bool HNSWActive() const { return false; }
  int64_t HNSWThreshold() const { return hnswGate_; }
  double RerankBlend() const { return rerankBlend_; }
  int64_t FreshnessHalfLifeDays() const { return freshHalfLife_; }
  const std::string& QueryPrefix() const { return queryPrefix_; }

  // No error when there is no embedding client or it reports a width above 0.
  Status EmbedderProbe() const;
  // One rerank call with a 5 s limit; no error when there is no rerank client.
  Status RerankProbe(const Context& ctx) const;
  SignalReport Signals(const Context& ctx) const;

  // The ranked cards for query (retrieve.cpp).
  Result<std::vector<Card>> Retrieve(const Context& ctx, std::string_view query, const Options& opts) const;
  // The same, keeping what does not depend on the weights in signals (see QuerySignals) and
  // reusing what an earlier call on it kept. A failed signal is not kept.
  Result<std::vector<Card>> Retrieve(const Context& ctx, std::string_view query, const Options& opts,
                                     QuerySignals& signals) const;

 private:
  Retriever() = default;
  struct Call;

  Status enableVectorsFromConfig(const Context& ctx, const cfg::Config& c, const std::shared_ptr<VectorsAhead>& ahead);
  void enableRerankFromConfig(const cfg::Config& c);
  void loadWeightsAndHalfLife(const cfg::Config& c);

  // The switch-on step over vectors laid out already.
  Result<bool> enableVectorIndex(const Context& ctx, std::shared_ptr<Embedder> emb, std::string storedModel,
                                 int storedDim, std::shared_ptr<const VectorIndex> vi);
  Result<std::vector<float>> queryVector(const Context& ctx, std::string_view query) const;
  // A node's strong neighbours (expansion), heaviest first, then by id; made once per node. From
  // a graph the list is made whole; from the store, the other ends are listed at once and each is
  // checked (a note, knowledge degree at most 24) only when a query walks the list that far.
  class NeighborList;
  Result<std::shared_ptr<NeighborList>> strongNeighborsOf(const Context& ctx, const std::string& id) const;
  // Configuration from the environment and the vault configuration file (NewFromEnvContext).
  static Status configureFromEnv(const Context& ctx, Retriever& r, const std::shared_ptr<VectorsAhead>& ahead);
  double freshness(const Card& c) const;
  double boost(const Card& c) const;

  index::Store* store_ = nullptr;
  GraphPtr graph_;
  std::shared_ptr<const graph::Ranker> ranker_;
  std::shared_ptr<Embedder> emb_;
  std::string vecModel_;
  int vecDim_ = 0;
  std::shared_ptr<const VectorIndex> vindex_;  // the stored vectors of current notes
  int64_t hnswGate_ = 0;
  std::string queryPrefix_;
  std::shared_ptr<Reranker> rr_;
  std::string rerankName_;
  double rerankBlend_ = 1.0;
  FusionWeights def_;
  mutable std::mutex qvecMu_;
  mutable std::unordered_map<std::string, std::vector<float>> qvec_;
  int64_t freshHalfLife_ = 0;
  mutable std::map<std::string, index::NoteDate> freshDates_;
  mutable std::once_flag freshOnce_;
  mutable std::mutex neighborsMu_;
  mutable std::unordered_map<std::string, std::shared_ptr<NeighborList>> neighbors_;
  bool neighborsFromStore_ = false;  // no graph: neighbours come from the store's rows
};

}  // namespace qelt::retrieve
