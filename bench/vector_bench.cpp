// Vector search latency: a generated vault of 50k notes (vault_gen.h, seed 1) with one stored
// vector of width 768 per note (50k chunks), queried through the retriever with an in-process
// embedder that returns a fixed random vector per query text (so the time is the scan and the
// reads, not a network). Reported beside the floor of the same vault: a raw FTS5
// `MATCH ... ORDER BY bm25 LIMIT 20`.
//
// - BM_VectorLane: Retrieve with the vector weight alone (the vector signal, expansion, cards).
// - BM_VectorScan: the exact similarity scan over every chunk alone.
// - BM_VectorTop: the best 256 chunks alone (the coarse pass and the exact scores of the few that can
//   make the cut), the head the vector signal ranks.
// - BM_RetrieveWithVectors: Retrieve with the built-in weights of a vault with vectors (0.5/0.2/0.3).
// - BM_VectorFtsFloor: the floor.
// Each runs once over 240 distinct queries after a warm-up pass (the warm-up fills the query-vector
// cache with other texts, so every timed query scans), and reports per-query p50/p99/mean in ms.
//
//   build/bench/qelt_bench --benchmark_filter='Vector'
//   QELT_BENCH_VECTOR_NOTES=10000 for a smaller vault.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/tokenize.h"
#include "index/load_graph.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/search.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "index/vectors.h"
#include "retrieve/retriever.h"
#include "retrieve/vector_index.h"
#include "vault_gen.h"

namespace {

namespace fs = std::filesystem;
using namespace qelt;

constexpr int kWidth = 768;
constexpr const char* kModel = "bench-768";

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "vector_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<float> randomVector(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kWidth);
  for (auto& x : v) x = d(rng);
  return v;
}

// A fixed random vector per text.
class BenchEmbedder : public retrieve::Embedder {
 public:
  int Dim() override { return kWidth; }
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(randomVector(std::hash<std::string>{}(t)));
    return out;
  }
  std::string Model() const override { return kModel; }
};

struct Fixture {
  std::string dir;
  std::string vault;
  std::unique_ptr<index::Store> store;
  std::shared_ptr<retrieve::Retriever> retriever;
  std::shared_ptr<const retrieve::VectorIndex> scan;  // the same vectors, for the scan alone
  std::vector<std::string> queries;
  ~Fixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture* fixture() {
  static std::unique_ptr<Fixture> fx;
  if (fx) return fx.get();
  fx = std::make_unique<Fixture>();
  char tmpl[] = "/tmp/qelt-vector-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  fx->dir = tmpl;
  fx->vault = fx->dir + "/vault";
  const char* env = getenv("QELT_BENCH_VECTOR_NOTES");
  const int notes = env ? std::atoi(env) : 50000;
  qelt::bench::WriteVault(fx->vault, qelt::bench::GenerateVault({.notes = notes, .seed = 1}));
  {
    auto lock = index::AcquireOneShotOwnerLock(fx->vault + "/.qelt", "qelt bench");
    if (!lock) die(lock.error().Message());
    auto s = index::OpenOwned(fx->vault, *lock);
    if (!s) die(s.error().Message());
    if (auto pass = index::ReindexFull(**s, fx->vault); !pass) die(pass.error().Message());
    // One vector per note, live (its note hash is the note's retrieval hash).
    std::vector<index::VectorRow> rows;
    auto st = (*s)->ReadContext(Context::Background(), [&](index::sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT 'note:' || id, retrieval_hash FROM notes"));
      for (uint64_t i = 0;; i++) {
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) break;
        rows.push_back({q.Text(0), 0, randomVector(1000003 * (i + 1)), "", q.Text(1)});
      }
      return Ok();
    });
    if (!st) die(st.error().Message());
    if (auto w = index::ReplaceVectors(**s, kModel, rows); !w) die(w.error().Message());
    (void)(*s)->Close();
    (void)(*lock)->Release();
  }
  auto ro = index::OpenReadOnly(fx->vault);
  if (!ro) die(ro.error().Message());
  fx->store = std::move(*ro);
  auto g = index::LoadGraph(*fx->store);
  if (!g) die(g.error().Message());
  auto r = retrieve::Retriever::NewContext(Context::Background(), fx->store.get(), *g);
  if (!r) die(r.error().Message());
  auto again = index::LoadVectors(*fx->store);
  if (!again) die(again.error().Message());
  fx->scan = retrieve::VectorIndex::Build(std::move(again->byNode));
  auto loaded = index::LoadVectors(*fx->store);
  if (!loaded) die(loaded.error().Message());
  const size_t chunks = loaded->byNode.size();
  if (!(*r)->EnableVectors(std::make_shared<BenchEmbedder>(), loaded->model, loaded->dim, std::move(loaded->byNode))) {
    die("vectors did not switch on");
  }
  fx->retriever = *r;
  fprintf(stderr, "vector_bench: %d notes, %zu chunks of width %d\n", notes, chunks, kWidth);
  const auto& vocab = qelt::bench::Vocabulary();
  std::mt19937 rng(7);
  for (int i = 0; i < 240; i++) {
    fx->queries.push_back(vocab[qelt::bench::FunctionWordCount() + rng() % 3000] + " " +
                          vocab[qelt::bench::FunctionWordCount() + rng() % 3000] + " #" + std::to_string(i));
  }
  return fx.get();
}

template <class F>
void timeQueries(benchmark::State& state, const std::vector<std::string>& queries, F&& run) {
  for (const auto& q : queries) run(q + " warm-up");
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& q : queries) {
      const auto t0 = std::chrono::steady_clock::now();
      run(q);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
  double sum = 0;
  for (double x : ms) sum += x;
  state.counters["queries"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
}

void BM_VectorLane(benchmark::State& state) {
  Fixture* fx = fixture();
  retrieve::Options opts;
  opts.WeightVec = 1;
  timeQueries(state, fx->queries, [&](const std::string& q) {
    auto r = fx->retriever->Retrieve(Context::Background(), q, opts);
    if (!r) die(r.error().Message());
    benchmark::DoNotOptimize(r->size());
  });
}

// The exact similarity scan alone (every chunk against one query vector), no reads, no ranking.
void BM_VectorScan(benchmark::State& state) {
  Fixture* fx = fixture();
  timeQueries(state, fx->queries, [&](const std::string& q) {
    const auto qv = randomVector(std::hash<std::string>{}(q));
    benchmark::DoNotOptimize(fx->scan->Similarities(qv).data());
  });
}

void BM_VectorTop(benchmark::State& state) {
  Fixture* fx = fixture();
  timeQueries(state, fx->queries, [&](const std::string& q) {
    const auto qv = randomVector(std::hash<std::string>{}(q));
    benchmark::DoNotOptimize(fx->scan->Top(qv, 256).data());
  });
}

void BM_RetrieveWithVectors(benchmark::State& state) {
  Fixture* fx = fixture();
  timeQueries(state, fx->queries, [&](const std::string& q) {
    auto r = fx->retriever->Retrieve(Context::Background(), q, {});
    if (!r) die(r.error().Message());
    benchmark::DoNotOptimize(r->size());
  });
}

void BM_VectorFtsFloor(benchmark::State& state) {
  Fixture* fx = fixture();
  auto db = index::sql::DB::Open(fx->vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  if (!db) die(db.error().Message());
  auto st = db->Prepare(
      "SELECT node_id, bm25(search_index) FROM search_index WHERE search_index MATCH ? "
      "ORDER BY bm25(search_index) LIMIT 20");
  if (!st) die(st.error().Message());
  timeQueries(state, fx->queries, [&](const std::string& q) {
    const auto match = index::fts5Match(graph::TokenizeQuery(q));
    if (match.empty()) return;
    st->Reset(true);
    st->Bind(1, match);
    for (;;) {
      auto row = st->Step();
      if (!row) die(row.error().Message());
      if (!*row) break;
      benchmark::DoNotOptimize(st->Int64(1));
    }
  });
}

BENCHMARK(BM_VectorLane)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorScan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorTop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveWithVectors)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorFtsFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
