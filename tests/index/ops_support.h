// Helpers shared by the tests of op files, telemetry, lookups and the drain: the shared owned-vault
// fixture and log capture under this namespace, the op files of a vault and a shorter telemetry
// period.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "index/telemetry.h"
#include "index_fixture.h"
#include "support/log_capture.h"
#include "support/owned_vault.h"

namespace qelt::index::testing {

using testsupport::LogCapture;
using testsupport::OwnedVault;

// Sets the telemetry period while it lives.
class FlushIntervalScope {
 public:
  explicit FlushIntervalScope(std::chrono::milliseconds d) : prev_(TelemetryFlushInterval()) {
    SetTelemetryFlushInterval(d);
  }
  ~FlushIntervalScope() { SetTelemetryFlushInterval(prev_); }

 private:
  std::chrono::milliseconds prev_;
};

// Every entry of the vault's ops folder, hidden ones included, sorted.
inline std::vector<std::string> OpsEntries(const TempVault& v) {
  std::vector<std::string> out;
  DIR* d = opendir((v.qelt() + "/ops").c_str());
  if (!d) return out;
  while (auto* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qelt::index::testing
