// `qelt mcp` driven by the real MCP client library (npm @modelcontextprotocol/sdk), over standard
// input/output and over HTTP.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "mcp/contract.h"
#include "support/child_process.h"

namespace qelt::agenttest {
namespace {

const std::string kScript = std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_client.mjs";

class MCPSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    node = testsupport::FindInPath("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
      GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
    }
    Seed(vault);
  }

  nlohmann::json run(std::vector<std::string> args) {
    args.insert(args.begin(), kScript);
    auto r = testsupport::RunQelt({.args = args, .env = {{"QELT_MCP_TOKEN", std::nullopt}},
                                   .timeout = std::chrono::seconds(60), .binary = node});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  void check(const nlohmann::json& j) {
    EXPECT_EQ(j["server"], nlohmann::json::parse(R"({"name":"qelt","version":"0.1.0"})"));
    EXPECT_EQ(j["instructions"], std::string(mcp::Contract()));
    EXPECT_TRUE(j["capabilities"].contains("tools"));
    EXPECT_EQ(j["pinged"], true);
    ASSERT_EQ(j["tools"].size(), 17u);
    EXPECT_EQ(j["tools"][0], "qelt_search");
    EXPECT_GE(j["search"]["cards"].get<int>(), 1) << j;
    EXPECT_LE(j["search"]["tokens"].get<int>(), 150);
    EXPECT_EQ(j["blank"]["code"], -32602);
    EXPECT_NE(j["blank"]["message"].get<std::string>().find("query is required"), std::string::npos);
    EXPECT_EQ(j["resources"].size(), 4u);
    EXPECT_EQ(j["contractMatches"], true);
  }

  std::string node;
  TempVault vault;
};

TEST_F(MCPSDK, StdioClient) { check(run({"stdio", testsupport::QeltBinary(), vault.root()})); }

TEST_F(MCPSDK, StreamableHTTPClient) {
  const int port = FreePort();
  auto server = testsupport::ChildProcess::Start(
      {.args = {"mcp", "--vault", vault.root(), "--http", "127.0.0.1:" + std::to_string(port)},
       .env = {{"QELT_MCP_TOKEN", std::nullopt}}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForStderr("/mcp (auth: false)", std::chrono::seconds(20))) << server->Stderr();
  check(run({"http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}));
}

}  // namespace
}  // namespace qelt::agenttest
