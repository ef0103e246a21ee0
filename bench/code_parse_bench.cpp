// The source-code scanner alone: parsing a tree of Go files on 1 to all cores, files/s and bytes/s.
// The tree is QELT_CODE_BENCH_TREE, else the Go sources of Debian's golang-*-dev packages
// (/usr/share/gocode/src); at most QELT_CODE_BENCH_FILES (default 2000) Go files of it are parsed.
// Skipped when neither exists. bench/code_bench.sh times the whole `qelt code reindex` command.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "code/code.h"

namespace {

const std::vector<qelt::code::FileRef>& goTree(int64_t& bytes) {
  static int64_t total = 0;
  static const std::vector<qelt::code::FileRef> refs = [] {
    std::vector<qelt::code::FileRef> out;
    const char* env = std::getenv("QELT_CODE_BENCH_TREE");
    const std::string root = env && *env ? env : "/usr/share/gocode/src";
    const char* nenv = std::getenv("QELT_CODE_BENCH_FILES");
    const size_t limit = nenv && *nenv ? std::strtoul(nenv, nullptr, 10) : 2000;
    auto walked = qelt::code::WalkCode({root}, std::set<std::string>{"go"});
    if (!walked) return out;
    for (auto& p : *walked) {
      if (out.size() >= limit) break;
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) total += st.st_size;
      out.push_back({p, p});
    }
    return out;
  }();
  bytes = total;
  return refs;
}

void BM_ParseGoTree(benchmark::State& state) {
  int64_t bytes = 0;
  const auto& refs = goTree(bytes);
  if (refs.empty()) {
    state.SkipWithError("no Go tree (set QELT_CODE_BENCH_TREE or install a golang-*-dev package)");
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  size_t symbols = 0;
  for (auto _ : state) {
    auto r = qelt::code::ParseCodeFiles(refs, workers);
    symbols = 0;
    for (const auto& f : r.files) symbols += f.Symbols.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(refs.size()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["symbols"] = static_cast<double>(symbols);
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_ParseGoTree)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
