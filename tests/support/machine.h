// What the machine a test runs on, at the moment it runs, puts into the program's output: the host
// name of owner records and today's local date of new notes. Header-only.
#pragma once

#include <unistd.h>

#include <ctime>
#include <string>

namespace qelt::testsupport {

inline std::string Hostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Today in local time, as YYYY-MM-DD.
inline std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace qelt::testsupport
