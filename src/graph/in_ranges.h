// Splitting a loop over indexes into contiguous ranges, one per thread, for the graph module's
// passes that read a large graph: the outcome never depends on how many threads ran.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qelt::graph::detail {

// The number of contiguous ranges, one per thread, that a loop over n indexes is split into, with
// at least minPerThread indexes to a range: 1 for a short loop.
inline size_t RangeCount(size_t n, size_t minPerThread) {
  constexpr size_t kMaxThreads = 8;
  const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({kMaxThreads, cpus, n / std::max<size_t>(minPerThread, 1)}));
}

// Runs fn(t, lo, hi) for the ranges t < ranges that split [0, n) into contiguous, ascending pieces,
// each on a thread of its own (the first on the caller's; a range whose thread cannot be started
// runs there too). fn must be safe to run on several threads at once for different ranges; what it
// makes is put together by the caller in range order, so the outcome never depends on the threads.
template <class F>
void InRanges(size_t ranges, size_t n, F&& fn) {
  ranges = std::max<size_t>(ranges, 1);
  const size_t chunk = (n + ranges - 1) / ranges;
  auto run = [&fn, n, chunk](size_t t) { fn(t, std::min(n, t * chunk), std::min(n, t * chunk + chunk)); };
  std::vector<std::thread> pool;
  size_t started = 1;
  if (ranges > 1) {
    try {
      pool.reserve(ranges - 1);
      for (; started < ranges; started++) pool.emplace_back(run, started);
    } catch (const std::system_error&) {
      // Too few threads to be had: the caller's takes the ranges left over.
    }
  }
  run(0);
  for (size_t t = started; t < ranges; t++) run(t);
  for (auto& th : pool) th.join();
}

}  // namespace qelt::graph::detail
