// The access primitives of the web app that need nothing of the server: the access token with the
// session cookie that stands for it, the open paths, the token guard, and the per-client
// token-bucket rate limiter with the client key it counts by.
//
// authConfig and the free functions keep no state; a rateLimiter is safe from any thread (one
// mutex over refill, sweep and take, so concurrent requests of one client cannot overdraw it).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserve/httpserve.h"
#include "web/http.h"

namespace qelt::web {

inline constexpr std::string_view sessionCookieName = "qelt_session";
// The session cookie's name for a server on port: browsers keep cookies per host, not per port,
// so two servers on one host must not share the name (logging into one would log out the other).
std::string sessionCookieNameFor(int port);
inline constexpr std::chrono::seconds idleBucketTTL{600};

// "refusing to bind beyond loopback without a token: ..."
extern const Error errRemoteNeedsToken;

struct authConfig {
  std::string token;  // trimmed; empty means no authentication
  std::string cookieName = std::string(sessionCookieName);
  // Wrong bearer tokens per client (peerKey); shared by every copy of the config.
  std::shared_ptr<httpserve::GuessLimiter> guesses = std::make_shared<httpserve::GuessLimiter>();

  // The session cookie's value: lower-case hex HMAC-SHA-256 keyed by the token over a fixed label.
  std::string sessionValue() const;
  // Whether the request carries the session cookie or the token (bearer or bare).
  bool tokenOK(const Request& r) const;
  // Whether the request carries the session cookie with the right value.
  bool cookieOK(const Request& r) const;
  // Passes open paths and good credentials; otherwise 401 with WWW-Authenticate: Bearer. A client
  // that sent too many wrong bearer tokens gets 429 until its allowance refills, whatever it sends
  // in the header. A request that may change state (any method but GET, HEAD and OPTIONS), carries
  // the session cookie and no good bearer token must come from a page of this server
  // (sameOrigin), else 403: a browser sends the cookie along whichever page asks it to; one without
  // any credential that is markedCrossSite gets 403 too.
  Handler guard(Handler next) const;
};

// Whether a request comes from a page of this server, by what the browser says of its origin:
// Sec-Fetch-Site "same-origin" (or "none", the user's own navigation); without it an Origin (other
// than "null") whose host and port are the Host header's; without either a Referer of that host and
// port. A request with none of them is not.
bool sameOrigin(const Request& r);

// Whether the browser marked the request as sent by a page of another site (Sec-Fetch-Site
// "cross-site"). A write so marked that carries no bearer token is refused in every mode: without a
// token it may be a page's forged form, with a cookie the cookie was sent along for that page.
bool markedCrossSite(const Request& r);
// The answer to such a write outside the no-token mode.
inline constexpr std::string_view crossSiteWriteRefusal =
    "forbidden: cross-origin request refused; a write from a browser must come from this server's own pages "
    "(scripts send Authorization: Bearer <token> instead)";

// The config for a listen address: beyond loopback a token of at least 16 characters is required.
Result<authConfig> newAuthConfig(std::string_view addr, std::string_view token);

// Exactly "/", anything under "/assets/", exactly "/api/login" and "/api/logout".
bool isOpenPath(std::string_view path);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The client key of a request: the remote address, or with QELT_UI_TRUSTED_PROXY_HOPS = n > 0 the
// n-th X-Forwarded-For entry from the end.
std::string peerKey(const Request& r);

class rateLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  rateLimiter(double rate, double burst, Clock now = nullptr);
  // Takes one token from key's bucket; false (and no change) when it holds less than one.
  bool allow(const std::string& key);
  size_t bucketCount();

 private:
  struct bucket {
    double tokens = 0;
    std::chrono::system_clock::time_point last;
  };
  void sweepLocked(std::chrono::system_clock::time_point now);

  std::mutex mu_;
  std::map<std::string, bucket> buckets_;
  double rate_;
  double burst_;
  Clock now_;
};

}  // namespace qelt::web

namespace qelt::web {
// Lower-case hex HMAC-SHA-256 of msg keyed by key, and the raw 32 bytes.
std::string hmacHex(std::string_view key, std::string_view msg);
std::string hmacRaw(std::string_view key, std::string_view msg);
}  // namespace qelt::web
