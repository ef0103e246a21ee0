/*
 * Builds retrievers and decides which optional signals each one runs with. The factories make a
 * bare engine, over a graph in memory or over the store's rows, and the FromEnv variants then pass
 * it through configureFromEnv, which sets up vectors, then rerank, then weights and freshness. For
 * these settings a usable environment value wins over the vault's configuration file. Stored
 * vectors may already be loading on another thread through ReadVectorsAhead;
 * enableVectorsFromConfig collects them, and enableVectorIndex makes the last checks before
 * installing client, model, width and index together. The probes and Signals later report whether
 * what was switched on answers.
 */
#include "retrieve/retriever.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/path.h"
#include "qeltcfg/config.h"
#include "qeltcfg/endpoint_url.h"
#include "retrieve/errors_internal.h"
#include "safehttp/client.h"

namespace qelt::retrieve {

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this file.
const Error ErrEmbeddingUnavailable = Error::New("embedding endpoint unavailable");
const Error ErrRerankUnavailable = Error::New("rerank endpoint unavailable");
const Error ErrInvalidWeights = Error::New("invalid retrieval weights");

namespace {

constexpr auto rerankProbeTimeout = std::chrono::seconds(5);

// A variable counts only when it is set to a non-empty value.
std::string env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Unset and set-to-empty therefore look the same to callers.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A whole decimal number with an optional sign, nothing else around it.
std::optional<int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  // The sign is consumed before the length check below, so a lone "+" or "-" is refused just like
  // empty text.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With v = 922337203685477580
    // a final digit 7 still fits, while 8 lowers the bound to 922337203685477579 and is refused.
    // The magnitude is built as a positive number, so the most negative int64 is refused too.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// A floating-point number as the text spells it: decimal or hexadecimal notation, "inf",
// "infinity" and "nan" in any case, with an optional sign; no surrounding blanks. A finite
// spelling too large for a double does not read.
std::optional<double> parseFloat(const std::string& s) {
  // strtod skips leading blanks by itself, so they have to be refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
  // be taken for this one's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // ERANGE can also report underflow, where the tiny or zero result is kept. A spelled-out "inf"
  // gives infinity without ERANGE and passes.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

Error contextError(const Context& ctx) { return ctx.Cause(); }

}  // namespace

// Both the load in readStoredVectors and the save in enableVectorsFromConfig take the path from
// here, so they agree on the file.
std::string VectorIndexPath(std::string_view qeltDir) { return path::Join({std::string(qeltDir), "vectors.idx"}); }

// Joins the sentinel and the underlying failure under one message, so neither the kind of failure
// nor its actual cause is lost.
Error wrapBoth(std::string message, const Error& sentinel, const Error& cause) {
  return Error::WithCause(std::move(message), Error::Join({sentinel, cause}));
}

Result<std::shared_ptr<Retriever>> Retriever::NewContext(const Context& ctx, index::Store* store, GraphPtr g,
                                                         std::shared_ptr<const graph::Ranker> ranker) {
  // Without a graph an empty one stands in, and a ranker passed alongside is dropped because it
  // would rank notes that the empty graph does not hold.
  if (!g) {
    g = graph::Graph::New();
    ranker = nullptr;
  }
  if (!ranker) {
    QELT_ASSIGN_OR_RETURN(ranker, g->NewRankerContext(ctx));
  }
  // The constructor is private, so std::make_shared cannot reach it. The graph is moved in only
  // after the ranker has been built from it.
  std::shared_ptr<Retriever> r(new Retriever());
  r->store_ = store;
  r->graph_ = std::move(g);
  r->ranker_ = std::move(ranker);
  return r;
}

Result<std::shared_ptr<Retriever>> Retriever::NewFromEnvContext(const Context& ctx, index::Store* store, GraphPtr g,
                                                                 std::shared_ptr<const graph::Ranker> ranker,
                                                                 std::shared_ptr<VectorsAhead> ahead) {
  QELT_ASSIGN_OR_RETURN(auto r, NewContext(ctx, store, std::move(g), std::move(ranker)));
  QELT_TRY(configureFromEnv(ctx, *r, ahead));
  return r;
}

Result<std::shared_ptr<Retriever>> Retriever::NewOverStoreContext(const Context& ctx, index::Store* store,
                                                                  std::shared_ptr<const graph::Ranker> ranker) {
  QELT_TRY(CheckContext(ctx));
  // There is no graph here to build a ranker from, so the caller has to supply one. graph_ stays
  // null, and neighborsFromStore_ records where neighbours come from instead.
  if (!ranker) return Fail(Error::New("retrieve: no ranker"));
  std::shared_ptr<Retriever> r(new Retriever());
  r->store_ = store;
  r->ranker_ = std::move(ranker);
  r->neighborsFromStore_ = true;
  return r;
}

Result<std::shared_ptr<Retriever>> Retriever::NewFromEnvOverStoreContext(const Context& ctx, index::Store* store,
                                                                         std::shared_ptr<const graph::Ranker> ranker,
                                                                         std::shared_ptr<VectorsAhead> ahead) {
  QELT_ASSIGN_OR_RETURN(auto r, NewOverStoreContext(ctx, store, std::move(ranker)));
  QELT_TRY(configureFromEnv(ctx, *r, ahead));
  return r;
}

Status Retriever::configureFromEnv(const Context& ctx, Retriever& r, const std::shared_ptr<VectorsAhead>& ahead) {
  index::Store* store = r.store_;
  cfg::Config c;
  if (store) {
    // A configuration that cannot be loaded is not an error: c keeps its defaults and the
    // environment still applies. Only an ended context is passed on, since it may be what stopped
    // the load.
    auto loaded = cfg::LoadConfigContext(ctx, store->QeltDir());
    if (loaded) {
      c = std::move(*loaded);
    } else if (ctx.Done()) {
      return Fail(contextError(ctx));
    }
  }
  QELT_TRY(r.enableVectorsFromConfig(ctx, c, ahead));
  // The two steps below return no status, so the context is checked around them.
  if (ctx.Done()) return Fail(contextError(ctx));
  r.enableRerankFromConfig(c);
  r.loadWeightsAndHalfLife(c);
  if (ctx.Done()) return Fail(contextError(ctx));
  return Ok();
}

std::shared_ptr<Retriever> Retriever::NewFromEnv(index::Store* store, GraphPtr g,
                                                 std::shared_ptr<const graph::Ranker> ranker,
                                                 std::shared_ptr<VectorsAhead> ahead) {
  // The error is dropped here; a caller sees only a null pointer.
  auto r = NewFromEnvContext(Context::Background(), store, std::move(g), std::move(ranker), std::move(ahead));
  return r ? *r : nullptr;
}

namespace {

// The embedding endpoint and model the settings name (environment first), and whether the endpoint
// came from the environment.
struct EmbedTarget {
  std::string endpoint, model;
  bool fromEnv = false;
  bool set() const { return !endpoint.empty() && !model.empty(); }
};
EmbedTarget embedTarget(const cfg::Config& c) {
  EmbedTarget t;
  // Endpoint and model are resolved separately, so an endpoint from the environment can be paired
  // with a model from the file. fromEnv follows the endpoint alone, because it later decides how
  // the key and the address are treated.
  const std::string envEndpoint = env("QELT_EMBED_ENDPOINT");
  t.fromEnv = !envEndpoint.empty();
  t.endpoint = t.fromEnv ? envEndpoint : c.Embedding.Endpoint;
  t.model = env("QELT_EMBED_MODEL");
  if (t.model.empty()) t.model = c.Embedding.Model;
  return t;
}

// An embedding client whose key was withheld: its failures say why, so that an endpoint that needs
// the key is not left at a bare refusal.
class KeyWithheld : public Embedder {
 public:
  KeyWithheld(std::shared_ptr<Embedder> inner, std::string note) : inner_(std::move(inner)), note_(std::move(note)) {}
  int Dim() override { return inner_->Dim(); }
  Result<int> DimContext(const Context& ctx) override { return inner_->DimContext(ctx); }
  // Only embedding failures carry the note; the width and model calls pass straight through, so
  // the checks in enableVectorIndex see the inner client's answers.
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) override {
    auto got = inner_->Embed(ctx, texts);
    if (!got) return Fail(Error::WithCause(got.error().Message() + note_, got.error()));
    return got;
  }
  std::string Model() const override { return inner_->Model(); }

 private:
  std::shared_ptr<Embedder> inner_;
  std::string note_;
};

}  // namespace

// The stored vectors: laid out as a process stored them when that still matches the live rows,
// else the live rows loaded (laid out later, once their model is known to be the client's).
struct StoredVectors {
  // Exactly one source is filled by readStoredVectors: this index, or the loaded rows below when
  // no stored layout was usable.
  std::shared_ptr<const VectorIndex> index;
  std::optional<index::LoadedVectors> loaded;
  std::string model;
  int dim = 0;
  // The index is asked first because the rows are moved out once an index has been built from
  // them.
  bool empty() const { return index ? index->NodeIDs().empty() : !loaded || loaded->byNode.empty(); }
};

namespace {

Result<StoredVectors> readStoredVectors(const Context& ctx, index::Store& s) {
  StoredVectors out;
  // A null index without an error means the stored layout cannot be used, and the live rows are
  // read instead, replacing model and width.
  QELT_ASSIGN_OR_RETURN(out.index, VectorIndex::LoadStored(ctx, s, VectorIndexPath(s.QeltDir()), out.model, out.dim));
  if (out.index) return out;
  QELT_ASSIGN_OR_RETURN(out.loaded, index::LoadVectorsContext(ctx, s));
  out.model = out.loaded->model;
  out.dim = out.loaded->dim;
  return out;
}

}  // namespace

struct VectorsAhead {
  // A future from std::async waits for its thread when destroyed, so dropping an unused handle
  // blocks until the read ends.
  std::future<Result<StoredVectors>> read;
};

std::shared_ptr<VectorsAhead> ReadVectorsAhead(const Context& ctx, index::Store* store) {
  if (!store) return nullptr;
  // Applies the same test as enableVectorsFromConfig, with defaults if the file cannot be loaded,
  // so no thread is spent on vectors that would then be ignored.
  auto c = cfg::LoadConfigContext(ctx, store->QeltDir());
  if (!embedTarget(c ? *c : cfg::Config{}).set()) return nullptr;
  auto ahead = std::make_shared<VectorsAhead>();
  // The context is captured by value because the caller's reference may be gone while the thread
  // still runs; the store is captured as a bare pointer.
  ahead->read = std::async(std::launch::async, [ctx, store] { return readStoredVectors(ctx, *store); });
  return ahead;
}

Status Retriever::enableVectorsFromConfig(const Context& ctx, const cfg::Config& c,
                                          const std::shared_ptr<VectorsAhead>& ahead) {
  if (ctx.Done()) return Fail(contextError(ctx));
  const EmbedTarget target = embedTarget(c);
  const std::string& endpoint = target.endpoint;
  const std::string& model = target.model;
  if (!target.set() || !store_) return Ok();

  // get() empties the future, so valid() is false for a handle already used, and the vectors are
  // then read here instead.
  auto read = ahead && ahead->read.valid() ? ahead->read.get() : readStoredVectors(ctx, *store_);
  // A failed read or an empty store leaves the signal off without an error, unless the context
  // ended.
  if (!read || read->empty()) {
    if (ctx.Done()) return Fail(contextError(ctx));
    return Ok();
  }
  StoredVectors& vecs = *read;

  std::string prefix = env("QELT_EMBED_QUERY_PREFIX");
  if (prefix.empty()) prefix = c.Embedding.QueryPrefix;
  // The settings give the name of a variable, not the key itself; the key is then read from that
  // variable.
  const std::string keyEnv = cfg::ResolveKeyEnv("embedding.key_env", c.Embedding.KeyEnv, cfg::kEmbedKeyEnv);
  std::string key = env(keyEnv.c_str());
  int64_t threshold = 0;
  // Only a positive number counts. With "0" in the environment and 5000 in the file the threshold
  // is 5000; with neither positive it stays 0.
  if (auto t = parseInt(env("QELT_HNSW_THRESHOLD")); t && *t > 0) {
    threshold = *t;
  } else if (c.Retrieval.HNSWThreshold > 0) {
    threshold = c.Retrieval.HNSWThreshold;
  }

  // The operator's own choices pass without the address check: an endpoint from the environment,
  // and a loopback endpoint in config.toml (one on this machine, which `qelt embed` stores when the
  // operator names it; the web settings store one only for a host the operator allow-listed). Any
  // other private address in the file still needs QELT_ALLOW_PRIVATE_LLM_ENDPOINT.
  //
  // The key is another matter: a vault copied from someone else can name any local port in its
  // config.toml, so the user's key goes to a loopback endpoint the file names only once the user
  // has allowed private endpoints. A public endpoint in the file gets it through the guarded client.
  const bool fileLoopback = !target.fromEnv && cfg::IsLoopbackEndpoint(endpoint);
  const bool operatorGiven = target.fromEnv || fileLoopback;
  // An empty key is not counted as withheld, so the explanatory note appears only when a key was
  // really held back.
  const bool withholdKey = fileLoopback && !key.empty() && !safehttp::AllowPrivateLLMEndpoint();
  if (withholdKey) key.clear();
  std::shared_ptr<Embedder> client;
  // Without a registered builder the client stays null, and enableVectorIndex then leaves the
  // signal off.
  if (auto build = CurrentServiceClients().embedder) client = build(endpoint, model, key, operatorGiven);
  if (client && withholdKey) {
    client = std::make_shared<KeyWithheld>(
        std::move(client),
        fmt::format(" ({} was not sent: {} is named by this vault's .qelt/config.toml, not by you; set "
                    "QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1 to send the key there, or give the endpoint in QELT_EMBED_ENDPOINT)",
                    keyEnv, endpoint));
  }
  // Rows are laid out only once the client's model matches theirs, since the index would otherwise
  // be built and thrown away. The loaded rows are present here: the emptiness check above has
  // passed and there is no index.
  if (!vecs.index && client && !vecs.model.empty() && client->Model() == vecs.model) {
    vecs.index = VectorIndex::Build(std::move(vecs.loaded->byNode));
    // Stored for the processes after this one; a failure costs them only this build.
    (void)vecs.index->Save(VectorIndexPath(store_->QeltDir()), vecs.model);
  }
  QELT_ASSIGN_OR_RETURN(bool on, enableVectorIndex(ctx, std::move(client), vecs.model, vecs.dim, std::move(vecs.index)));
  // Prefix and threshold are set only when the signal came on, so a refused client leaves both at
  // their defaults.
  if (on) {
    queryPrefix_ = std::move(prefix);
    hnswGate_ = threshold;
  }
  return Ok();
}

void Retriever::enableRerankFromConfig(const cfg::Config& c) {
  const std::string envEndpoint = env("QELT_RERANK_ENDPOINT");
  const std::string endpoint = !envEndpoint.empty() ? envEndpoint : c.Retrieval.RerankEndpoint;
  std::string model = env("QELT_RERANK_MODEL");
  if (model.empty()) model = c.Retrieval.RerankModel;
  if (endpoint.empty() || model.empty()) return;

  if (const std::string blend = env("QELT_RERANK_BLEND"); !blend.empty()) {
    auto v = parseFloat(blend);
    // A blend of 0 from the environment is honoured, but an unusable one such as "1.5" or "nan"
    // gives 1.0 and does not fall back to the file. In the file, 0 reads as unset and also gives
    // 1.0.
    rerankBlend_ = (v && *v >= 0 && *v <= 1) ? *v : 1.0;
  } else {
    rerankBlend_ = c.Retrieval.RerankBlend > 0 ? c.Retrieval.RerankBlend : 1.0;
  }

  const std::string key =
      env(cfg::ResolveKeyEnv("rerank.key_env", c.Retrieval.RerankKeyEnv, cfg::kRerankKeyEnv).c_str());
  std::shared_ptr<Reranker> client;
  // The last argument is true only for an endpoint from the environment; unlike the embedding
  // endpoint, a loopback address in the file does not count.
  if (auto build = CurrentServiceClients().reranker) client = build(endpoint, model, key, !envEndpoint.empty());
  EnableRerank(std::move(client));
}

void Retriever::loadWeightsAndHalfLife(const cfg::Config& c) {
  auto weight = [](const char* var, double file) {
    // Zero is a real setting here: "0" in the environment overrides 0.4 in the file, while "-1" or
    // unreadable text falls back to 0.4. A negative file value becomes 0.
    if (auto v = parseFloat(env(var)); v && *v >= 0) return *v;  // NaN fails the comparison
    return file >= 0 ? file : 0.0;
  };
  SetWeights(weight("QELT_WEIGHT_FTS", c.Retrieval.WeightFTS), weight("QELT_WEIGHT_GRAPH", c.Retrieval.WeightGraph),
             weight("QELT_WEIGHT_VEC", c.Retrieval.WeightVec));
  freshHalfLife_ = c.Retrieval.FreshnessHalfLifeDays;
  // Zero is accepted, unlike for the HNSW threshold, so the environment can override a half-life
  // set in the file with 0.
  if (auto v = parseInt(env("QELT_FRESHNESS_HALFLIFE_DAYS")); v && *v >= 0) freshHalfLife_ = *v;
}

Result<bool> Retriever::EnableVectorsContext(const Context& ctx, std::shared_ptr<Embedder> emb,
                                             std::string storedModel, int storedDim, index::VectorsByNode vecs) {
  if (ctx.Done()) return Fail(contextError(ctx));
  // These checks are repeated in enableVectorIndex; making them first avoids laying out vectors
  // that would be refused.
  if (!emb || storedModel.empty() || vecs.empty()) return false;
  // Vectors made by another model are never compared with this model's queries.
  if (emb->Model() != storedModel) return false;
  return enableVectorIndex(ctx, std::move(emb), std::move(storedModel), storedDim, VectorIndex::Build(std::move(vecs)));
}

Result<bool> Retriever::enableVectorIndex(const Context& ctx, std::shared_ptr<Embedder> emb, std::string storedModel,
                                          int storedDim, std::shared_ptr<const VectorIndex> vi) {
  if (ctx.Done()) return Fail(contextError(ctx));
  if (!emb || storedModel.empty() || !vi || vi->NodeIDs().empty()) return false;
  if (emb->Model() != storedModel) return false;
  int dim = storedDim;
  // With no recorded width, the first stored chunk supplies it. If that chunk is 768 wide, a
  // client reporting 768 is accepted and one reporting 1024 is refused.
  if (dim == 0) dim = static_cast<int>(vi->FirstChunkWidth());
  if (dim == 0) return false;
  int clientDim = 0;
  // A failed width request leaves clientDim at 0, which counts as unknown. An unreachable endpoint
  // therefore does not switch vectors off here.
  if (auto d = emb->DimContext(ctx)) {
    clientDim = *d;
  } else if (ctx.Done()) {
    return Fail(contextError(ctx));
  }
  if (ctx.Done()) return Fail(contextError(ctx));
  if (clientDim != 0 && clientDim != dim) return false;
  // Nothing is assigned before the last check has passed, so a refusal leaves the retriever as it
  // was.
  emb_ = std::move(emb);
  vecModel_ = std::move(storedModel);
  vecDim_ = dim;
  vindex_ = std::move(vi);
  return true;
}

bool Retriever::EnableVectors(std::shared_ptr<Embedder> emb, std::string storedModel, int storedDim,
                              index::VectorsByNode vecs) {
  auto r = EnableVectorsContext(Context::Background(), std::move(emb), std::move(storedModel), storedDim,
                                std::move(vecs));
  // A refusal and an error both come back as false.
  return r && *r;
}

bool Retriever::EnableRerank(std::shared_ptr<Reranker> rr) {
  if (!rr) return false;
  // The name is read before the pointer is moved away.
  rerankName_ = rr->Model();
  rr_ = std::move(rr);
  return true;
}

Status Retriever::EmbedderProbe() const {
  // With vectors off there is nothing to probe, so that counts as success.
  if (!emb_ || emb_->Dim() > 0) return Ok();
  return Fail(Error::WithCause(
      fmt::format("{}: model {} returned no vector width", ErrEmbeddingUnavailable.Message(), emb_->Model()),
      ErrEmbeddingUnavailable));
}

Status Retriever::RerankProbe(const Context& ctx) const {
  if (!rr_) return Ok();
  // The limit is derived from ctx, so the caller's own cancellation still ends the probe early.
  auto [pctx, cancel] = WithTimeout(ctx, rerankProbeTimeout);
  auto res = rr_->Rerank(pctx, "qelt rerank probe", {"qelt rerank probe"});
  // Called before the result is examined, so the timeout is released on success and failure alike.
  cancel();
  if (!res) {
    return Fail(wrapBoth(ErrRerankUnavailable.Message() + ": " + res.error().Message(), ErrRerankUnavailable,
                         res.error()));
  }
  return Ok();
}

SignalReport Retriever::Signals(const Context& ctx) const {
  SignalReport s;
  s.VectorsConfigured = VectorsActive();
  // A signal that is off is not probed: its reachable flag stays false and its error text empty,
  // which tells it apart from one that failed.
  if (s.VectorsConfigured) {
    if (auto st = EmbedderProbe()) {
      s.VectorsReachable = true;
    } else {
      s.VectorsError = st.error().Message();
    }
  }
  s.VectorModel = vecModel_;
  s.ANN = false;
  s.RerankConfigured = RerankActive();
  if (s.RerankConfigured) {
    // This sends a real rerank request, so building a report can take as long as the probe's
    // limit.
    if (auto st = RerankProbe(ctx)) {
      s.RerankReachable = true;
    } else {
      s.RerankError = st.error().Message();
    }
  }
  s.RerankModel = rerankName_;
  return s;
}

}  // namespace qelt::retrieve
