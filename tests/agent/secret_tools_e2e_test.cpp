// The secret tools of `qelt mcp` over standard input/output (raw JSON-RPC lines), against the local
// broker stand-in: unconfigured, configured by the environment, configured by the vault's config
// file, and the failures an agent must be able to tell from a success.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "support/broker_stand_in.h"
#include "support/child_process.h"

namespace qelt::agenttest {
namespace {

using testsupport::BrokerStandIn;
using testsupport::ChildProcess;

// Tests paste this text into a JSON string as it stands, so it must not contain characters that
// JSON escapes, such as quotes.
const char* kNote =
    "no secret vault is attached. Set [secret_bridge] base_url in .qelt/config.toml (or QELT_SECRET_BRIDGE_URL) "
    "and put the Corvantle API key in the env var it names (default QELT_SECRET_BRIDGE_KEY) to enable brokered "
    "secrets.";

class SecretTools : public ::testing::Test {
 protected:
  void SetUp() override { Seed(vault); }

  // Starts `qelt mcp` with the bridge variables set as given (every other one unset).
  void start(std::map<std::string, std::optional<std::string>> env) {
    for (const char* name : {"QELT_SECRET_BRIDGE_URL", "QELT_SECRET_BRIDGE_KEY", "QELT_SECRET_BRIDGE_AGENT_ID",
                             "QELT_ALLOW_PRIVATE_SECRET_BRIDGE", "QELT_EMBED_KEY"}) {
      // try_emplace leaves a value the test gave untouched and adds the missing names as unset.
      // With only the key given, the other four are removed from the child's environment, so
      // settings in the developer's shell cannot change the outcome.
      env.try_emplace(name, std::nullopt);
    }
    server = ChildProcess::Start({.args = {"mcp", "--vault", vault.root()}, .env = env});
    ASSERT_TRUE(server);
  }

  // One tools/call; the whole reply.
  nlohmann::json call(const std::string& tool, const std::string& args) {
    // Ids count up from 1, and the reply must carry the same number, so an answer to another
    // request would be noticed.
    const std::string id = std::to_string(++lastID);
    EXPECT_TRUE(server->SendLine(Call(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}")));
    auto line = server->ReadLine(std::chrono::seconds(30));
    EXPECT_TRUE(line) << server->Stderr();
    if (!line) return nlohmann::json();
    // Stored before parsing, so that finish also searches a line that is not valid JSON.
    output += *line + "\n";
    auto j = nlohmann::json::parse(*line, nullptr, false);
    EXPECT_EQ(j["id"], lastID) << *line;
    return j;
  }

  // Ends the server; everything it wrote must be free of the API key.
  void finish() {
    // End of input is the server's signal to stop, and a normal stop exits with 0. The log is read
    // after Wait so that lines written during shutdown are searched too.
    server->CloseStdin();
    EXPECT_EQ(server->Wait(), 0);
    const std::string err = server->Stderr();
    EXPECT_EQ(output.find(broker.Key()), std::string::npos) << output;
    EXPECT_EQ(err.find(broker.Key()), std::string::npos) << err;
  }

  TempVault vault;
  BrokerStandIn broker;
  // Kept after finish, so a test can still read the ended server's log; the next start replaces
  // it.
  std::unique_ptr<ChildProcess> server;
  int lastID = 0;
  std::string output;
};

TEST_F(SecretTools, UnconfiguredAnswersTheNoteAfterTheDestinationCheck) {
  start({{"QELT_SECRET_BRIDGE_KEY", broker.Key()}});  // a key without a base URL is not enough
  // The arguments differ on purpose: an empty object, null, and a filled-in destination all lead
  // to the same note.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"qelt_secret_status", "{}"}, {"qelt_secret_list", "null"}, {"qelt_secret_use", R"({"destination":"x"})"}}) {
    auto r = call(tool, args);
    // Compared as text rather than as parsed JSON, which also fixes the key order and the spacing.
    EXPECT_EQ(r["result"]["content"][0]["text"], std::string(R"({"configured":false,"note":")") + kNote + "\"}") << tool;
    EXPECT_FALSE(r["result"].contains("isError"));
  }
  // Still unconfigured, yet the answer is an error and not the note, so the destination is checked
  // before the configuration. -32602 is JSON-RPC's code for invalid params.
  auto missing = call("qelt_secret_use", "{}");
  EXPECT_EQ(missing["error"]["code"], -32602);
  EXPECT_EQ(missing["error"]["message"],
            "destination is required (the host+path you will call, e.g. api.openai.com/v1/chat/completions)");
  // A destination of blanks counts as missing, even when a secret is named.
  EXPECT_EQ(call("qelt_secret_use", R"({"destination":"  ","secret_name":"plain"})")["error"]["code"], -32602);
  finish();
  EXPECT_TRUE(broker.Requests().empty());
}

TEST_F(SecretTools, OperatorConfiguredBrokerListsAndMints) {
  // The extra slashes and the blanks around the key must disappear: the checks below expect the
  // plain base URL and the bare key in the request header. The broker is on loopback and
  // QELT_ALLOW_PRIVATE_SECRET_BRIDGE is unset, so a URL from the environment is reached without
  // it.
  start({{"QELT_SECRET_BRIDGE_URL", broker.URL() + "//"},
         {"QELT_SECRET_BRIDGE_KEY", " " + broker.Key() + " "},
         {"QELT_SECRET_BRIDGE_AGENT_ID", "agent-x"}});

  auto status = ToolText(call("qelt_secret_status", "{}"));
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["agent_id"], "agent-x");
  EXPECT_EQ(status["base_url"], broker.URL());
  EXPECT_EQ(status["proxy_base"], broker.URL() + "/proxy");
  EXPECT_TRUE(broker.Requests().empty()) << "the status tool makes no network call";

  auto list = call("qelt_secret_list", "{}");
  // The second secret has only a name and auto_rotate; its other fields are left out rather than
  // sent empty.
  EXPECT_EQ(list["result"]["content"][0]["text"],
            R"({"base_url":")" + broker.URL() +
                R"(","count":2,"secrets":[{"name":"openai-prod","provider":"api.example.com","category":"llm",)"
                R"("last_rotated_at":"2026-11-30T08:00:00Z","auto_rotate":true,"rotation_status":"ok"},)"
                R"({"name":"plain","auto_rotate":false}]})");
  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/vault/");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), broker.Key());
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "");

  // A JSON null from the broker must come out as an empty array with count 0, not as null.
  broker.SetListBody("null");
  EXPECT_EQ(ToolText(call("qelt_secret_list", "{}")),
            nlohmann::json::parse(R"({"base_url":")" + broker.URL() + R"(","count":0,"secrets":[]})"));

  broker.Reset();
  // The blanks are trimmed before the request is sent, but scheme and letter case go to the broker
  // as typed. The proxy URL in the answer has no scheme and a lower-case host.
  auto use = call("qelt_secret_use", R"({"destination":" https://API.Example.com/v1/chat "})");
  EXPECT_FALSE(use["result"].contains("isError")) << use;
  auto minted = ToolText(use);
  EXPECT_EQ(minted["proxy_url"], broker.URL() + "/proxy/api.example.com/v1/chat");
  EXPECT_EQ(minted["token"], "cap-1");
  EXPECT_EQ(minted["secret_used"], "openai-prod");
  EXPECT_EQ(minted["expires_at"], "2026-12-17T10:10:00Z");
  EXPECT_NE(minted["usage"].get<std::string>().find("Authorization: Capability <token>"), std::string::npos);
  reqs = broker.Requests();
  // Reset restores the broker's answers but not its request log: two list calls and this mint make
  // three, which puts the mint at index 2.
  ASSERT_EQ(reqs.size(), 3u);
  // With no method given the request asks for "*", and ttl_seconds is left out altogether.
  EXPECT_EQ(reqs[2].body, R"({"agent_id":"agent-x","destination":"https://API.Example.com/v1/chat","method":"*"})");

  // Failures: a normal result with the error's text, flagged as a failed call.
  const std::string hundreds(500, 'z');
  // The error text depends on the body: a JSON body gives "code: message", an empty one gives
  // "request failed", and other text is quoted up to 200 bytes, so 200 of the 500 z's remain.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, R"({"code":"denied","message":"nope"})", "403 Forbidden: denied: nope"},
      {500, "", "500 Internal Server Error: request failed"},
      {500, hundreds, "500 Internal Server Error: " + hundreds.substr(0, 200)},
  };
  for (const auto& k : cases) {
    broker.SetAnswer(k.status, k.body);
    auto r = call("qelt_secret_use", R"({"destination":"api.example.com/v1","method":"POST","ttl_seconds":30})");
    EXPECT_EQ(r["result"]["isError"], true);
    EXPECT_EQ(ToolText(r), nlohmann::json({{"error", "secretbridge: POST /api/secrets/issue: " + k.want}}));
  }
  // A method and a lifetime that the caller does give are passed on unchanged.
  EXPECT_EQ(broker.Requests().back().body,
            R"({"agent_id":"agent-x","destination":"api.example.com/v1","method":"POST","ttl_seconds":30})");

  broker.Reset();
  // The redirect must be reported as a failure, not followed; following it would send another
  // request to an address chosen by the answer.
  broker.SetRedirect(broker.URL() + "/api/vault/");
  auto redirected = call("qelt_secret_list", "{}");
  EXPECT_EQ(redirected["result"]["isError"], true);
  EXPECT_EQ(ToolText(redirected)["error"], "secretbridge: GET /api/vault/: 302 Found: request failed");

  broker.Reset();
  // Builds a valid list just over 1 MiB (1,048,576 bytes), with its closing bracket past that
  // point. The "unexpected EOF" shows that reading stops before the end, and that a cut-off list
  // is an error rather than a shorter list.
  std::string big = "[";
  while (big.size() <= (1u << 20)) big += R"({"name":"padding","auto_rotate":false},)";
  broker.SetListBody(big + R"({"name":"end"}])");
  auto oversized = call("qelt_secret_list", "{}");
  EXPECT_EQ(ToolText(oversized)["error"], "secretbridge: decode /api/vault/: unexpected EOF");
  finish();
}

TEST_F(SecretTools, AConfigFileBrokerIsReadAtEveryCallAndGuarded) {
  // The agent id and key are set but no URL, so the server begins unconfigured and the config file
  // written below makes the difference.
  start({{"QELT_SECRET_BRIDGE_KEY", broker.Key()}, {"QELT_SECRET_BRIDGE_AGENT_ID", "agent-x"}});
  EXPECT_EQ(ToolText(call("qelt_secret_status", "{}"))["configured"], false);

  // Written while the server runs: the next call sees it. The key variable named there is not one
  // a key may come from, so the default variable is read, with a warning.
  vault.Write(".qelt/config.toml", "[secret_bridge]\nbase_url = \"" + broker.URL() +
                                       "/\"\nkey_env = \"HOME\"\nagent_id = \"file-agent\"\n");
  auto status = ToolText(call("qelt_secret_status", "{}"));
  EXPECT_EQ(status["configured"], true);
  // The file says file-agent, but the environment's agent id wins.
  EXPECT_EQ(status["agent_id"], "agent-x");
  EXPECT_EQ(status["base_url"], broker.URL());

  auto refused = call("qelt_secret_list", "{}");
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(ToolText(refused)["error"], "secretbridge: GET /api/vault/: Get \"" + broker.URL() +
                                            "/api/vault/\": refusing to connect to non-public address 127.0.0.1 "
                                            "(SSRF guard)");
  EXPECT_TRUE(broker.Requests().empty());
  // The log travels on another stream than the replies, so the warning may arrive later and is
  // waited for.
  EXPECT_TRUE(server->WaitForStderr("ignoring a disallowed key_env")) << server->Stderr();
  EXPECT_NE(server->Stderr().find("field=secret_bridge.key_env"), std::string::npos) << server->Stderr();
  finish();

  // The same file with private brokers allowed: reached, and the file's agent id is used when the
  // environment gives none.
  output.clear();
  // The second server's replies are numbered and searched on their own, apart from those of the
  // one just ended.
  lastID = 0;
  // The agent id is left out this time, so the request body below has to carry the file's
  // file-agent.
  start({{"QELT_SECRET_BRIDGE_KEY", broker.Key()}, {"QELT_ALLOW_PRIVATE_SECRET_BRIDGE", "yes"}});
  EXPECT_EQ(ToolText(call("qelt_secret_list", "{}"))["count"], 2);
  EXPECT_EQ(ToolText(call("qelt_secret_use", R"({"destination":"api.example.com"})"))["proxy_url"],
            broker.URL() + "/proxy/api.example.com");
  EXPECT_EQ(broker.Requests().back().body,
            R"({"agent_id":"file-agent","destination":"api.example.com","method":"*"})");
  finish();
}

// A broker that echoes what it was sent, and a broker URL that carries a password: neither the key
// nor the password (nor the Basic credentials made of it) reaches the agent or the log, whatever
// the status or shape of the answer; the URL is shown without its user information.
TEST_F(SecretTools, NothingThatCarriesTheKeyOrThePasswordReachesTheAgent) {
  const std::string password = "pa55-w0rd-Zq";
  // The user name and password sit in the URL itself, the form from which HTTP Basic credentials
  // are made.
  const std::string withCreds = "http://alice:" + password + "@127.0.0.1:" + std::to_string(broker.port());
  start({{"QELT_SECRET_BRIDGE_URL", withCreds}, {"QELT_SECRET_BRIDGE_KEY", broker.Key()}});

  auto status = ToolText(call("qelt_secret_status", "{}"));
  // broker.URL() has no user information, so equality shows that the name and password were
  // removed from what the agent sees.
  EXPECT_EQ(status["base_url"], broker.URL());
  EXPECT_EQ(status["proxy_base"], broker.URL() + "/proxy");
  auto list = ToolText(call("qelt_secret_list", "{}"));
  EXPECT_EQ(list["base_url"], broker.URL());
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(ToolText(call("qelt_secret_use", R"({"destination":"api.example.com/v1"})"))["proxy_url"],
            broker.URL() + "/proxy/api.example.com/v1");

  const std::string key = broker.Key();
  // The bodies cover plain text, both JSON error shapes, a multi-line trace, a secret that
  // straddles the length limit, and answers with status 200 that do not parse. {key} and {auth}
  // mark where the broker puts the credentials it received.
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {401, "invalid key {key} (auth {auth})"},
      {403, R"({"error":"key {key} may not mint","code":"denied"})"},
      {403, R"({"code":"denied","message":"sent {auth}\nand {key}"})"},
      {500, "trace:\n  X-Api-Key: {key}\n  Authorization: {auth}\n"},
      {500, std::string(190, 'x') + "{key}"},  // the key across the 200-byte cut
      {200, "{\"token\": {key}, \"proxy_url\": \"{auth}\"}"},  // malformed: the decoder quotes it
      {200, "[{key}]"},
  };
  // Both tools get each body because they expect different answers, a list and a minted token, and
  // so fail in different places. Seven bodies make 14 calls.
  for (const auto& k : cases) {
    broker.SetEcho(k.status, k.body);
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"qelt_secret_list", "{}"}, {"qelt_secret_use", R"({"destination":"api.example.com/v1"})"}}) {
      auto r = call(tool, args);
      // This holds for the 200 answers too: a body that cannot be decoded is a failed call
      // whatever its status.
      EXPECT_EQ(r["result"]["isError"], true) << k.body;
      const std::string text = r["result"]["content"][0]["text"];
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      EXPECT_EQ(text.find(password), std::string::npos) << text;
      // Base64 turns each 3 bytes into 4 characters. "alice:" is exactly 6 bytes, so its 8
      // characters begin the encoded credentials whatever password follows.
      EXPECT_EQ(text.find("YWxpY2U6"), std::string::npos) << text;  // base64 of "alice:"
    }
  }
  // A transport failure names the URL without its user information.
  broker.Reset();
  server->CloseStdin();
  EXPECT_EQ(server->Wait(), 0);
  output.clear();
  lastID = 0;
  // Nothing is expected to listen on port 1, so the call fails while connecting and the error is
  // built from the URL instead of a broker's answer.
  start({{"QELT_SECRET_BRIDGE_URL", "http://alice:" + password + "@127.0.0.1:1"},
         {"QELT_SECRET_BRIDGE_KEY", broker.Key()}});
  auto refused = ToolText(call("qelt_secret_list", "{}"));
  // Only the beginning is compared, because the rest is the connection error's own wording.
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "secretbridge: GET /api/vault/: Get \"http://127.0.0.1:1/api/vault/\": "))
      << refused;
  finish();
  // finish looks for the key alone, so the password is searched for separately, in the replies and
  // in the log.
  EXPECT_EQ(output.find(password), std::string::npos) << output;
  EXPECT_EQ(server->Stderr().find(password), std::string::npos) << server->Stderr();
}

// The same tools through the real MCP client library: the failed mint is a failed call by the
// protocol's own flag, the missing destination a protocol error.
TEST_F(SecretTools, SDKClientSeesResultsAndFailedCalls) {
  // Without Node or the client library the test is skipped, not failed, so the remaining tests do
  // not depend on either.
  const std::string node = testsupport::FindInPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(std::string(QELT_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node_modules is missing: run scripts/setup.sh";
  }
  // .binary makes RunQelt start node instead of qelt; the script then receives the qelt binary and
  // the vault as its arguments.
  auto r = testsupport::RunQelt({.args = {std::string(QELT_SOURCE_DIR) + "/tests/agent/mcp_sdk_secrets.mjs",
                                          testsupport::QeltBinary(), vault.root()},
                                 .env = {{"QELT_SECRET_BRIDGE_URL", broker.URL() + "//"},
                                         {"QELT_SECRET_BRIDGE_KEY", broker.Key()},
                                         {"QELT_SECRET_BRIDGE_AGENT_ID", "agent-x"},
                                         {"QELT_ALLOW_PRIVATE_SECRET_BRIDGE", std::nullopt}},
                                 .binary = node});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Parsing without exceptions lets a broken script show its output and errors in the failure
  // message.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;

  EXPECT_EQ(j["status"]["isError"], false);
  // The tool's answer is a string of JSON inside the script's own JSON, hence the second parse.
  EXPECT_EQ(nlohmann::json::parse(j["status"]["text"].get<std::string>())["configured"], true);
  EXPECT_TRUE(j["list"]["text"].get<std::string>().starts_with(R"({"base_url":")" + broker.URL() +
                                                                 R"(","count":2,"secrets":[{"name":"openai-prod",)"))
      << j["list"];
  auto minted = nlohmann::json::parse(j["use"]["text"].get<std::string>());
  EXPECT_EQ(j["use"]["isError"], false);
  EXPECT_EQ(minted["proxy_url"], broker.URL() + "/proxy/api.example.com/v1/chat");
  EXPECT_EQ(minted["token"], "cap-1");
  // A refusal by the broker is a result flagged as failed, while the missing destination below has
  // an error code and no result.
  EXPECT_EQ(j["denied"]["isError"], true);
  EXPECT_EQ(j["denied"]["text"],
            R"({"error":"secretbridge: POST /api/secrets/issue: 404 Not Found: not_found: no secret named missing"})");
  EXPECT_EQ(j["noDestination"]["code"], -32602);

  auto reqs = broker.Requests();
  // The list, the successful mint and the denied one make three requests; status and the call
  // without a destination add none. The successful mint is therefore at index 1.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, R"({"agent_id":"agent-x","destination":"https://API.Example.com/v1/chat","method":"*"})");
  EXPECT_EQ(r.out.find(broker.Key()), std::string::npos);
  EXPECT_EQ(r.err.find(broker.Key()), std::string::npos);
}

}  // namespace
}  // namespace qelt::agenttest
