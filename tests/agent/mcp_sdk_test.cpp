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

// SetUp() settles node and the vault, run() starts a client script and turns its output into JSON,
// and check() judges that JSON. The stdio and HTTP tests share check(), so both transports are
// held to the same answers.
class MCPSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    node = testsupport::FindInPath("node");
    // GTEST_SKIP returns from SetUp(), so neither the seeding below nor the test body runs on a
    // machine without node.
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
      GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
    }
    Seed(vault);
  }

  nlohmann::json run(std::vector<std::string> args, const std::string& script = kScript) {
    // The program started is node, not qelt, so the script path has to come before the script's
    // own arguments.
    args.insert(args.begin(), script);
    auto r = testsupport::RunQelt({.args = args, .env = {{"QELT_MCP_TOKEN", std::nullopt}},
                                   .timeout = std::chrono::seconds(60), .binary = node});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // With exceptions off, output that is not JSON gives a discarded value, and the failure can
    // show both output streams of the script.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  // j is const, and operator[] on a const object needs the key to exist, so the script's report
  // must hold each key read here.
  void check(const nlohmann::json& j) {
    EXPECT_EQ(j["server"], nlohmann::json::parse(R"({"name":"qelt","version":"0.1.0"})"));
    EXPECT_EQ(j["instructions"], std::string(mcp::Contract()));
    EXPECT_TRUE(j["capabilities"].contains("tools"));
    EXPECT_EQ(j["pinged"], true);
    // The count is asserted before the first tool is read. A failed assert leaves check() at this
    // point.
    ASSERT_EQ(j["tools"].size(), 17u);
    EXPECT_EQ(j["tools"][0], "qelt_search");
    // Both bounds are needed: an empty result would also stay within the token limit.
    EXPECT_GE(j["search"]["cards"].get<int>(), 1) << j;
    EXPECT_LE(j["search"]["tokens"].get<int>(), 150);
    EXPECT_EQ(j["blank"]["code"], -32602);
    // The message is searched rather than compared, so text placed around it by the client library
    // does no harm.
    EXPECT_NE(j["blank"]["message"].get<std::string>().find("query is required"), std::string::npos);
    EXPECT_EQ(j["resources"].size(), 4u);
    EXPECT_EQ(j["contractMatches"], true);
  }

  std::string node;
  TempVault vault;
};

// No server is started here: the script receives the server's binary and the vault as arguments.
TEST_F(MCPSDK, StdioClient) { check(run({"stdio", testsupport::QeltBinary(), vault.root()})); }

TEST_F(MCPSDK, StreamableHTTPClient) {
  // The same port number goes into the server's --http address and the client's URL.
  const int port = FreePort();
  auto server = testsupport::ChildProcess::Start(
      {.args = {"mcp", "--vault", vault.root(), "--http", "127.0.0.1:" + std::to_string(port)},
       .env = {{"QELT_MCP_TOKEN", std::nullopt}}});
  ASSERT_TRUE(server);
  // The client starts after the server has announced its endpoint; connecting earlier could fail
  // merely because nothing listens yet. The awaited text also shows that the server runs without a
  // token.
  ASSERT_TRUE(server->WaitForStderr("/mcp (auth: false)", std::chrono::seconds(20))) << server->Stderr();
  check(run({"http", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}));
}

// Each argument of the wrong JSON type is refused with -32602 naming it and the type it needs, never
// read as the argument's default; a required argument may not be left out.
TEST_F(MCPSDK, ArgumentsOfTheWrongTypeAreRefused) {
  // This script takes no transport word, just the binary and the vault.
  auto j = run({testsupport::QeltBinary(), vault.root()}, std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_args.mjs");
  struct Case {
    const char* key;
    const char* message;
    const char* data;
  };
  // Each key names one call in the script's report. The data holds "got" when a value was sent;
  // the two rows for a missing argument have none. A fraction is still a "number" in data, while
  // the message is more exact.
  const std::vector<Case> cases = {
      {"limitAsText", "argument \"limit\" must be an integer, not a string",
       R"({"argument":"limit","expected":"integer","got":"string"})"},
      {"budgetAsBool", "argument \"budget\" must be an integer, not a boolean",
       R"({"argument":"budget","expected":"integer","got":"boolean"})"},
      {"sinceAsDate", "argument \"since\" must be an integer, not a string",
       R"({"argument":"since","expected":"integer","got":"string"})"},
      {"sinceWithFraction", "argument \"since\" must be an integer, not a number with a fraction",
       R"({"argument":"since","expected":"integer","got":"number"})"},
      {"sinceMissing", "since is required (an integer)", R"({"argument":"since","expected":"integer"})"},
      {"appendWithoutType", "type is required: one of note, decision, gotcha, post-mortem, entity, concept, map",
       R"({"argument":"type","expected":"string"})"},
      {"tagsNotStrings", "argument \"tags\" must be an array of strings, not an array holding something other than "
                         "strings",
       R"({"argument":"tags","expected":"array","got":"array"})"},
      {"idAsNumber", "argument \"id\" must be a string, not an integer",
       R"({"argument":"id","expected":"string","got":"integer"})"},
      {"dryRunAsText", "argument \"dry_run\" must be a boolean, not a string",
       R"({"argument":"dry_run","expected":"boolean","got":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // j is not const, so a key the script left out becomes null, and value() on null throws. A
    // dropped case therefore fails the test.
    const auto& got = j[c.key];
    EXPECT_EQ(got.value("code", 0), -32602) << got;
    EXPECT_NE(got.value("message", "").find(c.message), std::string::npos) << got;
    // The whole object is compared, so an additional member would fail too.
    EXPECT_EQ(got["data"], nlohmann::json::parse(c.data)) << got;
  }
  // Nothing was written by the refused write-backs.
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/notes/untyped-write-back.md"));
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/notes/tagged.md"));

  // A whole number written as 1.0 is an integer: one card.
  auto cards = nlohmann::json::parse(j["limitWhole"].value("text", "{}"), nullptr, false);
  // A reply without text falls back to {}, which has no cards, and the test stops here before it
  // counts them.
  ASSERT_TRUE(cards.contains("cards")) << j["limitWhole"];
  EXPECT_EQ(cards["cards"].size(), 1u) << cards;

  // The schema names the note types it takes.
  EXPECT_EQ(j["appendSchema"]["properties"]["type"],
            nlohmann::json::parse(R"({"type":"string","enum":["note","decision","gotcha","post-mortem","entity",)"
                                  R"("concept","map"]})"));
  // Arrays compare in order, so type has to come before title.
  EXPECT_EQ(j["appendSchema"]["required"], nlohmann::json::parse(R"(["type","title"])"));
}

}  // namespace
}  // namespace qelt::agenttest
