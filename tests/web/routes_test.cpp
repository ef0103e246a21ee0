// The route tree driven in-process: the chain of security headers, base path, guard and router,
// and the core routes (page, assets, status, graph).
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using testsupport::ScopedEnv;

// Sends requests straight into the server's handler, with no socket, and checks status, headers
// and body as a client would see them. The fixture seeds and indexes a new vault for each test and
// opens a reader server on it. Tests set the token or base path on that server first and build the
// handler afterwards, then pass it to Do. Most checks are tables whose rows run through one loop,
// so a new route rule is usually one more row.
constexpr const char* csp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
    "'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Compares the full policy text, so a change to any directive in the server has to be repeated in
// csp. The checks are non-fatal and print what, which tells a table loop's rows apart.
void expectSecurityHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("Content-Security-Policy"), csp) << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // srv_.
    ASSERT_TRUE(srv_);
  }
  web::Handler handler() { return srv_->MakeHandler(); }
  TempVault v_;
  // Declared after v_ and therefore destroyed before it: the server goes away while its vault
  // still exists.
  std::unique_ptr<web::Server> srv_;
};

TEST_F(Routes, ChainAnswersWithSecurityHeadersAndGoRouterRules) {
  srv_->setAuth(web::authConfig{"s3cret"});
  auto h = handler();
  const std::multimap<std::string, std::string> bearer{{"Authorization", "Bearer s3cret"}};
  struct Case {
    std::string method, target;
    bool auth;
    int status;
    // An empty body means the body is not compared. An empty allow is still compared, so such a
    // row fails if the answer carries an Allow header with a value.
    std::string body, allow;
  };
  // The page route matches GET on every otherwise unclaimed path, which is why an unknown POST
  // gets 405 with "GET, HEAD" instead of 404, and why /api/reindex lists GET beside its own POST.
  // The encoded slash in a%2Fb does not split the path: the note handler answers, not the router.
  const Case cases[] = {
      {"GET", "/api/status", true, 200, "", ""},
      {"GET", "/api/status", false, 401, "unauthorized\n", ""},
      {"GET", "/nothing/here", true, 404, "404 page not found\n", ""},
      {"GET", "/api/login", false, 404, "404 page not found\n", ""},  // the page route catches GET
      {"POST", "/nothing", true, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/api/status", true, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/reindex", true, 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/api/config", true, 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"HEAD", "/api/status", true, 200, "", ""},
      {"GET", "/api/search?q=x", true, 200, "", ""},
      {"GET", "/api/note/a%2Fb", true, 404, "unknown note id\n", ""},
      {"PUT", "/api/config", true, 400, "bad request\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(h, c.method, c.target, c.auth ? bearer : std::multimap<std::string, std::string>{});
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) { EXPECT_EQ(r.body(), c.body) << what; }
    EXPECT_EQ(r.header("Allow"), c.allow) << what;
    expectSecurityHeaders(r, what);
    if (c.status == 401) { EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer"); }
    // Refusals share one plain text type whether the guard, the router or a route handler wrote
    // them.
    if (c.status >= 400) { EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what; }
  }
}

TEST_F(Routes, UncleanPathsRedirectBeforeTheGuard) {
  srv_->setAuth(web::authConfig{"s3cret"});
  auto h = handler();
  // Without credentials: the open-looking prefix never lets the status through.
  for (std::string target : {"/assets/../api/status", "/assets//etc/passwd", "/assets/./x", "/assets/%2e%2e/api/status"}) {
    auto r = Do(h, "GET", target);
    EXPECT_NE(r.status, 200) << target;
    // "counts" is a key of the status JSON, so finding it in the body would mean the guarded route
    // had answered.
    EXPECT_EQ(r.body().find("counts"), std::string::npos) << target;
  }
  auto r = Do(h, "GET", "/assets/../api/status?x=1");
  // No credentials are sent, yet the answer is 301 and not 401: the path is cleaned before the
  // guard looks at it. The client has to come back with the clean path, which the guard then
  // judges. The query string survives the redirect.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/api/status?x=1");
  EXPECT_EQ(Do(h, "GET", "/assets//etc/passwd").header("Location"), "/assets/etc/passwd");
  // The cleaned path still lies under the open assets prefix, so it passes the guard and fails
  // only because no such asset exists.
  EXPECT_EQ(Do(h, "GET", "/assets/etc/passwd").status, 404);
  // Even when it reaches the handler, a name with ".." is refused.
  EXPECT_EQ(Do(h, "GET", "/assets/%2e%2e").status, 301);
}

TEST_F(Routes, BasePath) {
  // The spaces and the trailing slash are dropped, leaving /app as the prefix used by the requests
  // below.
  srv_->setBasePath(web::normalizeBasePath(" /app/ "));
  srv_->setAuth(web::authConfig{"s3cret"});
  auto h = handler();
  auto r = Do(h, "GET", "/app");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/app/");
  auto page = Do(h, "GET", "/app/");
  EXPECT_EQ(page.status, 200);
  // Relative links in the page resolve against this element, so it must carry the prefix and end
  // in a slash.
  EXPECT_NE(page.body().find("<base href=\"/app/\">"), std::string::npos);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.body().find("__QELT_"), std::string::npos);
  auto other = Do(h, "GET", "/other");
  // A path outside the prefix gets 404 without credentials, so the base path is checked ahead of
  // the guard. The security headers are still added.
  EXPECT_EQ(other.status, 404);
  expectSecurityHeaders(other, "/other");
  // Open paths are the same under the base path; the rest needs the token.
  EXPECT_EQ(Do(h, "GET", "/app/api/status").status, 401);
  EXPECT_EQ(Do(h, "GET", "/app/api/status", {{"Authorization", "Bearer s3cret"}}).status, 200);
  EXPECT_EQ(Do(h, "POST", "/app/api/logout").status, 204);
  EXPECT_EQ(Do(h, "GET", "/app/assets/nothing.js").status, 404);  // open, so 404 rather than 401
  // A valid token does not help here: once a prefix is set, the unprefixed route no longer exists.
  EXPECT_EQ(Do(h, "GET", "/api/status", {{"Authorization", "Bearer s3cret"}}).status, 404);

  // The root normalizes to an empty string, meaning no prefix, and a missing leading slash is
  // added.
  EXPECT_EQ(web::normalizeBasePath("/"), "");
  EXPECT_EQ(web::normalizeBasePath("a/b/"), "/a/b");
}

TEST_F(Routes, AssetsFromTheDevelopmentFolder) {
  TempVault dev;
  dev.Write("app.js", "console.log(1)");
  dev.Write("style.css", "body{}");
  dev.Write("fonts/geist.woff2", "wOF2");
  dev.Write("logo.svg", "<svg/>");
  dev.Write("blob.unknownext", "x");
  TempVault outside;
  outside.Write("secret.txt", "secret");
  // The link sits inside the folder but its target does not, so its row below expects 404.
  dev.Symlink(outside.Path("secret.txt"), "link.txt");
  ScopedEnv env("QELT_WEB_DEV", dev.root());
  auto h = handler();
  struct Case {
    std::string target;
    int status;
    // Both fields are compared in every row, so an empty string here is an expectation: no type
    // for an unknown extension, no cache rule on a 404.
    std::string type, cache;
  };
  // Only the font may be cached for long, 31536000 seconds or 365 days. The other files found are
  // marked no-cache, so browsers revalidate them before reuse.
  const Case cases[] = {
      {"/assets/app.js", 200, "application/javascript; charset=utf-8", "no-cache"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "no-cache"},
      {"/assets/fonts/geist.woff2", 200, "font/woff2", "public, max-age=31536000, immutable"},
      {"/assets/logo.svg", 200, "image/svg+xml", "no-cache"},
      {"/assets/blob.unknownext", 200, "", "no-cache"},
      {"/assets/index.html", 200, "text/html; charset=utf-8", "no-cache"},  // embedded only
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"/assets/", 404, "text/plain; charset=utf-8", ""},
      {"/assets/link.txt", 404, "text/plain; charset=utf-8", ""},  // a link out of the folder
  };
  for (const auto& c : cases) {
    auto r = Do(h, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
  }
  EXPECT_EQ(Do(h, "GET", "/assets/app.js").body(), "console.log(1)");
  // The handler itself refuses names that leave the folder, whatever reaches it.
  web::Request r = MakeRequest("GET", "/assets/x");
  // Do would send this path through the chain, which redirects it. Changing the path on a finished
  // request and calling handleAsset directly puts the dots in front of the handler itself.
  r.path = "/assets/../secret.txt";
  web::Response w;
  srv_->handleAsset(r, w);
  EXPECT_EQ(w.status, 404);
}

TEST_F(Routes, StatusKeysAndSignals) {
  auto h = handler();
  ScopedEnv rerank("QELT_RERANK_ENDPOINT", nullptr);
  {
    ScopedEnv ann("QELT_HNSW_THRESHOLD", "0");
    auto r = Do(h, "GET", "/api/status");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    auto j = r.json();
    EXPECT_EQ(j["vault"], v_.root());
    EXPECT_EQ(j["counts"]["notes"], 3);
    EXPECT_GT(j["counts"]["nodes"], 3);
    EXPECT_GT(j["counts"]["edges"], 0);
    EXPECT_EQ(j["counts"]["vectors"], 0);
    // Compares the whole object, so an added or missing signal fails too. The false vector signal
    // goes with the zero vector count above.
    EXPECT_EQ(j["signals"], nlohmann::json::parse(R"({"ann":false,"fts":true,"graph":true,"rerank":false,"vector":false})"));
    EXPECT_EQ(j["authRequired"], false);
    // Checks the raw text because parsing loses key order: these 24 characters pin authRequired as
    // the first key, followed by one starting with c.
    EXPECT_EQ(r.body().substr(0, 24), R"({"authRequired":false,"c)");
    EXPECT_EQ(r.body().back(), '\n');
  }
  // The handler built at the top is used again, so these variables must be read while a request is
  // answered, not when the handler is made.
  ScopedEnv ann("QELT_HNSW_THRESHOLD", "1000");
  ScopedEnv rr("QELT_RERANK_ENDPOINT", "https://rerank.example");
  auto j = Do(h, "GET", "/api/status").json();
  EXPECT_EQ(j["signals"]["ann"], true);
  EXPECT_EQ(j["signals"]["rerank"], true);
}

TEST_F(Routes, GraphRoute) {
  auto r = Do(handler(), "GET", "/graph.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.body().back(), '\n');
  auto j = r.json();
  EXPECT_EQ(j["meta"]["vault"], v_.root());
  // The status route counts more than 3 nodes for the same seed, so this document shows a smaller
  // set, equal in number to the notes.
  EXPECT_EQ(j["meta"]["node_count"], 3);
  EXPECT_EQ(j["meta"]["index_id"], "caching");  // all three link both others: the smallest id
}

TEST_F(Routes, WithoutATokenForeignHostsAndOriginsAreRefused) {
  auto h = handler();
  struct Case {
    std::string method, host, origin;
    int status;
  };
  // A write is matched on the port as well as the host: port 9999 is refused against 7474. The
  // origin "null" is the literal text browsers send for an opaque origin, not a missing header.
  const Case cases[] = {
      {"GET", "127.0.0.1:7474", "", 200},
      {"GET", "localhost:7474", "", 200},
      {"GET", "[::1]:7474", "", 200},
      {"GET", "attacker.example:7474", "", 403},  // DNS rebinding
      {"GET", "", "", 403},
      {"GET", "127.0.0.1:7474", "https://attacker.example", 200},  // reads are same-origin in browsers
      {"POST", "127.0.0.1:7474", "http://127.0.0.1:7474", 204},
      {"POST", "127.0.0.1:7474", "", 204},
      {"POST", "127.0.0.1:7474", "https://attacker.example", 403},
      {"POST", "127.0.0.1:7474", "null", 403},
      {"POST", "127.0.0.1:7474", "http://127.0.0.1:9999", 403},
  };
  for (const auto& c : cases) {
    std::multimap<std::string, std::string> hdr{{"Host", c.host}};
    // An empty origin leaves the header out, while an empty host is sent as a Host header without
    // a value.
    if (!c.origin.empty()) hdr.emplace("Origin", c.origin);
    // Logout serves as the write because it needs no body and answers 204 when let through.
    auto r = Do(h, c.method, c.method == "GET" ? "/api/status" : "/api/logout", hdr);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.host << " " << c.origin;
    if (r.status == 403) { EXPECT_NE(r.body().find("--token"), std::string::npos); }
  }
  // With a token the guard decides, whatever the Host.
  srv_->setAuth(web::authConfig{"s3cret"});
  // The header holds the bare token without "Bearer", and that form is accepted too. The handler
  // is built anew after setAuth.
  EXPECT_EQ(Do(handler(), "GET", "/api/status", {{"Host", "ui.example"}, {"Authorization", "s3cret"}}).status, 200);
}

}  // namespace
}  // namespace qelt::webtest
