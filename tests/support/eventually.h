// Waits for a condition that another thread or process makes true, by polling it every 10 ms for at
// most a bound. For conditions nothing can be waited on for (a file appearing, a row written by a
// server's own thread); the bound keeps a test that fails from hanging. Header-only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qelt::testsupport {

// The bound of a wait for something that should happen soon: 20 s, or $QELT_TEST_WAIT_MS. It is
// only reached when the test fails, so it is generous enough for a loaded two-core machine.
inline std::chrono::milliseconds DefaultWait() {
  if (const char* v = std::getenv("QELT_TEST_WAIT_MS"); v != nullptr && *v != '\0') {
    if (const long ms = std::strtol(v, nullptr, 10); ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(20000);
}

// True as soon as cond() is, false when it still is not after limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = DefaultWait()) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qelt::testsupport
