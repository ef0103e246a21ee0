// The API page's two routes: the agent interface as `qelt mcp` itself gives it, and the OpenAPI
// document.
#include <gtest/gtest.h>

#include <sstream>

#include "support/scoped_env.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

// Checks the two routes behind the API page, calling the server's handler directly with requests.
// The tool list and contract are compared with what a separately started agent server prints for
// the same vault, so the page cannot drift from what agents receive. Another test turns on member
// logins and expects the folder name where the full path stood. The OpenAPI document is checked by
// its list of paths and a few chosen parts, mostly as parsed JSON, so that spacing does not
// matter.
const std::string setupNote =
    "This is the whole setup. The server claims the vault's owning-writer role when nothing else holds it, so "
    "write-backs are searchable at once and editor changes are picked up live. Beside a running `qelt watch` or "
    "`qelt sync --watch` it reads that owner's index instead. `qelt doctor <vault>` names the owner, or prints "
    "`owner: NONE` with the fix when there is none.";

TEST(APIReference, ToolsAndContractAreWhatTheAgentServerGives) {
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  auto r = Do(srv->MakeHandler(), "GET", "/api/mcp-tools");
  ASSERT_EQ(r.status, 200) << r.body();
  auto j = r.json();
  std::vector<std::string> keys;
  // The parsed object yields its keys in sorted order, so the expected list is alphabetical
  // whatever the order in the body. Comparing the whole list also catches an extra key.
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "contract", "note", "tools", "vault"}));
  EXPECT_EQ(j["note"], setupNote);
  EXPECT_EQ(j["vault"], v.root());
  EXPECT_EQ(j["config"], nlohmann::json::parse(R"({"command":"qelt","args":["mcp","--vault",")" + v.root() +
                                                 R"(","--watch"]})"));

  // The same list and text a real agent server hands out over standard input/output.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  // Each request is one line of input. The input ends after the second, which lets the agent
  // server finish and the call return.
  auto mcp = testsupport::RunQelt({.args = {"mcp", "--vault", v.root()}, .stdin_data = input});
  ASSERT_EQ(mcp.exit_code, 0) << mcp.err;
  std::istringstream lines(mcp.out);
  std::string line;
  nlohmann::json init, list;
  while (std::getline(lines, line)) {
    auto m = nlohmann::json::parse(line);
    // Replies are told apart by id and not by order. A line without an id reads as null here and
    // matches neither.
    if (m["id"] == 1) init = m;
    if (m["id"] == 2) list = m;
  }
  ASSERT_TRUE(init.contains("result")) << mcp.out;
  EXPECT_EQ(j["contract"], init["result"]["instructions"]);
  EXPECT_EQ(j["tools"], list["result"]["tools"]);
  // The fixed count keeps the comparison above from passing on two empty lists, and has to change
  // whenever a tool is added or removed.
  EXPECT_EQ(j["tools"].size(), 17u);
}

TEST(APIReference, TeamModeShowsOnlyTheFolderName) {
  // Set before the server is built and restored when the test ends, so other tests do not see it.
  testsupport::ScopedEnv secret("QELT_UI_COOKIE_SECRET", "s");
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  srv->SetMemberAuth(
      [](const std::string& tok, int64_t& id, std::string&) {
        id = 1;
        return tok == "t";
      },
      [](int64_t) { return std::nullopt; }, nullptr,
      [](int64_t, std::string& role, int64_t& createdAt) {
        role = "viewer";
        createdAt = 1;
        return true;
      });
  auto j = Do(srv->MakeHandler(), "GET", "/api/mcp-tools", {{"Authorization", "Bearer t"}}).json();
  // Everything after the last slash, so "/tmp/abc" gives "abc".
  const std::string base = v.root().substr(v.root().rfind('/') + 1);
  EXPECT_EQ(j["vault"], base);
  // Index 2 is the value after "--vault", following "mcp" at 0 and the flag at 1.
  EXPECT_EQ(j["config"]["args"][2], base);
}

TEST(APIReference, OpenAPIDocument) {
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  auto r = Do(srv->MakeHandler(), "GET", "/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = r.json();
  EXPECT_EQ(j["openapi"], "3.0.3");
  std::vector<std::string> paths;
  for (auto& [k, _] : j["paths"].items()) paths.push_back(k);
  // The complete list, so a route added to the document or dropped from it has to be changed here
  // too.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/config", "/api/docs", "/api/docs/{slug}", "/api/mcp-tools",
                                             "/api/note/{id}", "/api/reindex", "/api/search", "/api/status",
                                             "/graph.json"}));
  const auto& cfg = j["paths"]["/api/config"];
  EXPECT_TRUE(cfg.contains("get"));
  // Parsing the expected text compares values, so the line breaks inside the literal make no
  // difference.
  EXPECT_EQ(cfg["put"]["responses"], nlohmann::json::parse(
                                         R"({"200":{"description":"saved"},"400":{"description":"validation error"},
                                             "409":{"description":"field is env-locked"}})"));
  EXPECT_EQ(cfg["put"]["requestBody"]["content"]["application/json"]["schema"]["properties"]["updates"],
            nlohmann::json::parse(R"({"type":"object","additionalProperties":{"type":"string"}})"));
  // The query must come first among the search parameters, since it is taken by position. The
  // limits in its description are part of the compared text.
  const auto& q = j["paths"]["/api/search"]["get"]["parameters"][0];
  EXPECT_EQ(q, nlohmann::json::parse(R"({"name":"q","in":"query","required":true,"schema":{"type":"string"},
      "description":"query; at most 4096 bytes, read as at most 64 distinct terms"})"));
  EXPECT_EQ(j["security"], nlohmann::json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_EQ(j["paths"]["/api/status"]["get"]["responses"], nlohmann::json::parse(R"({"200":{"description":"ok"}})"));
  // Written with sorted keys, as every assembled object.
  EXPECT_TRUE(r.body().starts_with(R"({"components":{"securitySchemes":{"bearerAuth":{"description":)"));
}

}  // namespace
}  // namespace qelt::webtest
