// Sets (or unsets) an environment variable for the life of the guard and restores what was there.
// Header-only. The environment is the process's: not for tests that run threads reading it.
//
//   ScopedEnv v("QELT_VERSION", "3.1.4");      // set
//   ScopedEnv u("QELT_SOURCE_URL", nullptr);   // unset (std::nullopt too)
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace qelt::testsupport {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A null value unsets the variable.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qelt::testsupport
