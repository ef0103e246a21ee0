// A reader-writer lock for data that is written in one burst and then read by many threads at once,
// as a graph is: built, then published to readers.
//
// A plain reader-writer lock makes every reader update one shared counter, so readers on many
// cores queue on that cache line even though none of them waits for another. Here, once a reader
// has found no writer about, later readers announce themselves in one of many per-thread counters
// (each on its own cache line) instead, and take nothing shared. The next writer withdraws that
// fast way, waits until every announced reader has left, and then runs alone as usual; readers that
// come meanwhile take the ordinary shared lock and wait for it.
//
// Writers use lock()/unlock() (std::unique_lock works); readers hold a ReadLock. Not re-entrant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <thread>

namespace qelt::graph::detail {

class ReadMostlyMutex {
  static constexpr size_t kCounters = 64;
  struct alignas(64) Counter {
    std::atomic<uint32_t> readers{0};
  };

 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() {
    mu_.lock();
    if (fast_.load(std::memory_order_relaxed)) Withdraw();
  }
  void unlock() { mu_.unlock(); }

  // Shared ownership for one reader, released when it goes out of scope.
  class ReadLock {
   public:
    explicit ReadLock(ReadMostlyMutex& m) : m_(m) {
      if (m_.fast_.load(std::memory_order_seq_cst)) {
        Counter& c = m_.counters_[ThreadSlot()];
        c.readers.fetch_add(1, std::memory_order_seq_cst);
        // A writer clears fast_ before it looks at the counters: either it sees this reader, or
        // this reader sees that it must take the ordinary way.
        if (m_.fast_.load(std::memory_order_seq_cst)) {
          counter_ = &c;
          return;
        }
        c.readers.fetch_sub(1, std::memory_order_release);
      }
      m_.mu_.lock_shared();
      // No writer can run while this shared lock is held, so readers may take the fast way from now.
      if (!m_.fast_.load(std::memory_order_relaxed)) m_.fast_.store(true, std::memory_order_seq_cst);
    }
    ~ReadLock() {
      if (counter_) {
        counter_->readers.fetch_sub(1, std::memory_order_release);
      } else {
        m_.mu_.unlock_shared();
      }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

   private:
    ReadMostlyMutex& m_;
    Counter* counter_ = nullptr;
  };

 private:
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kCounters;
    return slot;
  }

  // Under the exclusive lock: no new reader takes the fast way, and those that did have left.
  // Readers mostly leave at once; one that stays (a long scan of the graph) is waited for asleep, so
  // that the wait takes no CPU from the readers it waits for.
  void Withdraw() {
    fast_.store(false, std::memory_order_seq_cst);
    for (Counter& c : counters_) {
      for (int tries = 0; c.readers.load(std::memory_order_acquire) != 0; tries++) {
        if (tries < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(tries < 256 ? 20 : 200));
        }
      }
    }
  }

  std::shared_mutex mu_;
  std::atomic<bool> fast_{false};
  Counter counters_[kCounters];
};

}  // namespace qelt::graph::detail
