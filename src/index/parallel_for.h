// Splitting a loop over indexes into contiguous ranges on a few threads of its own, all joined
// before it returns. For passes whose items are cheap and independent: fn must be safe to call on
// several threads at once for different indexes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace qelt::index {

// Runs fn(i) for every i below n, on up to workers threads, each taking at least minPerThread
// indexes: a short loop runs on the calling thread alone.
template <class F>
void ParallelFor(size_t n, int workers, size_t minPerThread, F fn) {
  const size_t threads =
      std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), n / std::max<size_t>(minPerThread, 1));
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::vector<std::thread> pool;
  const size_t chunk = (n + threads - 1) / threads;
  for (size_t t = 0; t < threads; t++) {
    const size_t lo = t * chunk, hi = std::min(n, lo + chunk);
    pool.emplace_back([lo, hi, &fn] {
      for (size_t i = lo; i < hi; i++) fn(i);
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace qelt::index
