// Team sync on a generated vault of 10k notes against the stand-in hub on 127.0.0.1:
//   BM_SyncReadHashFloor  walk the vault, read and hash every note (what any round must do once);
//   BM_SyncNoChange       one round with nothing to move (the round walks and hashes twice);
//   BM_SyncNoChangeIndex  the same plus the index reconcile that `qelt sync` runs after it;
//   BM_SyncPush4000       one round that pushes 4000 edited notes (edits made outside the timing).
//
//   build/bench/qelt_bench --benchmark_filter='Sync'
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "base/fileutil.h"
#include "index/oneshot_reconcile.h"
#include "merge/merge.h"
#include "qeltclient/client.h"
#include "qeltclient/sync.h"
#include "support/hub_stand_in.h"
#include "vault/walk.h"
#include "vault_gen.h"

namespace {

namespace qc = qelt::qeltclient;

struct SyncedVault {
  std::string root;
  std::vector<qelt::bench::GeneratedNote> notes;
  std::unique_ptr<qelt::testsupport::StandInHub> hub;
  int stamp = 0;

  SyncedVault() {
    root = (std::filesystem::temp_directory_path() / "qelt-sync-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp");
    notes = qelt::bench::GenerateVault({.notes = 10000});
    qelt::bench::WriteVault(root, notes);
    hub = std::make_unique<qelt::testsupport::StandInHub>();
    hub->AddInvite("inv", "tok", "bench");
    auto joined = qc::JoinVault(hub->URL(), "inv", root);
    if (!joined) throw std::runtime_error(joined.error().Message());
    // The join pushes a bounded batch; the rest follow round by round.
    for (int remaining = joined->Remaining; remaining > 0;) {
      auto settle = qc::SyncVault(root);
      if (!settle) throw std::runtime_error(settle.error().Message());
      remaining = settle->Remaining;
    }
  }
  ~SyncedVault() { std::filesystem::remove_all(root); }
};

SyncedVault& Vault() {
  static SyncedVault* v = new SyncedVault();
  return *v;
}

void BM_SyncReadHashFloor(benchmark::State& state) {
  auto& v = Vault();
  for (auto _ : state) {
    auto files = qelt::vault::Walk(v.root);
    size_t n = 0;
    for (const auto& f : *files) {
      auto data = qelt::fileutil::ReadFile(f);
      benchmark::DoNotOptimize(qelt::merge::ContentHash(*data));
      ++n;
    }
    state.counters["notes"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_SyncReadHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncNoChange(benchmark::State& state) {
  auto& v = Vault();
  for (auto _ : state) {
    auto r = qc::SyncVault(v.root);
    if (!r || r->Pushed != 0) state.SkipWithError("round failed or moved notes");
  }
}
BENCHMARK(BM_SyncNoChange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncNoChangeIndex(benchmark::State& state) {
  auto& v = Vault();
  (void)qelt::index::reconcileOneShotThroughOwner(qelt::Context::Background(), v.root, "qelt sync");
  for (auto _ : state) {
    auto r = qc::SyncVault(v.root);
    if (!r) state.SkipWithError("round failed");
    if (!qelt::index::reconcileOneShotThroughOwner(qelt::Context::Background(), v.root, "qelt sync")) {
      state.SkipWithError("index failed");
    }
  }
}
BENCHMARK(BM_SyncNoChangeIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncPush4000(benchmark::State& state) {
  auto& v = Vault();
  for (auto _ : state) {
    state.PauseTiming();
    ++v.stamp;
    for (size_t i = 0; i < 4000; ++i) {
      std::ofstream f(v.root + "/" + v.notes[i].rel_path, std::ios::binary | std::ios::trunc);
      f << v.notes[i].content << "\nedit " << v.stamp << "\n";
    }
    state.ResumeTiming();
    auto r = qc::SyncVault(v.root);
    if (!r || r->Pushed != 4000) state.SkipWithError("round failed or pushed another count");
  }
}
BENCHMARK(BM_SyncPush4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
