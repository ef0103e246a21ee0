// Guard script generation: brace expansion of model-written globs at the shapes that cost most (a
// full 64-glob expansion, a glob of 100 groups that must come back whole at once, a 72-combination
// glob that is refused), and a whole script of 200 proposals.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "guards/guards.h"

namespace {

void BM_ExpandBraces(benchmark::State& state, std::string glob) {
  size_t n = 0;
  for (auto _ : state) {
    auto out = qelt::guards::expandBraces(glob);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["globs"] = static_cast<double>(n);
}

std::string groups(int k) {
  std::string s;
  for (int i = 0; i < k; i++) s += "{a,b}";
  return s;
}

BENCHMARK_CAPTURE(BM_ExpandBraces, eight_by_eight, std::string("src/*.{a,b,c,d,e,f,g,h}{1,2,3,4,5,6,7,8}"));
BENCHMARK_CAPTURE(BM_ExpandBraces, eight_by_nine, std::string("src/*.{a,b,c,d,e,f,g,h}{1,2,3,4,5,6,7,8,9}"));
BENCHMARK_CAPTURE(BM_ExpandBraces, hundred_groups, groups(100));

void BM_ShellSnippet(benchmark::State& state) {
  std::vector<qelt::guards::Guard> gs;
  for (int i = 0; i < 200; i++) {
    qelt::guards::Guard g;
    g.Title = "Gotcha number " + std::to_string(i);
    g.Applies = true;
    g.Pattern = "call" + std::to_string(i) + "\\(\\s*[a-z]+\\)";
    g.Globs = "src/{api,web}/*.{ts,tsx},*.go";
    g.Message = "don't call it; use the wrapper";
    g.Severity = i % 2 ? "warn" : "block";
    gs.push_back(std::move(g));
  }
  for (auto _ : state) benchmark::DoNotOptimize(qelt::guards::ShellSnippet(gs));
}
BENCHMARK(BM_ShellSnippet);

}  // namespace
