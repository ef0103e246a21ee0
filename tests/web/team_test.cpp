// Team mode with stand-in member callbacks: member cookies, roles and scoped views.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "web/member.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using testsupport::ScopedEnv;

// Runs the server in team mode, where callbacks say who a token belongs to, what role that member
// has and which scopes they may see. The fixture implements the callbacks over its own member
// table, revoked set and creation time, and these are looked up on each call, so a test can change
// a member between two requests on the same handler. Requests identify themselves by bearer token
// or by a member cookie, which signer makes with the server's own key. The tests then compare what
// members with different roles and scopes receive.
struct Member {
  int64_t id;
  std::string token;
  std::string role;
  // No value means no scope filter, so the member sees the whole index. An empty set is the
  // opposite: a filter that lets nothing through.
  std::optional<vault::ScopeSet> scopes;
};

class Team : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    ASSERT_TRUE(srv_);
    // The second member differs from the first only in the capital letter of the role, and the
    // last two differ in scope: one sees nothing, the other only notes in ops.
    members_ = {{1, "tok-admin", "admin", std::nullopt},
                {2, "tok-capital", "Admin", std::nullopt},
                {3, "tok-empty", "viewer", vault::ScopeSet{}},
                {4, "tok-ops", "member", vault::ScopeSet{"ops"}}};
    // Set before MakeHandler, so that the handler is built for team mode.
    srv_->SetMemberAuth(verify(), scopesFor(), nullptr, roleFor());
    h_ = srv_->MakeHandler();
  }
  const Member* find(int64_t id) const {
    for (const auto& m : members_) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  // Looks only at the token and leaves id untouched when nothing matches. It ignores revocation,
  // so a revoked member passes here and is turned away by roleFor.
  web::VerifyFn verify() {
    return [this](const std::string& tok, int64_t& id, std::string&) {
      for (const auto& m : members_) {
        if (m.token == tok) {
          id = m.id;
          return true;
        }
      }
      return false;
    };
  }
  web::ScopesForFn scopesFor() {
    return [this](int64_t id) { return find(id) ? find(id)->scopes : std::nullopt; };
  }
  // Returning false means the member no longer exists, either unknown or revoked. The creation
  // time is handed back so that the server can compare it with the one a cookie was signed for.
  web::RoleForFn roleFor() {
    return [this](int64_t id, std::string& role, int64_t& createdAt) {
      const Member* m = find(id);
      if (m == nullptr || revoked_.count(id)) return false;
      role = m->role;
      createdAt = createdAt_;
      return true;
    };
  }
  // A member authority with the server's key (both read QELT_UI_COOKIE_SECRET).
  web::memberAuth signer() {
    web::memberAuth a;
    a.key = web::stableMemberKey();
    return a;
  }
  std::multimap<std::string, std::string> bearer(const std::string& tok) { return {{"Authorization", "Bearer " + tok}}; }

  // Declared first, so the variable is set before any server or signer reads it and is restored
  // after the server is gone. With different secrets the cookies from signer would not verify.
  ScopedEnv secret_{"QELT_UI_COOKIE_SECRET", "team-secret"};
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
  web::Handler h_;
  std::vector<Member> members_;
  std::set<int64_t> revoked_;
  // Matches the 100 that the tests pass to sign; changing it makes those cookies invalid.
  std::atomic<int64_t> createdAt_{100};
};

// A member's cookie goes along with a write that another site's page makes; a write the browser
// marks so is refused, one with the member's bearer token is not.
TEST_F(Team, CrossSiteWritesNeedTheBearerToken) {
  using H = std::multimap<std::string, std::string>;
  // Signs for member 1, created at 100, the same values that roleFor reports.
  const std::string cookie = "qelt_member=" + signer().sign(1, 100);
  for (std::string path : {"/api/reindex", "/api/pending/discard", "/api/login"}) {
    SCOPED_TRACE(path);
    auto r = Do(h_, "POST", path, H{{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, "{}");
    EXPECT_EQ(r.status, 403) << r.body();
    EXPECT_NE(r.body().find("cross-origin request refused"), std::string::npos) << r.body();
  }
  EXPECT_EQ(Do(h_, "GET", "/api/status", H{{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // Only 403 is ruled out, because the point is that the request gets past the origin check,
  // whatever reindexing then returns.
  EXPECT_NE(
      Do(h_, "POST", "/api/reindex", H{{"Authorization", "Bearer tok-admin"}, {"Sec-Fetch-Site", "cross-site"}}).status,
      403);
  EXPECT_NE(Do(h_, "POST", "/api/reindex", H{{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}).status, 403);
}

TEST_F(Team, CookiesAndBearerTokens) {
  const int64_t now = std::time(nullptr);
  auto cookie = [](const std::string& v) { return std::multimap<std::string, std::string>{{"Cookie", "qelt_member=" + v}}; };
  EXPECT_EQ(Do(h_, "GET", "/api/status").status, 401);
  EXPECT_EQ(Do(h_, "GET", "/api/status").header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(Do(h_, "GET", "/api/status", bearer("tok-admin")).status, 200);
  EXPECT_EQ(Do(h_, "GET", "/api/status", bearer("nobody")).status, 401);
  EXPECT_EQ(Do(h_, "GET", "/api/status", cookie(signer().sign(1, 100))).status, 200);

  // A well-formed but invalid member cookie is not rescued by a valid bearer token.
  auto both = cookie("1." + std::to_string(now + 3600) + "." + std::string(64, 'a'));
  both.emplace("Authorization", "Bearer tok-admin");
  EXPECT_EQ(Do(h_, "GET", "/api/status", both).status, 401);
  // A cookie that does not even parse leaves the header to decide.
  auto junk = cookie("not-a-cookie");
  junk.emplace("Authorization", "Bearer tok-admin");
  EXPECT_EQ(Do(h_, "GET", "/api/status", junk).status, 200);

  EXPECT_EQ(Do(h_, "GET", "/api/status", cookie(signer().signAt(1, 100, now - 1))).status, 401);  // expired
  const std::string valid = signer().sign(1, 100);
  // The cookie was signed for creation time 100 and the member now reports 101, so a cookie from
  // before the re-creation stops working.
  createdAt_ = 101;  // the host re-created the member
  EXPECT_EQ(Do(h_, "GET", "/api/status", cookie(valid)).status, 401);
  // Puts the time back so that the next 401 can come only from the revocation.
  createdAt_ = 100;
  revoked_.insert(1);
  EXPECT_EQ(Do(h_, "GET", "/api/status", cookie(valid)).status, 401);

  int64_t id = 0, exp = 0;
  // Parsing needs exactly three parts separated by dots, with plain digits in the first two. No
  // key is involved, so success says nothing about the signature: "ab" is accepted here.
  EXPECT_TRUE(web::cookieClaims("12.34.ab", id, exp));
  EXPECT_EQ(id, 12);
  for (std::string bad : {"12.34", "12.34.ab.cd", "x.34.ab", "12.+34.ab", ".34.ab"}) {
    EXPECT_FALSE(web::cookieClaims(bad, id, exp)) << bad;
  }
}

TEST_F(Team, RolesOnAdminRoutes) {
  // Surrounding spaces are ignored but case is not: " admin " ranks 3 while "Admin" ranks 0, like
  // a role with no rights.
  EXPECT_EQ(web::roleRank(" admin "), 3);
  EXPECT_EQ(web::roleRank("Admin"), 0);
  EXPECT_EQ(web::roleRank("owner"), 4);
  auto r = Do(h_, "GET", "/api/config", bearer("tok-capital"));
  // The token itself is valid, so the answer is 403 and not 401: the member is known but ranks too
  // low.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body(), "forbidden: an admin role is required for this action\n");
  EXPECT_EQ(Do(h_, "GET", "/api/config", bearer("tok-admin")).status, 200);  // past the role check
  EXPECT_EQ(Do(h_, "GET", "/api/search?q=x", bearer("tok-capital")).status, 200);  // not an admin route
}

TEST_F(Team, ReadRoutesHideNotesOutsideTheScopes) {
  auto hidden = Do(h_, "GET", "/api/note/caching", bearer("tok-ops"));
  auto missing = Do(h_, "GET", "/api/note/no-such-note", bearer("tok-ops"));
  EXPECT_EQ(hidden.status, 404);
  // A note outside the scopes must answer exactly like one that does not exist, or the reply would
  // reveal that it is there.
  EXPECT_EQ(hidden.body(), missing.body());
  EXPECT_EQ(hidden.body(), "unknown note id\n");
  EXPECT_EQ(Do(h_, "GET", "/api/note/deploy", bearer("tok-ops")).status, 200);
  EXPECT_EQ(Do(h_, "GET", "/api/note/caching", bearer("tok-admin")).status, 200);

  for (const char* q : {"sqlite", "caching", "deploy"}) {
    auto cards = Do(h_, "GET", std::string("/api/search?q=") + q, bearer("tok-ops")).json()["cards"];
    // An empty result passes as well; what matters is that no card from another note appears.
    for (const auto& c : cards) EXPECT_EQ(c["NoteID"], "deploy") << q;
  }
  // Shows that the search does find this note for an unscoped member, so its absence above comes
  // from the scope filter.
  EXPECT_FALSE(Do(h_, "GET", "/api/search?q=caching", bearer("tok-admin")).json()["cards"].empty());

  auto dash = Do(h_, "GET", "/api/dashboard", bearer("tok-ops"));
  EXPECT_EQ(dash.status, 403);
  EXPECT_EQ(dash.body(), "forbidden: an admin role is required for this action\n");
  EXPECT_EQ(Do(h_, "GET", "/api/dashboard", bearer("tok-admin")).status, 200);
}

TEST_F(Team, ScopedViews) {
  auto status = Do(h_, "GET", "/api/status", bearer("tok-empty")).json();
  // An empty scope set brings every count to zero, even though the index holds three notes.
  EXPECT_EQ(status["counts"], nlohmann::json::parse(R"({"edges":0,"nodes":0,"notes":0,"vectors":0})"));
  EXPECT_EQ(status["authRequired"], true);
  // Takes the part after the last slash: a root of /tmp/abc is shown as abc. Without team mode the
  // status route gives the full path.
  EXPECT_EQ(status["vault"], v_.root().substr(v_.root().rfind('/') + 1));  // only the folder's name
  auto graph = Do(h_, "GET", "/graph.json", bearer("tok-empty")).json();
  EXPECT_EQ(graph["meta"]["node_count"], 0);
  // With no edges the field is null and not an empty array, so readers of this JSON must accept
  // both.
  EXPECT_TRUE(graph["edges"].is_null());

  auto ops = Do(h_, "GET", "/api/status", bearer("tok-ops")).json();
  EXPECT_EQ(ops["counts"]["notes"], 1);
  EXPECT_EQ(Do(h_, "GET", "/graph.json", bearer("tok-ops")).json()["nodes"][0]["id"], "deploy");
  // No scope filter: the index's own counts.
  EXPECT_EQ(Do(h_, "GET", "/api/status", bearer("tok-admin")).json()["counts"]["notes"], 3);
}

TEST_F(Team, LoginIssuesTheMemberCookie) {
  testsupport::LogCapture logs;
  auto login = [&](const std::string& key) {
    // The key is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return Do(h_, "POST", "/api/login", {{"Content-Type", "application/json"}}, R"({"key":")" + key + R"("})");
  };
  auto ok = login("tok-admin");
  EXPECT_EQ(ok.status, 204);
  const std::string set = ok.header("Set-Cookie");
  ASSERT_TRUE(set.starts_with("qelt_member=1.")) << set;
  // 2592000 seconds is 30 days.
  EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict")) << set;
  // "qelt_member=" has 12 characters, so the value starts at 12 and runs for the position of the
  // first semicolon minus 12.
  const std::string value = set.substr(std::string("qelt_member=").size(), set.find(';') - 12);
  EXPECT_EQ(Do(h_, "GET", "/api/status", {{"Cookie", "qelt_member=" + value}}).status, 200);

  EXPECT_EQ(login("nobody").status, 401);
  // The token still verifies after this, so the login fails at the role lookup and is logged with
  // the second message.
  revoked_.insert(4);
  EXPECT_EQ(login("tok-ops").status, 401);
  // The two counts do not overlap, since the message for a revoked client has other words before
  // "peer=".
  EXPECT_EQ(logs.Count("qelt ui: rejected member login peer="), 1u);
  EXPECT_EQ(logs.Count("qelt ui: rejected member login for a revoked client peer="), 1u);
  // The member tokens all start with "tok-", so this one search shows that none was written to the
  // log.
  EXPECT_EQ(logs.Count("tok-"), 0u);
  // Logging out needs no credentials. An empty value with Max-Age=0 makes the browser delete the
  // cookie.
  EXPECT_EQ(Do(h_, "POST", "/api/logout").header("Set-Cookie"),
            "qelt_member=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(Team, ServeContextAnnouncesPerMemberAuth) {
  // The fixture's server must let go of the vault before ServeContext opens it.
  srv_.reset();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::ostringstream out;
  web::TeamCallbacks team{verify(), scopesFor(), nullptr, roleFor()};
  // Needs no second thread: onServing cancels the context as soon as the server is up, so the call
  // returns by itself.
  Status st = web::ServeContext(ctx, v_.root(), "127.0.0.1:0", "", "", false, team,
                                {.out = &out, .onServing = [cancel = cancel](const std::string&) { cancel(); }});
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_NE(out.str().find("auth: per-member (hub client token; views scoped per member)\n"), std::string::npos);
}

}  // namespace
}  // namespace qelt::webtest
