// One knowledge-health pass (dead references, overdue reviews and contradictions, nothing stored)
// over a generated vault of 10k notes, 2,000 of them tier-0 gotchas sharing one tag, with 2,000
// indexed code files that the notes name. Target: under 1 s.
//
//   build/qelt_bench --benchmark_filter='Health'
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "code/code_index.h"
#include "health/health.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/store.h"

namespace {

namespace ix = qelt::index;

// Owns all that a pass needs. The store is closed before the lock it was opened under is released,
// and the folder goes last. The null checks matter because build() can give up halfway, and the
// folder must still be removed then.
struct HealthVault {
  std::string root;
  std::shared_ptr<ix::OwnerLock> lock;
  std::unique_ptr<ix::Store> store;
  ~HealthVault() {
    if (store) (void)store->Close();
    if (lock) (void)lock->Release();
    std::filesystem::remove_all(root);
  }
};

std::unique_ptr<HealthVault> build() {
  auto v = std::make_unique<HealthVault>();
  v->root = fmt::format("/tmp/qelt-health-bench-{}", ::getpid());
  std::filesystem::create_directories(v->root + "/notes");
  // A fixed seed gives the same note texts on every run, so timings stay comparable.
  std::mt19937 rng(7);
  static const char* words[] = {"retry",  "upload", "cache",  "backoff", "timeout", "index",   "shard",  "queue",
                                "commit", "schema", "lock",   "replica", "stream",  "batch",   "token",  "flush",
                                "route",  "buffer", "socket", "deploy",  "rollback", "migrate", "vacuum", "pool"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += std::string(i ? " " : "") + words[rng() % std::size(words)];
    return s;
  };
  for (int i = 0; i < 10000; i++) {
    std::ofstream f(fmt::format("{}/notes/n{:05}.md", v->root, i));
    const bool tier0 = i < 2000;
    f << "---\nid: n" << i << "\ntype: " << (tier0 ? "gotcha" : "note") << "\ntitle: Note " << i << "\n";
    if (tier0) f << "tags: [shared]\ndo: " << sentence(6) << "\ndont: " << sentence(6) << "\n";
    // Every tenth note, 1,000 in all and 200 of them gotchas, carries a date long past and so is
    // overdue.
    if (i % 10 == 0) f << "review_by: 2000-01-01\n";
    // Since 20 divides 100, the folder number fixes the file number: note 123 names pkg/d23/f3.go,
    // and so does note 223. The 10,000 notes thus name 100 distinct paths, written without the
    // repo/ prefix that the indexed paths carry.
    f << "---\nSee pkg/d" << i % 100 << "/f" << i % 20 << ".go and " << sentence(40) << ".\n";
  }
  // The lock comes first because OpenOwned takes it as an argument.
  auto lock = ix::AcquireOneShotOwnerLock(v->root + "/.qelt", "bench");
  if (!lock) return nullptr;
  v->lock = *lock;
  auto s = ix::OpenOwned(v->root, v->lock);
  if (!s) return nullptr;
  v->store = std::move(*s);
  if (!ix::ReindexFull(*v->store, v->root)) return nullptr;
  // These are index entries alone: no Go file is written to disk.
  std::vector<qelt::code::CodeFile> files;
  for (int d = 0; d < 100; d++) {
    for (int f = 0; f < 20; f++) {
      qelt::code::CodeFile c;
      c.Path = fmt::format("repo/pkg/d{}/f{}.go", d, f);
      c.Lang = "go";
      files.push_back(std::move(c));
    }
  }
  if (!ix::IndexCodeFull(*v->store, files)) return nullptr;
  return v;
}

void BM_HealthPass(benchmark::State& state) {
  auto v = build();
  if (!v) {
    state.SkipWithError("could not build the vault");
    return;
  }
  size_t findings = 0;
  for (auto _ : state) {
    // Building the vault stays outside the loop, so only the two scans are timed.
    auto h = qelt::health::ScanHealth(*v->store, v->root, std::chrono::system_clock::now());
    auto c = qelt::health::ScanContradictions(*v->store);
    if (!h || !c) {
      state.SkipWithError("pass failed");
      return;
    }
    findings = h->size() + c->size();
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_HealthPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
