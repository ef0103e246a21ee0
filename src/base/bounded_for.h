// Running one job per item with at most a given number in flight: a fixed crew of threads takes the
// indexes in turn, so a long list never holds a thread per item. Every job runs before the call
// returns. fn must be safe to call on several threads at once for different indexes; a job that
// writes only the slot of its own index needs no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qelt {

// Runs fn(i) for every i below n, at most limit at a time (1 when limit is below 1).
template <class F>
void BoundedFor(size_t n, int limit, F&& fn) {
  const size_t crew = std::min<size_t>(static_cast<size_t>(std::max(limit, 1)), n);
  if (crew <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  threads.reserve(crew);
  for (size_t t = 0; t < crew; t++) {
    threads.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    });
  }
}

}  // namespace qelt
