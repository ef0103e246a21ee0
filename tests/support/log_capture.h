// Collects the lines of the default logger while it lives, for tests of what a module warns about.
// Header-only. Only one may live at a time (it owns the logger's sink); its methods may be called
// from any thread.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qelt::testsupport {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  // How many lines contain needle.
  size_t Count(std::string_view needle) const { return Matching({needle}).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qelt::testsupport
