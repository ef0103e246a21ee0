// The test agent host (agent_host.mjs beside this file): the agent clients and Claude Code's hook
// runner as Qelt relies on them, driven from a test. Each run gets a HOME and a TMPDIR of its own
// (temporary folders that live as long as the AgentHost), so the per-user client files and the
// Stop hook's markers never touch the real ones. Header-only.
//
//   AgentHost host;
//   if (!host.available()) GTEST_SKIP() << host.missing();
//   RunQelt({.args = {"install", vault}, .env = host.env()});
//   auto seen = host.Server("claude-code", project);   // {"command", "args", "tools", "calls"}
//   auto start = host.SessionStart(project);          // {"runs": [{"additionalContext", ...}]}
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::testsupport {

class AgentHost {
 public:
  AgentHost() {
    node_ = FindInPath("node");
    python_ = FindInPath("python3");
  }

  bool available() const { return missing().empty(); }
  std::string missing() const {
    if (node_.empty()) return "node is not installed";
    if (python_.empty()) return "python3 is not installed";
    if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
      return "node_modules is missing: run scripts/setup.sh";
    }
    return "";
  }

  const std::string& home() const { return home_.root(); }
  const std::string& tmp() const { return tmp_.root(); }

  // The environment every process of the test runs with: this host's HOME and TMPDIR.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home()}, {"TMPDIR", tmp()}, {"QELT_MCP_TOKEN", std::nullopt}};
  }

  // Starts the client's registered server, lists its tools and makes the calls.
  nlohmann::json Server(const std::string& client, const std::string& projectDir,
                        const nlohmann::json& calls = nlohmann::json::array()) {
    const std::string callsFile = tmp_.Path("calls.json");
    std::ofstream(callsFile) << calls.dump();
    return run({"server", client, projectDir, callsFile});
  }
  nlohmann::json SessionStart(const std::string& projectDir, const std::string& source = "startup") {
    return run({"session-start", projectDir, source});
  }
  nlohmann::json Stop(const std::string& projectDir, const std::string& sessionID, const std::string& transcript) {
    return run({"stop", projectDir, sessionID, transcript});
  }

  // The last run's standard error (the host's own failures).
  const std::string& lastErr() const { return lastErr_; }

 private:
  nlohmann::json run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QELT_SOURCE_DIR) + "/tests/support/agent_host.mjs");
    auto r = RunQelt({.args = args, .env = env(), .timeout = std::chrono::seconds(60), .binary = node_});
    lastErr_ = r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || j.is_discarded()) return nlohmann::json{{"host_error", r.err + r.out}};
    return j;
  }

  std::string node_, python_;
  TempVault home_, tmp_;
  std::string lastErr_;
};

}  // namespace qelt::testsupport
