// The graph document of the web viewer: BuildExport alone and with its JSON, on the graphs of
// generated vaults of 10k and 50k notes (built in memory, with communities).
//
//   build/qelt_bench --benchmark_filter='Web'
//
// bench/web_bench.sh measures the same route whole, over loopback, beside the start-up of `qelt ui`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "base/path.h"
#include "graph/build_graph.h"
#include "index/parse_files.h"
#include "vault/walk.h"
#include "vault_gen.h"
#include "web/export.h"

namespace {

std::shared_ptr<qelt::graph::Graph> GraphOf(int notes) {
  static std::map<int, std::shared_ptr<qelt::graph::Graph>> cache;
  auto& slot = cache[notes];
  if (!slot) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-web-bench-XXXXXX").string();
    std::string root = ::mkdtemp(tmpl.data());
    qelt::bench::WriteVault(root, qelt::bench::GenerateVault({.notes = notes, .seed = 42}));
    auto parsed = qelt::index::ParseFiles(*qelt::vault::Walk(root), 0);
    for (auto& n : parsed.notes) {
      if (auto rel = qelt::path::Rel(root, n->Path)) n->Path = *rel;
    }
    auto built = qelt::graph::BuildGraph(parsed.notes);
    built.graph->DetectCommunities(0);
    slot = built.graph;
    std::filesystem::remove_all(root);
  }
  return slot;
}

void BM_WebExport(benchmark::State& state) {
  auto g = GraphOf(static_cast<int>(state.range(0)));
  size_t edges = 0;
  for (auto _ : state) edges = qelt::web::BuildExport(g.get(), "vault", nullptr, nullptr).Edges.size();
  state.counters["nodes"] = static_cast<double>(g->NodeCount());
  state.counters["graph_edges"] = static_cast<double>(g->EdgeCount());
  state.counters["exported_edges"] = static_cast<double>(edges);
}

void BM_WebExportJSON(benchmark::State& state) {
  auto g = GraphOf(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = qelt::web::BuildExport(g.get(), "vault", nullptr, nullptr).JSON().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10000, 50000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_WebExport)->Apply(Sizes);
BENCHMARK(BM_WebExportJSON)->Apply(Sizes);

}  // namespace
