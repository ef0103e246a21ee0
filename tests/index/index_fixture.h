// Helpers for the index tests: the shared temporary vault, file helpers, host name and polling for a
// condition under this namespace, and a pid that names no process.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/machine.h"
#include "support/temp_vault.h"

namespace qelt::index::testing {

using testsupport::Eventually;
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

}  // namespace qelt::index::testing
