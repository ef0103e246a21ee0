// Tokens, the session cookie, login and logout, and the rate limiter.
#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "web/auth.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using testsupport::LogCapture;
using testsupport::ScopedEnv;

// An address without a host, ":7474", listens on every interface and so needs a token like the
// others. A token of blanks counts as none.
TEST(AuthConfig, BeyondLoopbackNeedsAToken) {
  for (std::string addr : {"0.0.0.0:7475", "192.168.1.4:7474", ":7474", "example.com:80"}) {
    for (std::string tok : {"", "   "}) {
      auto a = web::newAuthConfig(addr, tok);
      ASSERT_FALSE(a) << addr;
      EXPECT_EQ(a.error().Message(),
                "refusing to bind beyond loopback without a token: pass --token <secret> (or QELT_UI_TOKEN), or bind "
                "127.0.0.1");
    }
  }
  // On loopback a blank token is accepted and trimmed to an empty one, which means that no token
  // is required.
  auto local = web::newAuthConfig("127.0.0.1:7474", "   ");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->token, "");
  // The blanks around the token are dropped before it is stored, so a value with stray spaces
  // still matches what a user types.
  auto remote = web::newAuthConfig("0.0.0.0:7475", " s3cret-of-16-chars ");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->token, "s3cret-of-16-chars");
}

// The cookie carries a value derived from the token, not the token itself, and a request may show
// either of the two.
TEST(AuthConfig, TokenChecks) {
  web::authConfig a{"s3cret"};
  const std::string session = a.sessionValue();
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{64}")));
  // Another token gives another session value, so changing the token ends the sessions opened with
  // the old one.
  EXPECT_NE(session, web::authConfig{"other"}.sessionValue());
  struct Case {
    std::multimap<std::string, std::string> headers;
    bool ok;
  };
  // The prefix "Bearer" is optional, as is the space after it, but its case matters: "bearer
  // s3cret" is compared as it stands and fails. A wrong cookie does not spoil a request whose
  // header is right, and an empty token or session value is refused.
  const Case cases[] = {
      {{{"Authorization", "Bearer s3cret"}}, true},
      {{{"Authorization", "s3cret"}}, true},
      {{{"Authorization", "Bearers3cret"}}, true},
      {{{"Authorization", "bearer s3cret"}}, false},
      {{{"Authorization", "Bearer s3cre"}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Cookie", "qelt_session=" + session}}, true},
      {{{"Cookie", "other=1; qelt_session=" + session}}, true},
      {{{"Cookie", "qelt_session=" + std::string(64, '0')}, {"Authorization", "Bearer s3cret"}}, true},
      {{{"Cookie", "qelt_session=" + std::string(64, '0')}}, false},
      {{{"Cookie", "qelt_session="}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.tokenOK(MakeRequest("GET", "/api/status", c.headers)), c.ok)
        << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

// The bucket holds 5 and refills by one every 12 seconds. The clock function reads the local
// variable by reference, so adding to it moves the limiter's time.
TEST(RateLimiter, BurstRefillAndSweep) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000000));
  web::rateLimiter l(1.0 / 12, 5, [&] { return now; });
  for (int i = 0; i < 5; i++) EXPECT_TRUE(l.allow("a")) << i;
  EXPECT_FALSE(l.allow("a"));
  EXPECT_TRUE(l.allow("b"));  // keys are counted apart
  now += std::chrono::seconds(11);
  // After 11 seconds the bucket holds 11/12 of a permit, which is not enough. The refused call
  // must not throw that part away, since one more second has to complete it.
  EXPECT_FALSE(l.allow("a"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(l.allow("a"));
  // Twelve seconds gave back one permit and not the whole burst.
  EXPECT_FALSE(l.allow("a"));
  // Idle keys go when a new key arrives.
  now += std::chrono::seconds(601);
  // Still both "a" and "b": time alone removes nothing. The arrival of "c" drops the two idle
  // keys, which leaves one bucket.
  EXPECT_EQ(l.bucketCount(), 2u);
  EXPECT_TRUE(l.allow("c"));
  EXPECT_EQ(l.bucketCount(), 1u);
}

TEST(PeerKey, TrustedProxyHops) {
  auto r = MakeRequest("GET", "/", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  r.remoteAddr = "192.0.2.9";
  struct Case {
    const char* hops;
    std::string want;
  };
  for (const Case& c : {Case{nullptr, "192.0.2.9"}, Case{"0", "192.0.2.9"}, Case{"x", "192.0.2.9"},
                        Case{"1", "10.0.0.2"}, Case{" 2 ", "10.0.0.1"}, Case{"3", "192.0.2.9"}, Case{"-1", "192.0.2.9"}}) {
    // Set anew in each round, and the result follows, so the variable is read on each call.
    ScopedEnv env("QELT_UI_TRUSTED_PROXY_HOPS", c.hops);
    EXPECT_EQ(web::peerKey(r), c.want) << (c.hops ? c.hops : "<unset>");
  }
}

// Leaves out the handler on purpose: each test first sets its token or base path and then builds
// one. The login limiter reads now_, so its time stands still until a test moves it.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    ASSERT_TRUE(srv_);
    srv_->setLoginClock([this] { return now_; });
  }
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(2000000)};
};

TEST_F(Login, TokenSwappedForTheSessionCookie) {
  srv_->setAuth(web::authConfig{"s3cret"});
  auto h = srv_->MakeHandler();
  // Worked out from the same token the server has. Max-Age is 30 days in seconds: 30 * 86400 =
  // 2592000.
  const std::string cookie = "qelt_session=" + web::authConfig{"s3cret"}.sessionValue() +
                             "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict";
  auto byJSON = Do(h, "POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"key":"  s3cret  "})");
  EXPECT_EQ(byJSON.status, 204);
  EXPECT_EQ(byJSON.header("Set-Cookie"), cookie);
  EXPECT_EQ(byJSON.body(), "");
  // In a form body both "+" and "%20" stand for a space, so the key decodes to " s3cret " and
  // passes only after trimming, like the JSON key above.
  auto byForm =
      Do(h, "POST", "/api/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, "key=+s3cret%20");
  EXPECT_EQ(byForm.status, 204);
  EXPECT_EQ(byForm.header("Set-Cookie"), cookie);
  // The cookie opens the guarded routes.
  const std::string value = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(Do(h, "GET", "/api/status", {{"Cookie", value}}).status, 200);
  // A key beyond the first 8192 bytes of the body is not found.
  std::string padded = R"({"pad":")" + std::string(9000, 'x') + R"(","key":"s3cret"})";
  EXPECT_EQ(Do(h, "POST", "/api/login", {{"Content-Type", "application/json"}}, padded).status, 401);

  auto out = Do(h, "POST", "/api/logout");
  EXPECT_EQ(out.status, 204);
  // Logout needs no session. Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_EQ(out.header("Set-Cookie"), "qelt_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

// The limit is checked before the key: once five attempts are used up, even a right key is turned
// away until a permit has come back.
TEST_F(Login, WrongKeysAreLimitedPerPeerAndNeverLogged) {
  srv_->setAuth(web::authConfig{"s3cret"});
  auto h = srv_->MakeHandler();
  LogCapture logs;
  auto attempt = [&](const std::string& key) {
    return Do(h, "POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"key":")" + key + R"("})");
  };
  for (int i = 0; i < 5; i++) {
    auto r = attempt("wrong-guess");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body(), "invalid access key\n");
  }
  auto limited = attempt("s3cret");  // even the right key waits
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(limited.body(), "too many login attempts, try again in a minute\n");
  // Twelve seconds bring back one attempt, the rate that the RateLimiter test uses.
  now_ += std::chrono::seconds(12);
  EXPECT_EQ(attempt("s3cret").status, 204);

  // The two events have separate log lines: the five wrong keys count as rejected, while the sixth
  // attempt counts just as limited.
  EXPECT_EQ(logs.Matching({"WARN qelt ui: rejected login", "peer=127.0.0.1"}).size(), 5u);
  EXPECT_EQ(logs.Matching({"WARN qelt ui: login rate limit hit", "peer=127.0.0.1"}).size(), 1u);
  EXPECT_EQ(logs.Count("wrong-guess"), 0u);
  // The right key must stay out of the log as well, both from the limited attempt and from the one
  // that succeeded.
  EXPECT_EQ(logs.Count("s3cret"), 0u);
}

// Without a token there is no session to open, so any key is accepted and no cookie is set.
TEST_F(Login, NoTokenAndBasePath) {
  srv_->setBasePath("/app");
  auto h = srv_->MakeHandler();
  auto r = Do(h, "POST", "/app/api/login", {{"Content-Type", "application/json"}}, R"({"key":"anything"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Set-Cookie"), "");
  // The path has to follow the base path, because a browser replaces a cookie only when name and
  // path match.
  EXPECT_EQ(Do(h, "POST", "/app/api/logout").header("Set-Cookie"),
            "qelt_session=; Path=/app; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace qelt::webtest
