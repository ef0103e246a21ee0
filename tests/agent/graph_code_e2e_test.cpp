// `qelt mcp` serving the graph and code tools and the resources to the real MCP client library
// (npm @modelcontextprotocol/sdk) and to raw JSON-RPC lines, over a vault indexed by `qelt index`
// and `qelt code reindex`.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "mcp/contract.h"
#include "support/child_process.h"

namespace qelt::agenttest {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written
using testsupport::RunQelt;

void seedAndIndex(const TempVault& v) {
  v.Write("decisions/use-sqlite.md",
          "---\nid: use-sqlite\ntype: decision\ntitle: Use SQLite\ntags: [storage]\n---\nSearch goes through "
          "`Store.Search`. See [[cache-invalidation]].\n");
  v.Write("notes/cache-invalidation.md",
          "---\nid: cache-invalidation\ntitle: Cache invalidation\n---\nCall `FlushAll` after a write.\n");
  v.Write("notes/wal-mode.md", "---\nid: wal-mode\ntitle: WAL mode\ntags: [storage]\n---\nWrite-ahead log.\n");
  v.Write("src/store/store.go",
          "package store\n\ntype Store struct{}\n\nfunc (s *Store) Search(q string) []string {\n\treturn "
          "s.lookup(q)\n}\n\nfunc (s *Store) lookup(q string) []string { return nil }\n\nfunc FlushAll() {}\n");
  auto idx = RunQelt(std::vector<std::string>{"index", v.root()});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  // No config file is written, so the folder to parse comes from the environment.
  auto code = RunQelt({.args = {"code", "reindex", v.root()}, .env = {{"QELT_CODE_ROOTS", v.Path("src")}}});
  ASSERT_EQ(code.exit_code, 0) << code.err;
}

// A tool or resource answers with JSON inside a text string, so it needs this second parse.
json text(const nlohmann::json& item) { return json::parse(item.at("text").get<std::string>()); }

TEST(GraphCodeE2E, SDKClient) {
  const std::string node = testsupport::FindInPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
  }
  TempVault vault;
  seedAndIndex(vault);
  // node is the program run here; the script gets the qelt binary and the vault as its arguments
  // and prints one JSON object with the replies by name.
  auto r = RunQelt({.args = {std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_graph.mjs",
                             testsupport::QeltBinary(), vault.root()},
                    .env = {{"QELT_EMBED_ENDPOINT", std::nullopt}, {"QELT_RERANK_ENDPOINT", std::nullopt}},
                    .timeout = std::chrono::seconds(60),
                    .binary = node});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exceptions are off, so output that is not JSON fails the next assertion with both streams
  // shown instead of throwing.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;

  json nb = text(j["neighbors"]);
  // Three nodes: cache-invalidation by its link, the storage tag, and wal-mode behind that tag.
  // The last edge runs from wal-mode to the tag, so it is walked backwards and reported as "in".
  ASSERT_EQ(nb["count"], 3) << j["neighbors"];
  EXPECT_EQ(nb["neighbors"][2]["id"], "wal-mode");
  EXPECT_EQ(nb["neighbors"][2]["direction"], "in");
  EXPECT_EQ(text(j["community"])["size"].get<size_t>(), text(j["community"])["members"].size());
  EXPECT_EQ(text(j["overview"])["count"].get<size_t>(), text(j["overview"])["communities"].size());

  json card = text(j["codeSearch"])["symbols"][0];
  EXPECT_EQ(card["loc"], "src/store/store.go:11");
  // Counts the notes that name FlushAll: cache-invalidation does.
  EXPECT_EQ(card["notes"], 1);
  EXPECT_EQ(card["snippet"], "func [FlushAll]");
  json cn = text(j["codeNeighbors"]);
  // A symbol without callers must give an empty array, not null.
  EXPECT_EQ(cn["callers"], json::array());
  EXPECT_EQ(cn["callees"][0]["name"], "Store.lookup");
  json cc = text(j["codeContext"]);
  EXPECT_EQ(cc["symbols"][0]["name"], "Store.Search");
  ASSERT_EQ(cc["notes"].size(), 1u);
  EXPECT_EQ(cc["notes"][0]["id"], "use-sqlite");

  ASSERT_EQ(j["resources"].size(), 4u);
  const std::vector<std::string> uris = {"qelt://capabilities", "qelt://contract", "qelt://community", "qelt://stats"};
  for (size_t i = 0; i < uris.size(); i++) EXPECT_EQ(j["resources"][i]["uri"], uris[i]);
  EXPECT_EQ(j["qelt://contract"]["text"], j["instructions"]);
  EXPECT_EQ(j["qelt://contract"]["mimeType"], "text/markdown");
  json caps = text(j["qelt://capabilities"]);
  // The vault is given by its folder name, not its full path.
  EXPECT_EQ(caps["vault"], std::filesystem::path(vault.root()).filename().string());
  EXPECT_EQ(caps["tools"].size(), 17u);
  // The three Markdown files; the Go file is not counted as a note.
  EXPECT_EQ(caps["counts"]["notes"], 3);
  EXPECT_EQ(text(j["qelt://community"])["communities"], text(j["overview"])["communities"]);
  json stats = text(j["qelt://stats"]);
  EXPECT_EQ(stats["vectors"]["active"], false);
  // With no vectors stored the percentage is 0.
  EXPECT_EQ(stats["vectors"]["fresh_pct"], 0);
  EXPECT_EQ(j["qelt://nope"]["code"], -32602);
  EXPECT_EQ(j["qelt://nope"]["data"], "qelt://nope");
}

TEST(GraphCodeE2E, RawStdioLines) {
  TempVault vault;
  seedAndIndex(vault);
  auto tool = [](const std::string& id, const std::string& name, const std::string& args) {
    return Call(id, "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}");
  };
  // Four requests, one per line. The second query has 4097 bytes, one over the limit, and its
  // failure must not stop the two after it.
  const std::string input = tool("1", "qelt_neighbors", R"({"id":"use-sqlite"})") + "\n" +
                            tool("2", "qelt_code_search", R"({"query":")" + std::string(4097, 'x') + R"("})") +
                            "\n" + tool("3", "qelt_code_search", R"({"query":"FlushAll"})") + "\n" +
                            Call("4", "resources/read", R"({"uri":"qelt://unknown"})") + "\n";
  auto r = RunQelt({.args = {"mcp", "--vault", vault.root()}, .stdin_data = input});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = testsupport::SplitLines(r.out);
  // One reply per request, and the checks below take them in request order.
  ASSERT_EQ(lines.size(), 4u) << r.out;

  auto first = nlohmann::json::parse(lines[0]);
  // Kept as text so that the order of the keys can be checked. The fragments stop after depth,
  // which leaves the fields that follow it open.
  const std::string nb = first["result"]["content"][0]["text"];
  EXPECT_TRUE(nb.starts_with(R"({"center":{"community":)")) << nb;
  EXPECT_NE(nb.find(R"("neighbors":[{"id":"tag:storage","kind":"tag","title":"storage","relation":"tagged",)"
                    R"("direction":"out","depth":1,)"),
            std::string::npos)
      << nb;
  EXPECT_NE(nb.find(R"("id":"cache-invalidation","kind":"note","title":"Cache invalidation",)"
                    R"("path":"notes/cache-invalidation.md","relation":"references","direction":"out","depth":1,)"),
            std::string::npos)
      << nb;
  // Without a depth the walk is one hop: the tag and cache-invalidation make 2, and wal-mode, two
  // hops away, is left out.
  EXPECT_TRUE(nb.ends_with(R"(,"total":2,"truncated":false})")) << nb;

  EXPECT_EQ(nlohmann::json::parse(lines[1])["error"]["message"],
            "query is too long: 4097 bytes, maximum 4096. Send the few words you are actually searching for, not a "
            "whole document.");
  const std::string cs = nlohmann::json::parse(lines[2])["result"]["content"][0]["text"];
  // The prefix ends at the score key, so the value of the score is not pinned.
  EXPECT_TRUE(cs.starts_with(R"({"count":1,"symbols":[{"id":"code:src/store/store.go#FlushAll","kind":"func",)"
                             R"("lang":"go","line":11,"loc":"src/store/store.go:11","name":"FlushAll","notes":1,)"
                             R"("path":"src/store/store.go","score":)"))
      << cs;
  EXPECT_EQ(nlohmann::json::parse(lines[3])["error"],
            nlohmann::json::parse(R"({"code":-32602,"message":"unknown resource","data":"qelt://unknown"})"));
}

}  // namespace
}  // namespace qelt::agenttest
