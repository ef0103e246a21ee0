// Helpers for the index tests: temporary vaults, raw file access, a pid that names no process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qelt::index::testing {

class TempVault {
 public:
  TempVault() {
    char tmpl[] = "/tmp/qelt-index-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    root_ = d;
  }
  ~TempVault() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string qelt() const { return root_ + "/.qelt"; }
  std::string db() const { return root_ + "/.qelt/qelt.db"; }
  std::string lock() const { return root_ + "/.qelt/owner.lock"; }
  void MakeQeltDir(mode_t mode = 0700) const {
    mkdir(qelt().c_str(), mode);
    chmod(qelt().c_str(), mode);
  }

 private:
  std::string root_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t PermOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets both file times to `ago` before now.
inline void SetAge(const std::string& path, std::chrono::seconds ago) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct timeval tv[2];
  tv[0].tv_sec = now.tv_sec - ago.count();
  tv[0].tv_usec = now.tv_usec;
  tv[1] = tv[0];
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

inline struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

inline std::string Hostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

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
