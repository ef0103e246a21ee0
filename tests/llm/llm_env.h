// Environment control for the model-client tests: every variable a client reads starts unset, and
// Set() changes one for the life of the fixture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.h"

extern char** environ;

namespace qelt::testsupport {

class ModelEnv {
 public:
  ModelEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e; e++) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("QELT_") || name.starts_with("ANTHROPIC_") || name.starts_with("AGENT_STANDIN_")) {
        names.push_back(name);
      }
    }
    for (const auto& n : names) Set(n, nullptr);
  }
  // Restored last set first, so a name set twice gets its original value back.
  ~ModelEnv() {
    while (!vars_.empty()) vars_.pop_back();
  }
  void Set(const std::string& name, const char* value) { vars_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace qelt::testsupport
