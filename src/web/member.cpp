/*
 * Signs and checks member cookies, turns a request into a member id and role, and hands the result
 * to the server's access decisions. SetMemberAuth puts the host's callbacks and the signing key in
 * one shared memberAuth, which the scope and path resolvers capture. The resolvers and
 * requireAdmin both end in member(), which asks roleFor for the current createdAt before it can
 * check a cookie's signature.
 */
#include "web/member.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace qelt::web {

namespace {
// Fixed labels of the member-cookie format and of its signing key; changing either signs every
// member out.
constexpr std::string_view memberCookieLabel = "qelt-member-v1:";
constexpr std::string_view memberKeyLabel = "qelt-member-signing-v1:k";
// An edit that changes a label's length stops the build; one that keeps the length still passes.
static_assert(memberCookieLabel.size() == 15);
static_assert(memberKeyLabel.size() == 24);

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole text must be the number. A minus sign is accepted, but "12x" fails after out has
// already been set to 12, so callers must not use out when this returns false.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') return false;
  auto [p, ec] = std::from_chars(b, b + s.size(), out);
  return ec == std::errc() && p == b + s.size();
}
}  // namespace

int roleRank(std::string_view role) {
  role = utf8::TrimSpace(role);
  if (role == "viewer") return 1;
  if (role == "member") return 2;
  if (role == "admin") return 3;
  if (role == "owner") return 4;
  return 0;
}

// The cookie is "id.exp.mac". createdAt goes into the signed text but not into the cookie, so the
// checker has to supply it again.
std::string memberAuth::signAt(int64_t id, int64_t createdAt, int64_t exp) const {
  std::string msg = fmt::format("{}{}:{}:{}", memberCookieLabel, id, createdAt, exp);
  return fmt::format("{}.{}.{}", id, exp, hmacHex(key, msg));
}

std::string memberAuth::sign(int64_t id, int64_t createdAt) const {
  return signAt(id, createdAt, nowUnix() + memberCookieTTLSeconds);
}

// Splits at exactly two dots and leaves the signature unchecked: "7.1700000000.ab" gives id 7 and
// exp 1700000000, while "7..ab" fails on the empty number.
bool cookieClaims(std::string_view value, int64_t& id, int64_t& exp) {
  size_t a = value.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = value.find('.', a + 1);
  if (b == std::string_view::npos || value.find('.', b + 1) != std::string_view::npos) return false;
  return parseInt64(value.substr(0, a), id) && parseInt64(value.substr(a + 1, b - a - 1), exp);
}

bool memberAuth::clientFromCookie(std::string_view value, int64_t createdAt, int64_t& id) const {
  int64_t cid = 0, exp = 0;
  if (!cookieClaims(value, cid, exp)) return false;
  // Rebuilding the whole cookie also refuses other spellings of the same numbers, such as "007"
  // for 7. Only after this match is exp known to be the signed one.
  if (!constantTimeEqual(value, signAt(cid, createdAt, exp))) return false;
  if (nowUnix() >= exp) return false;
  id = cid;
  return true;
}

bool memberAuth::member(const Request& r, int64_t& id, std::string& role) const {
  if (auto c = r.Cookie(memberCookieName); c && !c->empty()) {
    int64_t cid = 0, exp = 0;
    if (cookieClaims(*c, cid, exp)) {
      std::string rl;
      int64_t createdAt = 0;
      int64_t got = 0;
      // roleFor comes first because the signature cannot be recomputed without the member's
      // createdAt.
      if (roleFor(cid, rl, createdAt) && clientFromCookie(*c, createdAt, got)) {
        id = got;
        role = rl;
        return true;
      }
      return false;
    }
  }
  std::string_view tok;
  auto auth = r.Header("Authorization");
  if (auth) tok = *auth;
  // The prefix is optional and its case matters: "Bearer abc" and "abc" both give the token "abc".
  if (tok.starts_with("Bearer")) tok.remove_prefix(6);
  tok = utf8::TrimSpace(tok);
  if (tok.empty()) return false;
  int64_t vid = 0;
  std::string text;
  if (!verify(std::string(tok), vid, text)) return false;
  std::string rl;
  int64_t createdAt = 0;
  // A verified token is not enough: roleFor must still know the member. id and role are written
  // only once both calls succeed.
  if (!roleFor(vid, rl, createdAt)) return false;
  id = vid;
  role = rl;
  return true;
}

bool memberAuth::clientFromRequest(const Request& r, int64_t& id) const {
  std::string role;
  return member(r, id, role);
}

std::string stableMemberKey() {
  // The first variable that is not blank wins, so adding QELT_UI_COOKIE_SECRET beside an existing
  // token changes the key and ends the current cookies.
  for (const char* name : {"QELT_UI_COOKIE_SECRET", "QELT_UI_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string_view t = utf8::TrimSpace(v);
    if (!t.empty()) return hmacRaw(t, memberKeyLabel);
  }
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
  log::Warn(
      "qelt ui: member cookies use an ephemeral signing key, so members re-login after every restart; set "
      "QELT_UI_COOKIE_SECRET (or QELT_UI_TOKEN) to keep them signed in");
  return key;
}

void Server::SetMemberAuth(VerifyFn verify, ScopesForFn scopesFor, PathsForFn pathsFor, RoleForFn roleFor) {
  auto m = std::make_shared<memberAuth>();
  m->verify = std::move(verify);
  m->scopesFor = std::move(scopesFor);
  m->pathsFor = std::move(pathsFor);
  m->roleFor = std::move(roleFor);
  m->key = stableMemberKey();
  member_ = m;
  scopeResolver_ = [m](const Request& r) -> std::optional<vault::ScopeSet> {
    int64_t id = 0;
    if (m->clientFromRequest(r, id)) return m->scopesFor(id);
    // An engaged but empty set, not nullopt, which would stand for no scope limit at all.
    return vault::ScopeSet{};
  };
  if (!m->pathsFor) {
    pathResolver_ = nullptr;
  } else {
    pathResolver_ = [m](const Request& r) -> PathPredicate {
      int64_t id = 0;
      if (m->clientFromRequest(r, id)) return m->pathsFor(id);
      // An unidentified caller gets a predicate that refuses every path; an empty predicate would
      // mean no path limit.
      return [](std::string_view) { return false; };
    };
  }
}

bool Server::requireAdmin(Request& r, Response& w) {
  // Without SetMemberAuth there are no roles, and every caller passes. On refusal the 403 is
  // already written, so the caller just returns.
  if (!member_) return true;
  int64_t id = 0;
  std::string role;
  if (member_->member(r, id, role) && roleRank(role) >= roleRank("admin")) return true;
  httpError(w, 403, "forbidden: an admin role is required for this action");
  return false;
}

}  // namespace qelt::web
