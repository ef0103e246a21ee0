// The secret-broker client against the local broker stand-in: the two operations, the headers and
// bodies the broker sees, how failures are worded, and which transport a base URL goes through.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "safehttp/client.h"
#include "secretbridge/secretbridge.h"
#include "support/broker_stand_in.h"
#include "support/public_name_network.h"
#include "support/scoped_env.h"

namespace qelt::secretbridge {
namespace {

using testsupport::BrokerStandIn;
using testsupport::ScopedEnv;

class SecretBridgeClient : public ::testing::Test {
 protected:
  // The broker's URL as the operator gave it: reached without the address check.
  Client operatorClient(const std::string& agent = "agent-x") {
    return Client(" " + broker.URL() + "// ", " " + broker.Key() + "\n", agent);
  }

  BrokerStandIn broker;
  ScopedEnv url{"QELT_SECRET_BRIDGE_URL", broker.URL() + "/"};
  ScopedEnv allow{"QELT_ALLOW_PRIVATE_SECRET_BRIDGE", nullptr};
};

TEST_F(SecretBridgeClient, ListsSecretsWithTheKeyAndNoBody) {
  Client c = operatorClient();
  EXPECT_EQ(c.BaseURL(), broker.URL());
  EXPECT_EQ(c.ProxyBase(), broker.URL() + "/proxy");
  EXPECT_TRUE(c.Unguarded());
  EXPECT_FALSE(c.HTTPClient().FollowsRedirects());
  EXPECT_EQ(c.HTTPClient().Timeout(), std::chrono::seconds(20));

  auto list = c.ListSecrets(Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].JSON(),
            R"({"name":"openai-prod","provider":"api.example.com","category":"llm",)"
            R"("last_rotated_at":"2026-11-30T08:00:00Z","auto_rotate":true,"rotation_status":"ok"})");
  EXPECT_EQ((*list)[1].JSON(), R"({"name":"plain","auto_rotate":false})");

  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/vault/");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), broker.Key());
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeaderFold("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");

  broker.SetListBody("null");
  list = c.ListSecrets(Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST_F(SecretBridgeClient, IssueSendsTheTrimmedRequest) {
  Client c = operatorClient();
  auto got = c.Issue(Context::Background(), {"", " https://API.Example.com/v1/chat ", "", 0});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Token, "cap-1");
  EXPECT_EQ(got->Secret, "openai-prod");
  EXPECT_EQ(got->ExpiresAt, "2026-12-17T10:10:00Z");
  EXPECT_EQ(got->NonceLength, 16);

  got = c.Issue(Context::Background(), {" plain ", "", " post ", 90});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Token, "cap-2");

  auto reqs = broker.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/secrets/issue");
  EXPECT_EQ(reqs[0].body, R"({"agent_id":"agent-x","destination":"https://API.Example.com/v1/chat","method":"*"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"agent_id":"agent-x","secret":"plain","method":"post","ttl_seconds":90})");

  // Nothing to bind the token to: refused before any request.
  auto none = c.Issue(Context::Background(), {"  ", " \t", "GET", 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "secretbridge: destination or secret_name is required");
  EXPECT_EQ(broker.Requests().size(), 2u);
}

TEST_F(SecretBridgeClient, FailuresAreWordedWithTheStatusLineAndTheBrokersText) {
  Client c = operatorClient();
  const std::string longText(500, 'x');
  struct Case {
    int status;
    std::string body;
    std::string want;  // after "secretbridge: POST /api/secrets/issue: "
  } cases[] = {
      {403, R"({"code":"denied","message":"nope"})", "403 Forbidden: denied: nope"},
      {403, R"({"code":"denied"})", "403 Forbidden: denied"},
      {400, R"({"message":"only a message"})", "400 Bad Request: only a message"},
      {401, R"({"error":"wins","code":"c","message":"m"})", "401 Unauthorized: wins"},
      {500, "", "500 Internal Server Error: request failed"},
      {500, "  \n", "500 Internal Server Error: request failed"},
      {500, "null", "500 Internal Server Error: null"},
      {502, R"({"code":7})", "502 Bad Gateway: {\"code\":7}"},
      {503, longText, "503 Service Unavailable: " + longText.substr(0, 200)},
  };
  for (const auto& k : cases) {
    broker.SetAnswer(k.status, k.body);
    auto got = c.Issue(Context::Background(), {"", "api.example.com", "", 0});
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().Message(), "secretbridge: POST /api/secrets/issue: " + k.want) << k.body;
  }

  // A redirect is the answer: not followed, worded with its status line.
  broker.Reset();
  broker.SetRedirect(broker.URL() + "/elsewhere");
  const size_t before = broker.Requests().size();
  auto redirected = c.ListSecrets(Context::Background());
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().Message(), "secretbridge: GET /api/vault/: 302 Found: request failed");
  EXPECT_EQ(broker.Requests().size(), before + 1);

  // A success body is read to 1 MiB only: a longer answer fails to decode.
  broker.Reset();
  std::string big = "[";
  while (big.size() <= kMaxBody) big += R"({"name":"padding-padding-padding","auto_rotate":false},)";
  big += R"({"name":"last"}])";
  broker.SetListBody(big);
  auto oversized = c.ListSecrets(Context::Background());
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().Message(), "secretbridge: decode /api/vault/: unexpected EOF");

  // Bodies that decode to the wrong shapes.
  struct Bad {
    std::string body;
    std::string want;
  } bad[] = {
      {"", "secretbridge: decode /api/vault/: EOF"},
      {R"({"name":"x"})",
       "secretbridge: decode /api/vault/: json: cannot unmarshal object into Go value of type "
       "[]secretbridge.vaultEntry"},
      {R"([{"name":5}])",
       "secretbridge: decode /api/vault/: json: cannot unmarshal number into Go struct field vaultEntry.name of "
       "type string"},
  };
  for (const auto& b : bad) {
    broker.SetListBody(b.body);
    auto got = c.ListSecrets(Context::Background());
    ASSERT_FALSE(got) << b.body;
    EXPECT_EQ(got.error().Message(), b.want);
  }
  // Members match without regard to case; trailing text after the value is not read.
  broker.SetListBody(R"([{"NAME":"upper","Auto_Rotate":true}] trailing)");
  auto lenient = c.ListSecrets(Context::Background());
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ((*lenient)[0].JSON(), R"({"name":"upper","auto_rotate":true})");

  for (const auto& r : broker.Requests()) EXPECT_EQ(r.body.find(broker.Key()), std::string::npos);
}

TEST_F(SecretBridgeClient, ASlowBrokerEndsWithTheCallersDeadline) {
  Client c = operatorClient();
  broker.SetHold(true);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto got = c.ListSecrets(ctx);
  cancel();
  broker.Release();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secretbridge: GET /api/vault/: Get \"" + broker.URL() +
                                       "/api/vault/\": context deadline exceeded");
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded));
}

TEST_F(SecretBridgeClient, ConfigurationErrorsSendNothing) {
  struct Case {
    std::string base, key, want;
  } cases[] = {
      {"  ", "k", "secretbridge: no base URL configured"},
      {broker.URL(), " ", "secretbridge: no API key configured"},
      {"ftp://127.0.0.1:1", "k", "secretbridge: base URL must be http(s)"},
      {"127.0.0.1:8080", "k", "secretbridge: base URL must be http(s)"},
      {"http://bad\x7fhost", "k", "secretbridge: base URL must be http(s)"},
  };
  for (const auto& k : cases) {
    Client c(k.base, k.key, "a");
    auto got = c.ListSecrets(Context::Background());
    ASSERT_FALSE(got) << k.base;
    EXPECT_EQ(got.error().Message(), k.want);
  }
  EXPECT_TRUE(broker.Requests().empty());
}

TEST_F(SecretBridgeClient, AConfigFileURLIsGuardedUnlessPrivateBrokersAreAllowed) {
  ScopedEnv noOperatorURL("QELT_SECRET_BRIDGE_URL", "http://127.0.0.1:1");
  Client guarded(broker.URL(), broker.Key(), "a");
  EXPECT_FALSE(guarded.Unguarded());
  auto refused = guarded.ListSecrets(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "secretbridge: GET /api/vault/: Get \"" + broker.URL() +
                                           "/api/vault/\": refusing to connect to non-public address 127.0.0.1 "
                                           "(SSRF guard)");
  EXPECT_TRUE(broker.Requests().empty());

  for (const char* on : {"1", " Yes ", "TRUE"}) {
    ScopedEnv allowed("QELT_ALLOW_PRIVATE_SECRET_BRIDGE", on);
    Client c(broker.URL(), broker.Key(), "a");
    EXPECT_TRUE(c.Unguarded()) << on;
    EXPECT_TRUE(c.ListSecrets(Context::Background())) << on;
  }
  for (const char* off : {"0", "on", ""}) {
    ScopedEnv allowed("QELT_ALLOW_PRIVATE_SECRET_BRIDGE", off);
    EXPECT_FALSE(Client(broker.URL(), broker.Key(), "a").Unguarded()) << off;
  }
}

TEST_F(SecretBridgeClient, TheKeyTravelsInTheClearOnlyToLoopback) {
  testsupport::PublicNameNetwork net("broker.test");
  const std::string base = "http://broker.test:" + std::to_string(broker.port());
  for (bool allow : {false, true}) {
    ScopedEnv allowed("QELT_ALLOW_PRIVATE_SECRET_BRIDGE", allow ? "1" : nullptr);
    Client c(base, broker.Key(), "a");
    auto list = c.ListSecrets(Context::Background());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "secretbridge: base URL must be https unless the broker is on loopback");
    auto issued = c.Issue(Context::Background(), {"", "api.example.com", "", 0});
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Message(), "secretbridge: base URL must be https unless the broker is on loopback");
  }
  EXPECT_TRUE(broker.Requests().empty());
}

TEST(SecretBridgeDestination, SplitsHostAndPathAndBuildsTheProxyURL) {
  struct Case {
    std::string dest, host, path;
  } cases[] = {
      {" https://API.Example.com/v1/chat ", "api.example.com", "/v1/chat"},
      {"api.example.com", "api.example.com", ""},
      {"API.example.com/v1?x=1", "api.example.com", "/v1?x=1"},
      {"/api.example.com/v1", "api.example.com", "/v1"},
      {"://host/p", ":", "//host/p"},  // "://" at the start is no scheme
      {"a/b://c/d", "a", "/b://c/d"},
      {"HTTP://Host:8443", "host:8443", ""},
      {"", "", ""},
  };
  for (const auto& k : cases) {
    auto [host, path] = SplitHostPath(k.dest);
    EXPECT_EQ(host, k.host) << k.dest;
    EXPECT_EQ(path, k.path) << k.dest;
  }
  Client c("https://broker.example.com/", "k", "a");
  EXPECT_EQ(c.ProxyURL(" API.x.com ", "v1/chat"), "https://broker.example.com/proxy/api.x.com/v1/chat");
  EXPECT_EQ(c.ProxyURL("api.x.com", ""), "https://broker.example.com/proxy/api.x.com");
  EXPECT_EQ(c.ProxyURL("", ""), "https://broker.example.com/proxy/");
}

TEST(SecretBridgeBriefError, WordsEveryBodyShape) {
  EXPECT_EQ(BriefError(R"({"error":"","code":"","message":""})"), R"({"error":"","code":"","message":""})");
  EXPECT_EQ(BriefError(R"({"Code":"x","MESSAGE":"y"})"), "x: y");
  EXPECT_EQ(BriefError("[1,2]"), "[1,2]");
  EXPECT_EQ(BriefError("  plain failure \n"), "plain failure");
  // One line only: a stack trace or a dump of the request stays with the broker.
  EXPECT_EQ(BriefError("first line\r\nX-Api-Key: k"), "first line");
  EXPECT_EQ(BriefError(R"({"message":"denied\nheaders: ..."})"), "denied");
}

TEST(SecretBridgeRedact, ShowsTheURLWithoutUserInformationAndScrubsTheSecrets) {
  EXPECT_EQ(WithoutUserInfo("https://u:p@h.example/x@y?q=a@b"), "https://h.example/x@y?q=a@b");
  EXPECT_EQ(WithoutUserInfo("https://h.example/a@b"), "https://h.example/a@b");
  EXPECT_EQ(WithoutUserInfo("h.example"), "h.example");
  Client c("https://bob:s%40cret@broker.example/", "the-api-key", "a");
  EXPECT_EQ(c.BaseURL(), "https://broker.example");
  EXPECT_EQ(c.ProxyURL("api.x.com", "/v1"), "https://broker.example/proxy/api.x.com/v1");
  EXPECT_EQ(c.Redact("Get \"https://bob:s%40cret@broker.example/api\": the-api-key s@cret s%40cret Ym9iOnNAY3JldA=="),
            "Get \"https://broker.example/api\": *** *** *** ***");
}

}  // namespace
}  // namespace qelt::secretbridge
