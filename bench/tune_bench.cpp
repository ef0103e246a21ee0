// Weight tuning against its floor: `qelt tune`'s work at step 0.05 with vectors (231 weight sets)
// over 100 known-item cases, beside 100 plain Retrieve calls of the same cases in the same run.
// The tuner computes each query's signals once, so its cost should stay a small multiple of the
// floor (target: under 30x) rather than the 231x of one retrieval per set.
//
// Vault: a generated one of 10k notes (vault_gen.h, seed 1), indexed in-process by the full pass
// into a temporary folder removed at exit, with one 64-wide vector per note. The embedding service
// is an in-process deterministic model (words hashed into slots), so the numbers measure the
// ranking work, not a network.
//
//   build/bench/qelt_bench --benchmark_filter=Tune
//   QELT_TUNE_BENCH_NOTES=2000 for a smaller vault.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "eval/eval.h"
#include "index/load_graph.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/store.h"
#include "index/vectors.h"
#include "retrieve/retriever.h"
#include "vault_gen.h"

namespace {

namespace fs = std::filesystem;
using namespace qelt;

constexpr int kDim = 64;

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "tune_bench: %s\n", what.c_str());
  std::exit(1);
}

// Words (lower-cased letters and digits) hashed into kDim slots, normalised.
std::vector<float> toyVector(const std::string& text) {
  std::vector<float> v(kDim, 0);
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) v[std::hash<std::string>{}(word) % kDim] += 1;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  if (n == 0) v[0] = 1, n = 1;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

class ToyEmbedder : public retrieve::Embedder {
 public:
  int Dim() override { return kDim; }
  Result<int> DimContext(const Context&) override { return kDim; }
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(toyVector(t));
    return out;
  }
  std::string Model() const override { return "toy"; }
};

struct Fixture {
  std::string dir;
  std::string vault;
  std::unique_ptr<index::Store> store;  // read-only
  std::shared_ptr<const graph::Graph> graph;
  index::LoadedVectors vectors;
  std::vector<eval::Case> cases;
  ~Fixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // A retriever with vectors on and an empty query-vector cache.
  std::shared_ptr<retrieve::Retriever> Retriever() const {
    auto r = retrieve::Retriever::NewContext(Context::Background(), store.get(), graph);
    if (!r) die(r.error().Message());
    if (!(*r)->EnableVectors(std::make_shared<ToyEmbedder>(), vectors.model, vectors.dim, vectors.byNode)) {
      die("vectors did not switch on");
    }
    return *r;
  }
};

std::string frontmatterValue(const std::string& content, const std::string& key) {
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

Fixture* fixture() {
  static std::unique_ptr<Fixture> fx;
  if (fx) return fx.get();
  fx = std::make_unique<Fixture>();
  char tmpl[] = "/tmp/qelt-tune-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  fx->dir = tmpl;
  fx->vault = fx->dir + "/vault";
  const char* env = getenv("QELT_TUNE_BENCH_NOTES");
  const int n = env ? std::atoi(env) : 10000;
  const auto notes = qelt::bench::GenerateVault({.notes = n, .seed = 1});
  qelt::bench::WriteVault(fx->vault, notes);
  {
    auto lock = index::AcquireOneShotOwnerLock(fx->vault + "/.qelt", "qelt bench");
    if (!lock) die(lock.error().Message());
    auto s = index::OpenOwned(fx->vault, *lock);
    if (!s) die(s.error().Message());
    auto pass = index::ReindexFull(**s, fx->vault);
    if (!pass) die(pass.error().Message());
    std::vector<index::VectorRow> rows;
    std::set<std::string> seen;
    for (const auto& note : notes) {
      const std::string id = frontmatterValue(note.content, "id");
      if (id.empty() || !seen.insert(id).second) continue;
      // Vectors count only while they belong to the note's current text.
      auto hash = index::NoteRetrievalHash(**s, "note:" + id);
      if (!hash) continue;
      rows.push_back({.NodeID = "note:" + id, .ChunkIx = 0, .Vec = toyVector(note.content), .ContentHash = id,
                      .NoteHash = *hash});
    }
    if (auto st = index::ReplaceVectors(**s, "toy", rows); !st) die(st.error().Message());
    (void)(*s)->Close();
    (void)(*lock)->Release();
  }
  auto ro = index::OpenReadOnly(fx->vault);
  if (!ro) die(ro.error().Message());
  fx->store = std::move(*ro);
  auto g = index::LoadGraph(*fx->store);
  if (!g) die(g.error().Message());
  fx->graph = *g;
  auto lv = index::LoadVectors(*fx->store);
  if (!lv) die(lv.error().Message());
  fx->vectors = std::move(*lv);
  // 100 known-item cases: a note's title, the note's id relevant.
  std::mt19937 rng(7);
  for (int i = 0; i < 100; i++) {
    const auto& note = notes[rng() % notes.size()];
    fx->cases.push_back({note.title, {frontmatterValue(note.content, "id")}});
  }
  return fx.get();
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One iteration: the floor (100 Retrieve calls, rerank off, 20 cards) on a fresh retriever, then
// the tuning run (two thirds train, one third held out, as --holdout 0.33 splits) on another.
void BM_TuneVsRetrieveFloor(benchmark::State& state) {
  Fixture* fx = fixture();
  std::vector<eval::Case> train, test;
  for (size_t i = 0; i < fx->cases.size(); i++) ((i + 1) % 3 == 0 ? test : train).push_back(fx->cases[i]);
  double floor = 0, tune = 0;
  int candidates = 0;
  for (auto _ : state) {
    auto r1 = fx->Retriever();
    floor = seconds([&] {
      retrieve::Options o;
      o.NoRerank = true;
      for (const auto& c : fx->cases) {
        auto got = r1->Retrieve(Context::Background(), c.Query, o);
        if (!got) die(got.error().Message());
        benchmark::DoNotOptimize(got->size());
      }
    });
    auto r2 = fx->Retriever();
    tune = seconds([&] {
      auto rep = eval::TuneWeights(*r2, train, test, 0.05, true);
      candidates = rep.Candidates;
      benchmark::DoNotOptimize(rep.BestTrain.Answer1);
    });
  }
  state.counters["candidates"] = candidates;
  state.counters["floor_s"] = floor;
  state.counters["tune_s"] = tune;
  state.counters["ratio"] = tune / floor;
}

}  // namespace

BENCHMARK(BM_TuneVsRetrieveFloor)->Iterations(1)->Unit(benchmark::kSecond);
