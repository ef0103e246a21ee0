// Small file helpers for tests that look at what was written to disk. Header-only; each call stands
// alone, and none of them fails the test by itself: a missing file reads as "".
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qelt::testsupport {

// The whole file, byte for byte ("" when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content (its folder must exist).
inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Whether anything, a dangling link included, is at path.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The permission bits of path (following links), or 07777 when it cannot be read.
inline mode_t PermOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

inline struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Sets both file times to whole second sec.
inline void SetMtime(const std::string& path, time_t sec) {
  struct timeval tv[2];
  tv[0] = {sec, 0};
  tv[1] = tv[0];
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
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

}  // namespace qelt::testsupport
