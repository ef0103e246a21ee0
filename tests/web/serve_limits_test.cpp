// What `qelt ui` does with clients that are careless or hostile: bodiless writes, a second server on
// its port, bodies it never wants, writes from another site's page riding on the session cookie,
// and guessed tokens.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/raw_http.h"
#include "web/auth.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;

constexpr auto replyLimit = 5000ms;
const std::string kToken = "a-token-of-24-characters";

void expectSecurityHeaders(const testsupport::RawReply& r) {
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.Header("Content-Security-Policy"), "");
}

// One request on a fresh connection, answered within the bound.
std::optional<testsupport::RawReply> ask(int port, const std::string& request) {
  auto c = RawConn::Dial(port);
  if (!c || !c->Send(request)) return std::nullopt;
  return c->ReadReply(replyLimit);
}

class UILimits : public ::testing::Test {
 protected:
  void SetUp() override { SeedAndIndex(v_); }
  TempVault v_;
};

TEST_F(UILimits, BodilessPostsAreAnsweredAtOnce) {
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken);
    std::vector<std::string> args{v_.root(), "--own-index"};
    if (withToken) args.insert(args.end(), {"--token", kToken});
    UI ui = StartUI(args);
    ASSERT_NE(ui.port, 0) << ui.p->Stderr();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ui.port) + "\r\n";
    struct Case {
      std::string path;
      int want;
    };
    for (const Case& c : {Case{"/api/reindex", withToken ? 401 : 200}, Case{"/api/logout", 204},
                          Case{"/nope", withToken ? 401 : 405}}) {
      auto r = ask(ui.port, "POST " + c.path + " HTTP/1.1\r\n" + host + "\r\n");
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, c.want) << c.path << ": " << r->body;
      expectSecurityHeaders(*r);
    }
  }
}

TEST_F(UILimits, ASecondServerOnABusyPortFailsAndTheFirstKeepsItsVault) {
  UI first = StartUI({v_.root()});
  ASSERT_NE(first.port, 0) << first.p->Stderr();
  TempVault other;
  SeedAndIndex(other);
  const std::string addr = "127.0.0.1:" + std::to_string(first.port);
  auto second = testsupport::RunQelt({.args = {"ui", other.root(), "--addr", addr}, .env = kCleanUIEnv});
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("Error: listen tcp " + addr + ": bind: address already in use"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("serving at"), std::string::npos);

  for (int i = 0; i < 4; i++) {
    auto r = ask(first.port, "GET /api/status HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["vault"], v_.root());
  }
}

// Bodies the server does not take are refused from their Content-Length: the test never sends them.
TEST_F(UILimits, BodiesOverTheLimitAreRefusedUnreadWithOrWithoutAToken) {
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken);
    std::vector<std::string> args{v_.root()};
    if (withToken) args.insert(args.end(), {"--token", kToken});
    UI ui = StartUI(args);
    ASSERT_NE(ui.port, 0) << ui.p->Stderr();
    for (std::string line : {"GET /api/status", "POST /api/ask", "DELETE /api/config", "PUT /api/config"}) {
      auto r = ask(ui.port, line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n");
      ASSERT_TRUE(r) << line;
      EXPECT_EQ(r->status, 413) << line;
      EXPECT_EQ(r->body, "request body too large\n");
      expectSecurityHeaders(*r);
    }
    // A head over 64 KiB in all is refused with the same headers.
    std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 80; i++) head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    auto big = ask(ui.port, head + "\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
    expectSecurityHeaders(*big);
  }
}

// In token mode the session cookie goes along with any request a page in the browser makes to this
// host, whichever site the page came from (SameSite does not separate ports): a write that rides on
// it must come from this server's own pages. Bearer calls are scripts, not browsers.
TEST(CookieWrites, MustComeFromTheServersOwnPages) {
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  web::authConfig auth{kToken};
  auth.cookieName = web::sessionCookieNameFor(7491);
  srv->setAuth(auth);
  auto h = srv->MakeHandler();
  const std::string cookie = auth.cookieName + "=" + auth.sessionValue();
  const std::string self = "http://127.0.0.1:7491";
  using H = std::multimap<std::string, std::string>;
  struct Case {
    std::string method, path;
    H headers;
    bool refused;
  };
  const Case cases[] = {
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9978"}}, true},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, true},
      {"PUT", "/api/config", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}, {"Origin", self}}, true},
      {"POST", "/api/pending/discard", {{"Cookie", cookie}, {"Origin", "null"}}, true},
      {"POST", "/api/logout", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9978"}}, true},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:9978/page"}}, true},
      {"POST", "/api/ask", {{"Cookie", cookie}}, true},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Origin", self}}, false},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Origin", "HTTP://127.0.0.1:7491"}}, false},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"POST", "/api/ask", {{"Cookie", cookie}, {"Origin", "null"}, {"Referer", self + "/#/ask"}}, false},
      {"POST", "/api/logout", {{"Cookie", cookie}, {"Origin", self}}, false},
      {"GET", "/api/status", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
      {"POST", "/api/ask", {{"Authorization", "Bearer " + kToken}}, false},
      {"POST",
       "/api/ask",
       {{"Authorization", "Bearer " + kToken}, {"Cookie", cookie}, {"Origin", "http://evil.example"}},
       false},
  };
  for (const Case& c : cases) {
    H headers = c.headers;
    headers.emplace("Host", "127.0.0.1:7491");
    auto r = Do(h, c.method, c.path, headers, "{}");
    SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.size() > 1 ? std::next(c.headers.begin())->second : ""));
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << r.body();
      EXPECT_NE(r.body().find("cross-origin request refused"), std::string::npos) << r.body();
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    } else {
      EXPECT_NE(r.status, 403) << r.body();
      EXPECT_NE(r.status, 401) << r.body();
    }
  }
  // The cookie is named after the port: another instance's cookie (or the unported name) is not it.
  EXPECT_EQ(Do(h, "GET", "/api/status", {{"Cookie", "qelt_session=" + auth.sessionValue()}}).status, 401);
  EXPECT_EQ(Do(h, "GET", "/api/status", {{"Cookie", "qelt_session_7492=" + auth.sessionValue()}}).status, 401);
  auto login = Do(h, "POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"key":")" + kToken + "\"}");
  EXPECT_EQ(login.header("Set-Cookie").substr(0, auth.cookieName.size() + 1), "qelt_session_7491=");
}

// A write the browser marks as sent by another site's page is refused whatever credential rides
// along with it (none, or the cookie); only a bearer token, which no page can make a browser send,
// lets it through. Reads so marked are served.
TEST(CrossSiteWrites, AreRefusedWithoutATokenAndWithOne) {
  TempVault v;
  SeedAndIndex(v);
  using H = std::multimap<std::string, std::string>;
  const H crossSite{{"Host", "127.0.0.1:7491"}, {"Sec-Fetch-Site", "cross-site"}};
  auto with = [&](H extra) {
    H h = crossSite;
    h.insert(extra.begin(), extra.end());
    return h;
  };
  auto expectRefused = [](const Reply& r) {
    EXPECT_EQ(r.status, 403) << r.body();
    EXPECT_NE(r.body().find("cross-origin request refused"), std::string::npos) << r.body();
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  };

  auto open = ReaderServer(v);
  ASSERT_TRUE(open);
  auto noToken = open->MakeHandler();
  for (std::string path : {"/api/ask", "/api/reindex", "/api/pending/discard", "/api/login"}) {
    SCOPED_TRACE("no token: " + path);
    expectRefused(Do(noToken, "POST", path, crossSite, "{}"));
    expectRefused(Do(noToken, "POST", path, H{{"Host", "127.0.0.1:7491"}, {"Sec-Fetch-Site", " Cross-Site "}}, "{}"));
  }
  EXPECT_EQ(Do(noToken, "GET", "/api/status", crossSite).status, 200);
  EXPECT_NE(Do(noToken, "POST", "/api/reindex", {{"Host", "127.0.0.1:7491"}, {"Sec-Fetch-Site", "same-origin"}}).status,
            403);

  auto guarded = ReaderServer(v);
  ASSERT_TRUE(guarded);
  web::authConfig auth{kToken};
  auth.cookieName = web::sessionCookieNameFor(7491);
  guarded->setAuth(auth);
  auto token = guarded->MakeHandler();
  const std::string cookie = auth.cookieName + "=" + auth.sessionValue();
  // Logging in or out from another site's page, or writing with no credential at all.
  for (std::string path : {"/api/login", "/api/logout", "/api/ask"}) {
    SCOPED_TRACE("token: " + path);
    expectRefused(Do(token, "POST", path, crossSite, R"({"key":")" + kToken + R"("})"));
    expectRefused(Do(token, "POST", path, with({{"Cookie", cookie}}), "{}"));
  }
  EXPECT_EQ(Do(token, "GET", "/api/status", with({{"Cookie", cookie}})).status, 200);
  EXPECT_NE(Do(token, "POST", "/api/reindex", with({{"Authorization", "Bearer " + kToken}})).status, 403);
  EXPECT_EQ(Do(token, "POST", "/api/reindex", with({{"Authorization", "Bearer wrong"}})).status, 401);
}

TEST(BearerGuesses, AreLimitedPerClientBeforeTheTokenIsCompared) {
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  web::authConfig auth{kToken};
  srv->setAuth(auth);
  auto h = srv->MakeHandler();
  testsupport::LogCapture logs;
  auto call = [&](const std::string& tok, std::multimap<std::string, std::string> extra = {}) {
    extra.emplace("Authorization", "Bearer " + tok);
    return Do(h, "GET", "/api/status", extra);
  };
  for (int i = 0; i < 5; i++) EXPECT_EQ(call("guess-" + std::to_string(i)).status, 401) << i;
  auto limited = call(kToken);  // even the right token waits
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(limited.body(), "too many wrong tokens, try again in a minute\n");
  // The session cookie is not a guess, and the open paths stay open.
  const std::string cookie = std::string(web::sessionCookieName) + "=" + auth.sessionValue();
  EXPECT_EQ(call("guess", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(Do(h, "GET", "/", {{"Authorization", "Bearer guess"}}).status, 200);
  // Another client is not held back.
  web::Request other = MakeRequest("GET", "/api/status", {{"Authorization", "Bearer " + kToken}});
  other.remoteAddr = "127.0.0.9";
  web::Response w;
  h(other, w);
  EXPECT_EQ(w.status == 0 ? 200 : w.status, 200);
  EXPECT_EQ(logs.Matching({"WARN qelt ui: wrong bearer tokens, limit hit", "peer=127.0.0.1"}).size(), 1u);
  EXPECT_EQ(logs.Count(kToken), 0u);
}

TEST(UIStartLimits, ATokenBeyondLoopbackHoldsSixteenCharacters) {
  TempVault v;
  SeedAndIndex(v);
  const auto& env = kCleanUIEnv;
  auto r = testsupport::RunQelt({.args = {"ui", v.root(), "--addr", "0.0.0.0:7499", "--token", "a"}, .env = env});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: refusing to bind beyond loopback with a token of 1 characters: a token for a bind beyond loopback "
            "must hold at least 16 characters; pass a longer --token <secret> (or QELT_UI_TOKEN), or bind 127.0.0.1\n");
  for (std::string tok : {"fifteen-chars-x", "   fifteen-chars-x  "}) {
    EXPECT_FALSE(web::newAuthConfig("0.0.0.0:7499", tok)) << tok;
  }
  EXPECT_TRUE(web::newAuthConfig("0.0.0.0:7499", "sixteen-chars-xx"));
  EXPECT_TRUE(web::newAuthConfig("127.0.0.1:7499", "a"));
}

}  // namespace
}  // namespace qelt::webtest
