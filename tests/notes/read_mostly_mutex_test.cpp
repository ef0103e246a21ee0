// The graph's reader-writer lock: readers never see a writer's half-done change, whether they come
// the fast way (after a read found no writer about) or the ordinary way (while a writer runs or
// has just withdrawn the fast way), and a writer waits for readers that are already in.
#include "graph/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qelt::graph::detail {
namespace {

TEST(ReadMostlyMutex, ReadersNeverSeeAHalfDoneWrite) {
  ReadMostlyMutex mu;
  // Written only under the exclusive lock, always left equal; volatile so that every read and
  // write really happens where the code puts it.
  volatile long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 6; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ReadMostlyMutex::ReadLock lk(mu);
        const long x = a;
        for (int spin = 0; spin < 20; spin++) std::atomic_signal_fence(std::memory_order_seq_cst);
        const long y = b;
        if (x != y) torn++;
        reads++;
      }
    });
  }
  // Writes in bursts between stretches of reading, so the fast way is taken and withdrawn often.
  for (int round = 0; round < 300; round++) {
    while (reads.load() < round * 20) std::this_thread::yield();
    for (int w = 0; w < 5; w++) {
      std::unique_lock lk(mu);
      a = a + 1;
      for (int spin = 0; spin < 20; spin++) std::atomic_signal_fence(std::memory_order_seq_cst);
      b = b + 1;
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 1500);
  EXPECT_EQ(b, 1500);
}

TEST(ReadMostlyMutex, WriterWaitsForAFastReader) {
  ReadMostlyMutex mu;
  { ReadMostlyMutex::ReadLock first(mu); }  // a first read opens the fast way
  std::atomic<bool> reading{false}, wrote{false};
  std::thread reader([&] {
    ReadMostlyMutex::ReadLock lk(mu);
    reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(wrote.load());
  });
  while (!reading.load()) std::this_thread::yield();
  {
    std::unique_lock lk(mu);
    wrote = true;
  }
  reader.join();
}

}  // namespace
}  // namespace qelt::graph::detail
