// The graph side of a full indexing pass: parallel parse, graph build and community detection, on
// generated vaults of 1k, 10k and 50k notes and on the largest real vault of the corpus.
//
//   build/qelt_bench --benchmark_filter='Graph'
//
// Louvain runs on one core by design; its figure for 50k notes is the one to watch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "base/path.h"
#include "graph/build_graph.h"
#include "index/parse_files.h"
#include "vault/walk.h"
#include "vault_gen.h"

namespace {

using qelt::graph::BuildGraph;
using qelt::vault::ParsedNotePtr;

// A vault on disk for the whole run: generated ones in a temporary folder removed at exit.
struct BenchVault {
  std::string root;
  std::vector<std::string> paths;
  bool owned = false;
  ~BenchVault() {
    if (owned) std::filesystem::remove_all(root);
  }
};

const BenchVault& Generated(int notes) {
  static std::map<int, std::unique_ptr<BenchVault>> cache;
  auto& slot = cache[notes];
  if (!slot) {
    slot = std::make_unique<BenchVault>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-bench-XXXXXX").string();
    slot->root = ::mkdtemp(tmpl.data());
    slot->owned = true;
    qelt::bench::WriteVault(slot->root, qelt::bench::GenerateVault({.notes = notes, .seed = 42}));
    slot->paths = *qelt::vault::Walk(slot->root);
  }
  return *slot;
}

// The largest real vault of the corpus (til, about 1,900 notes), read in place.
const BenchVault* Real() {
  static std::unique_ptr<BenchVault> v = [] {
    const char* corpus = std::getenv("QELT_CORPUS_DIR");
    auto bv = std::make_unique<BenchVault>();
    bv->root = std::string(corpus && *corpus ? corpus : QELT_DEFAULT_CORPUS_DIR) + "/til";
    auto paths = qelt::vault::Walk(bv->root);
    if (!paths) return std::unique_ptr<BenchVault>();
    bv->paths = std::move(*paths);
    return bv;
  }();
  return v.get();
}

const BenchVault* VaultFor(const benchmark::State& state) {
  return state.range(0) == 0 ? Real() : &Generated(static_cast<int>(state.range(0)));
}

std::vector<ParsedNotePtr> Parse(const BenchVault& v) {
  auto parsed = qelt::index::ParseFiles(v.paths, 0);
  for (auto& n : parsed.notes) {
    if (auto rel = qelt::path::Rel(v.root, n->Path)) n->Path = *rel;
  }
  return std::move(parsed.notes);
}

void Label(benchmark::State& state, const BenchVault& v) {
  state.SetLabel(state.range(0) == 0 ? "til (real)" : "generated");
  state.counters["notes"] = static_cast<double>(v.paths.size());
}

void BM_GraphParse(benchmark::State& state) {
  const BenchVault* v = VaultFor(state);
  if (!v) return state.SkipWithError("corpus vault not found");
  for (auto _ : state) benchmark::DoNotOptimize(Parse(*v));
  Label(state, *v);
}

void BM_GraphBuild(benchmark::State& state) {
  const BenchVault* v = VaultFor(state);
  if (!v) return state.SkipWithError("corpus vault not found");
  const auto notes = Parse(*v);
  for (auto _ : state) benchmark::DoNotOptimize(BuildGraph(notes));
  Label(state, *v);
}

void BM_GraphLouvain(benchmark::State& state) {
  const BenchVault* v = VaultFor(state);
  if (!v) return state.SkipWithError("corpus vault not found");
  auto built = BuildGraph(Parse(*v));
  int64_t communities = 0;
  // Every run starts from singletons, so rerunning on one graph repeats the same work.
  for (auto _ : state) communities = built.graph->DetectCommunities(0);
  Label(state, *v);
  state.counters["nodes"] = static_cast<double>(built.graph->NodeCount());
  state.counters["edges"] = static_cast<double>(built.graph->EdgeCount());
  state.counters["communities"] = static_cast<double>(communities);
}

void BM_GraphPipeline(benchmark::State& state) {
  const BenchVault* v = VaultFor(state);
  if (!v) return state.SkipWithError("corpus vault not found");
  for (auto _ : state) {
    auto built = BuildGraph(Parse(*v));
    benchmark::DoNotOptimize(built.graph->DetectCommunities(0));
  }
  Label(state, *v);
}

// 0 stands for the real vault.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 50000, 0}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_GraphParse)->Apply(Sizes);
BENCHMARK(BM_GraphBuild)->Apply(Sizes);
BENCHMARK(BM_GraphLouvain)->Apply(Sizes);
BENCHMARK(BM_GraphPipeline)->Apply(Sizes);

}  // namespace
