// Kernels every indexing pass runs on every note: the markup blanker and the note parser.
#include <benchmark/benchmark.h>

#include "vault/blank.h"
#include "vault/parse_md.h"
#include "vault_gen.h"

namespace {

const std::vector<qelt::bench::GeneratedNote>& notes() {
  static const auto n = qelt::bench::GenerateVault({.notes = 500, .seed = 7});
  return n;
}

size_t totalBytes() {
  size_t b = 0;
  for (const auto& n : notes()) b += n.content.size();
  return b;
}

void BM_StripNonContent(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& n : notes()) benchmark::DoNotOptimize(qelt::vault::StripNonContent(n.content));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_StripNonContent);

// Prose only: every line takes the fast path (no backtick, no comment opener).
void BM_StripNonContentProse(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "plain prose about the cache and the deploy [[link]] #tag\n";
  for (auto _ : state) benchmark::DoNotOptimize(qelt::vault::StripNonContent(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StripNonContentProse);

void BM_ParseNote(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& n : notes()) benchmark::DoNotOptimize(qelt::vault::Parse(n.rel_path, n.content));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * notes().size()));
}
BENCHMARK(BM_ParseNote);

}  // namespace
