// Helpers shared by the tests of op files, telemetry, lookups and the drain: an owned store on a
// temporary vault, captured log lines, the op files of a vault and a shorter telemetry period.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "index/ops.h"
#include "index/owner_lock.h"
#include "index/store.h"
#include "index/telemetry.h"
#include "index_fixture.h"

namespace qelt::index::testing {

// Collects the lines of the default logger while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The lines that contain every one of parts.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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

// A temporary vault with an index owned by this process ("qelt index").
class OwnedVault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lock = AcquireOneShotOwnerLock(v_.qelt(), "qelt index");
    ASSERT_TRUE(lock) << lock.error().Message();
    lock_ = *lock;
    auto s = OpenOwned(v_.root(), lock_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  Store& S() { return *store_; }
  std::string OpPath(const std::string& name) const { return v_.qelt() + "/ops/" + name; }
  void WriteOp(const std::string& name, const std::string& text) {
    mkdir((v_.qelt() + "/ops").c_str(), 0700);
    WriteAll(OpPath(name), text);
  }
  int64_t StoredInt(const std::string& sql) {
    int64_t v = -1;
    auto st = S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      auto r = db.QueryInt64(sql);
      v = r ? *r : -1;
      return Ok();
    });
    EXPECT_TRUE(st);
    return v;
  }

  TempVault v_;
  std::shared_ptr<OwnerLock> lock_;
  std::unique_ptr<Store> store_;
};

}  // namespace qelt::index::testing
