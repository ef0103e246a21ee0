// The guarded outbound client against real loopback servers. A test network gives host names any
// addresses (public, private or a mix) and sends every connection to 127.0.0.1, so the address
// check sees the mix while nothing leaves the machine.
#include <httplib.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "safehttp/blocked_ip.h"
#include "safehttp/client.h"
#include "support/scoped_env.h"
#include "support/service_servers.h"

namespace qelt::safehttp {
namespace {

using testsupport::LocalServer;
using testsupport::ScopedEnv;

TEST(BlockedIP, Table) {
  struct Case {
    const char* addr;
    bool blocked;
  };
  const Case cases[] = {
      {"", true},                      {"not-an-ip", true},
      {"8.8.8.8", false},              {"93.184.216.34", false},
      {"2606:4700::1111", false},      {"127.0.0.1", true},
      {"127.255.0.9", true},           {"::1", true},
      {"10.1.2.3", true},              {"172.16.0.1", true},
      {"172.32.0.1", false},           {"192.168.1.1", true},
      {"fc00::1", true},               {"fdff::1", true},
      {"169.254.169.254", true},       {"fe80::1", true},
      {"224.0.0.1", true},             {"ff02::1", true},
      {"0.0.0.0", true},               {"0.1.2.3", true},
      {"::", true},                    {"100.64.0.1", true},
      {"100.128.0.1", false},          {"192.0.0.8", true},
      {"192.0.2.1", true},             {"198.51.100.7", true},
      {"203.0.113.9", true},           {"198.18.0.1", true},
      {"198.19.255.255", true},        {"2001:db8::1", true},
      {"240.0.0.1", true},             {"255.255.255.255", true},
      {"::ffff:10.0.0.1", true},       {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", true},      {"2002:0a00:0001::1", true},
      {"2002:0808:0808::1", false},    {"fec0::1", true},
      {"2001:0:4136:e378::1", true},   {"2001:4860:4860::8888", false},
      {"fe80::1%eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockedIP(c.addr), c.blocked) << c.addr;
  EXPECT_TRUE(LoopbackIP("127.0.0.2"));
  EXPECT_TRUE(LoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(LoopbackIP("10.0.0.1"));
}

TEST(AllowPrivateLLMEndpoint, Values) {
  // Case and surrounding spaces are ignored, yet the accepted words are few: "on" leaves the
  // switch off, as does an empty value.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {" Yes ", true}, {"TRUE", true},
                                                {"on", false}, {"0", false},  {"", false}};
  for (const auto& [v, want] : cases) {
    ScopedEnv e("QELT_ALLOW_PRIVATE_LLM_ENDPOINT", v);
    EXPECT_EQ(AllowPrivateLLMEndpoint(), want) << "'" << v << "'";
  }
  ScopedEnv unset("QELT_ALLOW_PRIVATE_LLM_ENDPOINT", nullptr);
  EXPECT_FALSE(AllowPrivateLLMEndpoint());
}

// Names resolve by the table (others through the system), and every connection goes to 127.0.0.1.
class TestNetwork {
 public:
  using Names = std::map<std::string, std::vector<std::string>>;
  TestNetwork(std::initializer_list<Names::value_type> list) {
    Names names(list);
    Network n;
    n.resolve = [names = std::move(names)](const Context& ctx, const std::string& host)
        -> Result<std::vector<std::string>> {
      if (auto it = names.find(host); it != names.end()) return it->second;
      return SystemResolve(ctx, host);
    };
    n.dialAddress = [](const std::string&) { return std::string("127.0.0.1"); };
    old_ = SetNetwork(std::move(n));
  }
  // SetNetwork replaces shared state and hands back the previous value, so instances must be
  // destroyed in reverse order of creation. Copying is deleted because a second destructor would
  // put the old network back a second time.
  ~TestNetwork() { SetNetwork(std::move(old_)); }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

 private:
  Network old_;
};

// GoogleTest builds a new fixture for each test, so both servers start with no recorded requests.
// Tests rely on that when they expect an empty list or an exact count.
class SafeHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    // /hop/N redirects N more times, then lands on /ok; /to/<host> redirects to that host.
    server_.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      // N counts the redirects still to come: /hop/3 goes to /hop/2, /hop/1 and then /ok, which
      // makes three. The Location is relative, so the client has to resolve it against the current
      // URL.
      const int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n <= 1 ? "/ok" : "/hop/" + std::to_string(n - 1));
    });
    server_.Get(R"(/to/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      // The port is read when a request arrives, not during SetUp, where server_ has not started
      // yet.
      res.set_header("Location", "http://" + std::string(req.matches[1]) + ":" + std::to_string(server_.port()) + "/ok");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.set_content("late", "text/plain");
    });
    other_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
    other_.Start();
    server_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", other_.URL("/ok"));
    });
    server_.Start();
  }

  // The background context never cancels, so only the client's own timeout can cut a request short
  // here. A test that needs another context calls Do itself.
  Result<Response> get(const Client& c, const std::string& host, const std::string& path, Headers h = {}) {
    Request req;
    req.URL = "http://" + host + ":" + std::to_string(server_.port()) + path;
    req.Header = std::move(h);
    return c.Do(Context::Background(), req, 1 << 20);
  }

  LocalServer server_;
  LocalServer other_;  // the same host on another port
  // As a member this takes effect before SetUp and the test body, so a value set in the
  // developer's shell cannot lift the address check.
  ScopedEnv allow_{"QELT_ALLOW_PRIVATE_LLM_ENDPOINT", nullptr};
};

TEST_F(SafeHTTPTest, AddressCheck) {
  // The public address of mixed.test comes first, so a check that stopped at the first answer
  // would wrongly accept the host.
  TestNetwork net{{"mixed.test", {"93.184.216.34", "10.0.0.7"}},
                   {"public.test", {"93.184.216.34"}},
                   {"none.test", {}},
                   {"mapped.test", {"::ffff:192.168.0.4"}}};
  const Client guarded = NewClient(std::chrono::seconds(5));
  const Client model = LLMClient(std::chrono::seconds(5));
  const Client op = OperatorLLMClient(std::chrono::seconds(5));

  // One private address refuses the host, however many public ones it has.
  auto r = get(guarded, "mixed.test", "/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"http://mixed.test:" + std::to_string(server_.port()) +
                                     "/ok\": refusing to connect to non-public address 10.0.0.7 (SSRF guard)");
  // The literals and the mapped name must all be refused, and the model client adds a hint to the
  // refusal about how to allow a private endpoint.
  for (const char* host : {"127.0.0.1", "mapped.test", "169.254.169.254", "100.64.0.1"}) {
    auto refused = get(model, host, "/ok");
    ASSERT_FALSE(refused) << host;
    EXPECT_NE(refused.error().Message().find("(SSRF guard); this looks like a model server"), std::string::npos)
        << refused.error().Message();
    EXPECT_TRUE(refused.error().Message().ends_with("allow a private endpoint that came from the config file or the web UI"));
  }
  auto none = get(guarded, "none.test", "/ok");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no addresses for \"none.test\""), std::string::npos);

  // Public addresses pass; the operator client checks nothing.
  auto ok = get(guarded, "public.test", "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "fine");
  auto opOK = get(op, "mixed.test", "/ok");
  ASSERT_TRUE(opOK) << opOK.error().Message();
  EXPECT_EQ(opOK->Body, "fine");

  // The private-endpoint switch lifts the check for model clients built while it is on.
  ScopedEnv allow("QELT_ALLOW_PRIVATE_LLM_ENDPOINT", " Yes ");
  auto lifted = get(LLMClient(std::chrono::seconds(5)), "127.0.0.1", "/ok");
  ASSERT_TRUE(lifted) << lifted.error().Message();
  EXPECT_FALSE(get(NewClient(std::chrono::seconds(5)), "127.0.0.1", "/ok"));  // connectors stay guarded
}

TEST_F(SafeHTTPTest, RedirectLimit) {
  const Client op = OperatorLLMClient(std::chrono::seconds(5));
  auto two = get(op, "127.0.0.1", "/hop/2");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->Body, "fine");
  // The third redirect is the one refused: /hop/3, /hop/2 and /hop/1 are fetched, and the error
  // names /ok, the target never requested, as written in the Location header.
  auto three = get(op, "127.0.0.1", "/hop/3");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "Get \"/ok\": stopped after 3 redirects");
}

TEST_F(SafeHTTPTest, GuardedRedirectsAreCheckedAgain) {
  TestNetwork net{{"public.test", {"93.184.216.34"}}, {"private.test", {"192.168.7.7"}}};
  // The first host passes the check, so only a new check on the redirect target can refuse this.
  // Without it the request would succeed, since the dial hook brings both names to the same
  // server.
  auto r = get(NewClient(std::chrono::seconds(5)), "public.test", "/to/private.test");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refusing to connect to non-public address 192.168.7.7"), std::string::npos)
      << r.error().Message();
}

TEST_F(SafeHTTPTest, CredentialHeadersOnRedirect) {
  // Three names for the loopback server: another name, and a name under the first.
  TestNetwork net{{"a.test", {"127.0.0.1"}}, {"b.test", {"127.0.0.1"}}, {"api.a.test", {"127.0.0.1"}}};
  const Client op = OperatorLLMClient(std::chrono::seconds(5));
  const Headers creds = {{"Authorization", "Bearer k"}, {"X-Api-Key", "k1"}, {"X-Api-Token", "k2"},
                         {"X-Tamble-Key", "k3"},        {"Anthropic-Version", "v"}};
  // Authorization follows the same host or a name under it, while the key headers and the version
  // header need the same host. So api.a.test gets the first but not the rest, and b.test gets
  // nothing.
  struct Case {
    std::string target;
    bool keepsAuthorization;
    bool keepsKeys;
  };
  for (const Case& c : {Case{"a.test", true, true}, Case{"api.a.test", true, false}, Case{"b.test", false, false}}) {
    const size_t before = server_.Requests().size();
    auto r = get(op, "a.test", "/to/" + c.target, creds);
    ASSERT_TRUE(r) << r.error().Message();
    const auto reqs = server_.Requests();
    // Each round adds two requests, the redirect and its landing, so the total goes from 0 to 2, 4
    // and 6. The check ensures that the last entry is the landing on /ok from this round.
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& landed = reqs.back().headers;
    EXPECT_EQ(landed.contains("authorization"), c.keepsAuthorization) << c.target;
    for (const char* k : {"x-api-key", "x-api-token", "x-tamble-key", "anthropic-version"}) {
      EXPECT_EQ(landed.contains(k), c.keepsKeys) << c.target << " " << k;
    }
  }
}

TEST_F(SafeHTTPTest, SameHostOtherPortDropsOnlyTheKeys) {
  // Only the port changes here, which is enough to drop the key header, while Authorization
  // depends on the host alone.
  auto r = get(OperatorLLMClient(std::chrono::seconds(5)), "127.0.0.1", "/elsewhere",
               {{"Authorization", "Bearer k"}, {"X-Api-Key", "k1"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "other");
  const auto reqs = other_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].headers.contains("authorization"));
  EXPECT_FALSE(reqs[0].headers.contains("x-api-key"));
}

TEST_F(SafeHTTPTest, CredentialsNeverCrossPlainHTTPBeyondLoopback) {
  TestNetwork net{{"public.test", {"93.184.216.34"}}};
  // The address itself is public and passes the guard, so the refusal can only come from the rule
  // on credentials.
  auto r = get(NewClient(std::chrono::seconds(5)), "public.test", "/ok", {{"Authorization", "Bearer secret"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refusing to send the Authorization header over plain http"), std::string::npos)
      << r.error().Message();
  // An empty list shows that the refusal came before anything was sent, not after a response.
  EXPECT_TRUE(server_.Requests().empty());
  // Without credentials, or to loopback, plain http is fine.
  EXPECT_TRUE(get(NewClient(std::chrono::seconds(5)), "public.test", "/ok"));
  EXPECT_TRUE(get(OperatorLLMClient(std::chrono::seconds(5)), "127.0.0.1", "/ok", {{"Authorization", "Bearer k"}}));
}

TEST_F(SafeHTTPTest, HeaderWithALineBreakIsRefused) {
  // Sent as is, the line break would end the Authorization value and turn the rest into a separate
  // X-Evil header.
  auto r = get(OperatorLLMClient(std::chrono::seconds(5)), "127.0.0.1", "/ok", {{"Authorization", "Bearer k\nX-Evil: 1"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("net/http: invalid header field value for \"Authorization\""), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SafeHTTPTest, Timeout) {
  // The 100 ms limit must stay well under the 400 ms that /slow sleeps, so change the two
  // together.
  auto r = get(OperatorLLMClient(std::chrono::milliseconds(100)), "127.0.0.1", "/slow");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Client.Timeout exceeded"), std::string::npos) << r.error().Message();
}

TEST_F(SafeHTTPTest, CancelledContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before Do keeps the result independent of timing. The check is on the error's
  // identity through errors::Is, so the message text may change freely.
  cancel();
  Request req;
  req.URL = server_.URL("/ok");
  auto r = OperatorLLMClient(std::chrono::seconds(5)).Do(ctx, req, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace qelt::safehttp
