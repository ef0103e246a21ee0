// Retrieval latency, per query, over a fixed set of varied queries: the whole Retrieve (full text,
// graph, neighbours, current metadata, boosts, with and without budget packing), the full-text lane
// alone, and the floor: a raw FTS5 `MATCH ... ORDER BY bm25 LIMIT 20` on the same database.
//
// Each benchmark runs once (one iteration) over every query, after one warm-up pass, and reports
// the per-query p50, p99 and mean in milliseconds as counters. Vaults: generated ones of 10k and
// 50k notes (vault_gen.h, seed 1) and the largest real vault of the corpus (til), indexed in-process
// by the full pass into a temporary folder that is removed at exit.
//
//   build-x/bench/qelt_bench --benchmark_filter='Retrieve|Fts'
//   QELT_BENCH_SIZES=10000 to skip the 50k vault; QELT_CORPUS_DIR for another copy of the corpus.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/tokenize.h"
#include "index/load_graph.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/search.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "retrieve/retriever.h"
#include "vault_gen.h"

namespace {

namespace fs = std::filesystem;
using namespace qelt;

struct Indexed {
  std::string dir;  // temporary folder, removed at exit
  std::string vault;
  std::unique_ptr<index::Store> store;  // read-only
  std::shared_ptr<retrieve::Retriever> retriever;
  std::vector<std::string> queries;
  ~Indexed() {
    if (store) (void)store->Close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "retrieve_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes the index of the vault with the full pass, then opens it read-only as `qelt search` does.
void indexVault(Indexed& ix) {
  {
    auto lock = index::AcquireOneShotOwnerLock(ix.vault + "/.qelt", "qelt bench");
    if (!lock) die(lock.error().Message());
    auto s = index::OpenOwned(ix.vault, *lock);
    if (!s) die(s.error().Message());
    auto pass = index::ReindexFull(**s, ix.vault);
    if (!pass) die(pass.error().Message());
    (void)(*s)->Close();
    (void)(*lock)->Release();
  }
  auto ro = index::OpenReadOnly(ix.vault);
  if (!ro) die(ro.error().Message());
  ix.store = std::move(*ro);
  auto g = index::LoadGraph(*ix.store);
  if (!g) die(g.error().Message());
  auto r = retrieve::Retriever::NewContext(Context::Background(), ix.store.get(), *g);
  if (!r) die(r.error().Message());
  ix.retriever = *r;
}

std::string tempDir() {
  char tmpl[] = "/tmp/qelt-retrieve-bench-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) die("mkdtemp");
  return d;
}

// 240 queries over the generator's vocabulary: one to three content words (common and rare alike),
// known-item queries made of two or three words of a note's title, words absent from the vault,
// and questions padded with function words and punctuation.
std::vector<std::string> generatedQueries(const std::vector<qelt::bench::GeneratedNote>& notes) {
  const auto& vocab = qelt::bench::Vocabulary();
  const size_t first = qelt::bench::FunctionWordCount();
  std::mt19937 rng(42);
  // Content words, the common end more often: rank first + u^2 * (content words).
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return vocab[first + static_cast<size_t>(u * u * static_cast<double>(vocab.size() - first - 1))];
  };
  auto titleWords = [&] {
    std::istringstream in(notes[rng() % notes.size()].title);
    std::vector<std::string> ws;
    for (std::string w; in >> w;) {
      if (w != "of" && w != "the") ws.push_back(w);
    }
    std::string q;
    for (size_t i = 0; i < ws.size() && i < 3; i++) q += (i ? " " : "") + ws[i];
    return q;
  };
  std::vector<std::string> q;
  for (int i = 0; i < 40; i++) q.push_back(word());
  for (int i = 0; i < 80; i++) q.push_back(word() + " " + word());
  for (int i = 0; i < 40; i++) q.push_back(word() + " " + word() + " " + word());
  for (int i = 0; i < 40; i++) q.push_back(titleWords());
  for (int i = 0; i < 20; i++) q.push_back(fmt::format("kubernetes{} helm", i));
  for (int i = 0; i < 20; i++) q.push_back("how do I fix the " + word() + " and " + word() + "?!");
  return q;
}

Indexed* generated(int notes) {
  static std::map<int, std::unique_ptr<Indexed>> cache;
  auto& slot = cache[notes];
  if (slot) return slot.get();
  slot = std::make_unique<Indexed>();
  slot->dir = tempDir();
  slot->vault = slot->dir + "/vault";
  const auto generatedNotes = qelt::bench::GenerateVault({.notes = notes, .seed = 1});
  qelt::bench::WriteVault(slot->vault, generatedNotes);
  indexVault(*slot);
  slot->queries = generatedQueries(generatedNotes);
  return slot.get();
}

Indexed* realVault() {
  static std::unique_ptr<Indexed> ix;
  static bool tried = false;
  if (tried) return ix.get();
  tried = true;
  const char* corpusEnv = getenv("QELT_CORPUS_DIR");
  const std::string corpus = corpusEnv && *corpusEnv ? corpusEnv : QELT_DEFAULT_CORPUS_DIR;
  if (!fs::exists(corpus + "/til")) return nullptr;
  ix = std::make_unique<Indexed>();
  ix->dir = tempDir();
  ix->vault = ix->dir + "/til";
  fs::copy(corpus + "/til", ix->vault, fs::copy_options::recursive);
  indexVault(*ix);
  // The 200 title queries of the known-item cases, plus one and two words taken from them.
  std::ifstream in(corpus + "/cases/til-titles.json");
  for (const auto& c : nlohmann::json::parse(in)) ix->queries.push_back(c["query"]);
  const size_t titles = ix->queries.size();
  for (size_t i = 0; i < titles && ix->queries.size() < titles + 80; i += 2) {
    std::istringstream words(ix->queries[i]);
    std::string a, b;
    words >> a >> b;
    ix->queries.push_back(i % 4 == 0 ? a : a + " " + b);
  }
  return ix.get();
}

template <class F>
void timeQueries(benchmark::State& state, const std::vector<std::string>& queries, F&& run) {
  for (const auto& q : queries) run(q);  // warm-up: caches, statements, the token encoder
  std::vector<double> ms;
  ms.reserve(queries.size());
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
  state.counters["max_ms"] = ms.back();
}

Indexed* vaultFor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Indexed* ix = n > 0 ? generated(n) : realVault();
  if (!ix) state.SkipWithError("no real vault (QELT_CORPUS_DIR)");
  return ix;
}

void BM_Retrieve(benchmark::State& state) {
  Indexed* ix = vaultFor(state);
  if (!ix) return;
  retrieve::Options opts;
  opts.Budget = static_cast<int>(state.range(1));
  size_t cards = 0;
  timeQueries(state, ix->queries, [&](const std::string& q) {
    auto r = ix->retriever->Retrieve(Context::Background(), q, opts);
    if (!r) die(r.error().Message());
    cards += r->size();
  });
  state.counters["cards_per_query"] = static_cast<double>(cards) / static_cast<double>(2 * ix->queries.size());
}

// The full-text lane alone (SearchScopedPaths: statement, join, excerpts).
void BM_FtsSearch(benchmark::State& state) {
  Indexed* ix = vaultFor(state);
  if (!ix) return;
  timeQueries(state, ix->queries, [&](const std::string& q) {
    auto r = index::Search(*ix->store, Context::Background(), q, 20);
    if (!r) die(r.error().Message());
  });
}

// The floor: the bare statement on one prepared connection, no join, no excerpt.
void BM_FtsFloor(benchmark::State& state) {
  Indexed* ix = vaultFor(state);
  if (!ix) return;
  auto db = index::sql::DB::Open(ix->vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  if (!db) die(db.error().Message());
  auto st = db->Prepare(
      "SELECT node_id, bm25(search_index) FROM search_index WHERE search_index MATCH ? "
      "ORDER BY bm25(search_index) LIMIT 20");
  if (!st) die(st.error().Message());
  timeQueries(state, ix->queries, [&](const std::string& q) {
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

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  const char* env = getenv("QELT_BENCH_SIZES");
  std::istringstream in(env ? env : "10000,50000");
  for (std::string s; std::getline(in, s, ',');) out.push_back(std::stoll(s));
  out.push_back(0);  // the real vault
  return out;
}

void retrieveArgs(benchmark::internal::Benchmark* b) {
  for (auto n : sizes()) {
    b->Args({n, 0});
    b->Args({n, 8000});
    b->Args({n, 1000});
  }
}
void vaultArgs(benchmark::internal::Benchmark* b) {
  for (auto n : sizes()) b->Args({n});
}

BENCHMARK(BM_Retrieve)->Apply(retrieveArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtsSearch)->Apply(vaultArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtsFloor)->Apply(vaultArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
