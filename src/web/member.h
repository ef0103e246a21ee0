// Team mode: a host program identifies members by their own client tokens (four callbacks), and
// the server signs member cookies that bind a member's id, the host's createdAt value for that
// member and an expiry. A changed createdAt, a member that no longer exists or a passed expiry
// invalidates the cookie.
//
// memberAuth keeps no state beyond its key; the callbacks must be safe from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/server.h"

namespace qelt::web {

inline constexpr std::string_view memberCookieName = "qelt_member";
inline constexpr int64_t memberCookieTTLSeconds = 30 * 24 * 3600;

// "viewer" 1, "member" 2, "admin" 3, "owner" 4 (exact text after trimming); anything else 0.
int roleRank(std::string_view role);

struct memberAuth {
  VerifyFn verify;
  ScopesForFn scopesFor;
  PathsForFn pathsFor;  // may be empty
  RoleForFn roleFor;
  std::string key;  // 32 bytes

  std::string sign(int64_t id, int64_t createdAt) const;
  std::string signAt(int64_t id, int64_t createdAt, int64_t exp) const;
  bool clientFromCookie(std::string_view value, int64_t createdAt, int64_t& id) const;
  // The member of a request: by its member cookie when it carries one that parses (and then only
  // by it), else by its Authorization header.
  bool member(const Request& r, int64_t& id, std::string& role) const;
  bool clientFromRequest(const Request& r, int64_t& id) const;
};

bool cookieClaims(std::string_view value, int64_t& id, int64_t& exp);
// The signing key: from QELT_UI_COOKIE_SECRET or QELT_UI_TOKEN, else random (with a warning).
std::string stableMemberKey();

}  // namespace qelt::web
