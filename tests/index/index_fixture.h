// Helpers for the index tests: the shared temporary vault, file helpers and host name under this
// namespace, a pid that names no process, and polling for a condition.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/machine.h"
#include "support/temp_vault.h"

namespace qelt::index::testing {

using testsupport::Exists;
using testsupport::Hostname;
using testsupport::MtimeOf;
using testsupport::PermOf;
using testsupport::ReadAll;
using testsupport::SetAge;
using testsupport::TempVault;
using testsupport::WriteAll;

// A pid that surely names no process: a child that has exited and been reaped.
inline pid_t DeadPid() {
  auto c = testsupport::ChildProcess::Start({.binary = "true"});
  if (!c) return -1;
  c->Wait();
  return c->pid();
}

// Polls cond every 10 ms for at most `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qelt::index::testing
