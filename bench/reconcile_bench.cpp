// The live index on a generated vault of 10k notes (and 1k): a cold full index, one incremental
// pass after one note's text changed (and after one gained a link), a pass over an unchanged
// vault, and the whole road from a note saved to the change being queryable while the vault
// watcher runs.
//
//   build/qelt_bench --benchmark_filter='Live'
//
// The incremental passes also report the median pass ("median_ms") and the slowest ("max_ms").
// BM_LiveSaveToQueryable reports "past_debounce_ms": the time from the save to the moment a
// full-text query finds the new word, less the watcher's debounce (50 ms here).
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "index/live_indexer.h"
#include "index/owner_lock.h"
#include "index/pipeline.h"
#include "index/reconcile.h"
#include "index/store.h"
#include "vault_gen.h"
#include "watch/watcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ix = qelt::index;

struct LiveVault {
  std::string root;
  std::vector<qelt::bench::GeneratedNote> notes;
  std::shared_ptr<ix::OwnerLock> lock;
  std::unique_ptr<ix::Store> store;
  int64_t stamp = 0;  // makes every edit unique and a second later than the last

  ~LiveVault() {
    if (store) (void)store->Close();
    if (lock) (void)lock->Release();
    std::filesystem::remove_all(root);
  }
  // Rewrites one note with a word no other note has, a second after its previous version. With
  // link, the note also gains a wikilink to the next note, which changes the graph.
  std::string Edit(size_t i, bool link = false) {
    const std::string word = "zzedit" + std::to_string(++stamp);
    const std::string p = root + "/" + notes[i].rel_path;
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << notes[i].content << "\n" << word << "\n";
      if (link) {
        const std::string& to = notes[(i + 1) % notes.size()].rel_path;
        f << "[[" << to.substr(0, to.size() - 3) << "]]\n";
      }
    }
    struct timeval tv[2];
    tv[0] = {::time(nullptr) + stamp, 0};
    tv[1] = tv[0];
    ::utimes(p.c_str(), tv);
    return word;
  }
  bool Finds(const std::string& word) {
    bool found = false;
    (void)store->ReadContext(qelt::Context::Background(), [&](ix::sql::DB& db) -> qelt::Status {
      auto n = db.QueryInt64("SELECT count(*) FROM search_index WHERE search_index MATCH ?", word);
      found = n && *n > 0;
      return qelt::Ok();
    });
    return found;
  }
};

std::unique_ptr<LiveVault> MakeVault(int n) {
  auto v = std::make_unique<LiveVault>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-live-XXXXXX").string();
  v->root = ::mkdtemp(tmpl.data());
  v->notes = qelt::bench::GenerateVault({.notes = n, .seed = 7});
  qelt::bench::WriteVault(v->root, v->notes);
  auto lock = ix::AcquireOwnerLock(v->root + "/.qelt", "qelt watch", false);
  if (!lock) return nullptr;
  v->lock = *lock;
  auto s = ix::OpenOwned(v->root, v->lock);
  if (!s) return nullptr;
  v->store = std::move(*s);
  return v;
}

void BM_LiveColdIndex(benchmark::State& state) {
  auto v = MakeVault(static_cast<int>(state.range(0)));
  if (!v) return state.SkipWithError("cannot open the index");
  for (auto _ : state) {
    state.PauseTiming();
    // A cold pass writes into an empty index.
    (void)v->store->Write([](ix::sql::Tx& tx) {
      return tx.ExecScript("DELETE FROM notes; DELETE FROM search_index; DELETE FROM nodes; DELETE FROM edges;");
    });
    state.ResumeTiming();
    auto r = ix::ReindexFull(*v->store, v->root);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
}

// One incremental pass after one note was edited: with link, the edit adds a link, so the graph
// and its communities are built again; without, only the note's text changes.
void incrementalPass(benchmark::State& state, bool link) {
  auto v = MakeVault(static_cast<int>(state.range(0)));
  if (!v) return state.SkipWithError("cannot open the index");
  ix::LiveIndexer li(*v->store, v->root);
  if (!li.Reconcile(true)) return state.SkipWithError("seeding failed");
  size_t i = 0;
  std::vector<double> passes;
  for (auto _ : state) {
    state.PauseTiming();
    (void)v->Edit(i++ % v->notes.size(), link);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = li.Reconcile(false);
    passes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->Changed != 1) return state.SkipWithError("the pass did not see the edit");
  }
  // The typical pass beside the mean: now and then an edit renumbers most communities, and that
  // pass rewrites most node rows.
  std::sort(passes.begin(), passes.end());
  state.counters["median_ms"] = passes[passes.size() / 2];
  state.counters["max_ms"] = passes.back();
}

void BM_LiveIncrementalOneNote(benchmark::State& state) { incrementalPass(state, false); }
void BM_LiveIncrementalOneLink(benchmark::State& state) { incrementalPass(state, true); }

void BM_LiveUnchangedPass(benchmark::State& state) {
  auto v = MakeVault(static_cast<int>(state.range(0)));
  if (!v) return state.SkipWithError("cannot open the index");
  ix::LiveIndexer li(*v->store, v->root);
  if (!li.Reconcile(true)) return state.SkipWithError("seeding failed");
  for (auto _ : state) {
    auto r = li.Reconcile(false);
    if (!r || r->Reindexed) return state.SkipWithError("unexpected write");
  }
}

void BM_LiveSaveToQueryable(benchmark::State& state) {
  constexpr auto debounce = 50ms;
  auto v = MakeVault(static_cast<int>(state.range(0)));
  if (!v) return state.SkipWithError("cannot open the index");
  ix::LiveIndexer li(*v->store, v->root);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  auto [ctx, cancel] = qelt::WithCancel(qelt::Context::Background());
  std::thread watcher([&, ctx = ctx] {
    (void)qelt::watch::Run(ctx, qelt::watch::Options{
                                    .Root = v->root,
                                    .Debounce = debounce,
                                    .OnReindex = [&](const qelt::watch::Pass& p)
                                        -> qelt::Result<qelt::watch::PassResult> {
                                      auto r = li.Reconcile(p.Authoritative);
                                      std::lock_guard<std::mutex> lk(mu);
                                      passes++;
                                      cv.notify_all();
                                      if (!r) return qelt::Fail(r.error());
                                      return qelt::watch::PassResult{.Reindexed = r->Reindexed};
                                    },
                                });
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return passes >= 1; });  // the startup pass seeded the cache
  }
  double totalPast = 0, worstPast = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string word = v->Edit(i++ % v->notes.size());
    while (!v->Finds(word)) std::this_thread::sleep_for(1ms);
    const double past = std::chrono::duration<double, std::milli>(Clock::now() - t0 - debounce).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    totalPast += past;
    worstPast = std::max(worstPast, past);
  }
  cancel();
  watcher.join();
  state.counters["past_debounce_ms"] = totalPast / static_cast<double>(state.iterations());
  state.counters["worst_past_debounce_ms"] = worstPast;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LiveColdIndex)->Apply(Sizes)->UseRealTime();
// Enough passes that the first after seeding, and the rare one that renumbers most communities,
// weigh what they do in a session of edits.
BENCHMARK(BM_LiveIncrementalOneNote)->Apply(Sizes)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LiveIncrementalOneLink)->Apply(Sizes)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LiveUnchangedPass)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_LiveSaveToQueryable)->Apply(Sizes)->UseManualTime()->Iterations(20);

}  // namespace
