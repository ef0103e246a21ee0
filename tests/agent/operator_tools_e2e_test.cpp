// qelt_health and qelt_reindex on a real `qelt mcp` process: over standard input/output with the
// npm MCP client, and qelt_reindex's throttle over HTTP.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "support/child_process.h"
#include "support/health_vault.h"

namespace qelt::agenttest {
namespace {

using nlohmann::json;

// Client script run by node. It receives the `qelt` binary and the vault path, makes the tool
// calls and prints one JSON object, whose keys (health, stale, reindex and so on) the stdio test
// reads one by one.
const std::string kScript = std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_operator.mjs";

// Gives each test a vault and a code repository with known findings, both indexed by separate CLI
// runs that have ended before a server starts. The server under test can then take over the index
// itself.
class OperatorTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteHealthVault(dir_, hv_));
    ASSERT_EQ(testsupport::RunQelt({"index", hv_.vault}).exit_code, 0);
    // Indexes the same repository that the tests later hand to the server in QELT_CODE_ROOTS, so
    // the server begins with code data that is up to date.
    auto code = testsupport::RunQelt({"code", "reindex", hv_.vault, "--root", hv_.repo});
    ASSERT_EQ(code.exit_code, 0) << code.err;
  }
  TempVault dir_;
  testsupport::HealthVault hv_;
};

// Unwraps a tool result whose text is itself a JSON document. It uses EXPECT because the ASSERT
// macros need a function that returns void; without a text it returns null.
json text(const json& r) {
  EXPECT_TRUE(r.contains("text")) << r;
  return r.contains("text") ? json::parse(r["text"].get<std::string>()) : json();
}

TEST_F(OperatorTools, HealthAndReindexOverStdio) {
  const std::string node = testsupport::FindInPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
  }
  // `binary` replaces `qelt` with node, so the first argument is the script and the `qelt` path is
  // only passed on to it.
  auto r = testsupport::RunQelt({.args = {kScript, testsupport::QeltBinary(), hv_.vault},
                                 .env = {{"QELT_CODE_ROOTS", hv_.repo}},
                                 .timeout = std::chrono::seconds(60),
                                 .binary = node});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json out = json::parse(r.out);

  // Compared as raw text, which also fixes the key order, the order of the findings and the
  // compact form. Parsing first would hide a change in any of these.
  EXPECT_EQ(out["health"]["text"],
            R"({"counts":{"contradiction":1,"dead_ref":1,"overdue":1},"findings":[)"
            R"({"note_id":"retry-a","path":"gotchas/retry-a.md","issue":"contradiction","detail":"guidance may conflict with [[retry-b]]"},)"
            R"({"note_id":"cache-invalidation","path":"gotchas/cache-invalidation.md","issue":"dead_ref","detail":"pkg/store/old_cache.go"},)"
            R"({"note_id":"cache-invalidation","path":"gotchas/cache-invalidation.md","issue":"overdue","detail":"review_by 2000-01-01"}]})");

  // Edited on disk: only the stale-index finding (this server owns the index, so no no-owner).
  const json stale = text(out["stale"]);
  EXPECT_EQ(stale["counts"], json::parse(R"({"stale-index":1})"));
  ASSERT_EQ(stale["findings"].size(), 1u) << stale;
  EXPECT_EQ(stale["findings"][0]["issue"], "stale-index");
  EXPECT_EQ(stale["findings"][0]["note_id"], "");
  const json staleOverdue = text(out["staleOverdue"]);
  // No finding is listed, yet the counts still report stale-index, so a caller that filters can
  // see that the answer rests on an old index.
  EXPECT_TRUE(staleOverdue["findings"].is_null()) << staleOverdue;
  EXPECT_EQ(staleOverdue["counts"], json::parse(R"({"stale-index":1})"));

  const json re = text(out["reindex"]);
  EXPECT_EQ(re["reindexed"], true) << re;
  EXPECT_EQ(re["changed"], 1);
  EXPECT_EQ(re["added"], 0);
  EXPECT_EQ(re["removed"], 0);
  EXPECT_TRUE(re["ms"].is_number_integer());
  EXPECT_GT(re["nodes"].get<int>(), 0);
  EXPECT_TRUE(re["edges"].is_number_integer());
  // Code indexing is on: the owner's incremental code reindex counts (nothing changed in the repo).
  EXPECT_EQ(re["code_files"], 0) << re;
  EXPECT_EQ(re["code_symbols"], 0);
  EXPECT_EQ(re["code_edges"], 0);
  EXPECT_FALSE(re.contains("throttled"));

  // The filter lists one kind; the counts still cover every stored kind (the contradiction is gone).
  const json dead = text(out["afterReindex"]);
  // The reindex took in the edited note, so the counts go from three kinds to two.
  EXPECT_EQ(dead["counts"], json::parse(R"({"dead_ref":1,"overdue":1})")) << dead;
  ASSERT_EQ(dead["findings"].size(), 1u);
  EXPECT_EQ(dead["findings"][0]["detail"], "pkg/store/old_cache.go");

  // With no findings the counts are an empty object, while the findings are null and not an empty
  // array.
  EXPECT_EQ(out["clean"]["text"], R"({"counts":{},"findings":null})");
}

// Two calls in quick succession: the first does the work, and the second must get that result
// back, marked as throttled.
TEST_F(OperatorTools, ReindexOverHTTPIsThrottledForFiveSeconds) {
  const int port = FreePort();
  auto server = testsupport::ChildProcess::Start(
      {.args = {"mcp", "--vault", hv_.vault, "--http", "127.0.0.1:" + std::to_string(port)},
       .env = {{"QELT_MCP_TOKEN", std::nullopt}, {"QELT_CODE_ROOTS", hv_.repo}}});
  ASSERT_TRUE(server);
  // The awaited line shows that the server is listening and runs without authentication, which the
  // requests below rely on as they send no token.
  ASSERT_TRUE(server->WaitForStderr("/mcp (auth: false)", std::chrono::seconds(20))) << server->Stderr();
  // Each call opens its own connection, so the throttle has to hold across clients and not just
  // within one. The long read timeout leaves room for a full reindex before the reply.
  auto reindex = [&](const std::string& id) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto res = cli.Post("/mcp", {{"Accept", "application/json, text/event-stream"}},
                        Call(id, "tools/call", R"({"name":"qelt_reindex","arguments":{}})"), "application/json");
    EXPECT_TRUE(res);
    return res ? ToolText(json::parse(res->body)) : json();
  };
  const json first = reindex("1");
  EXPECT_FALSE(first.contains("throttled")) << first;
  EXPECT_TRUE(first.contains("code_files")) << first;
  const json second = reindex("2");
  EXPECT_EQ(second["throttled"], true) << second;
  EXPECT_EQ(second["note"],
            "a reindex ran moments ago; this is that pass's result. Retry in a few seconds to force a fresh one.");
  // The repeated answer leaves out the code counts, which the first one had.
  EXPECT_FALSE(second.contains("code_files")) << second;
  server->Signal(SIGTERM);
  server->Wait();
}

}  // namespace
}  // namespace qelt::agenttest
