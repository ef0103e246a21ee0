// Waits for a condition that another thread or process makes true, by polling it every 10 ms for at
// most a bound. For conditions nothing can be waited on for (a file appearing, a row written by a
// server's own thread); the bound keeps a test that fails from hanging. Header-only.
#pragma once

#include <chrono>
#include <thread>

namespace qelt::testsupport {

// True as soon as cond() is, false when it still is not after limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qelt::testsupport
