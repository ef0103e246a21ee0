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
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"

namespace qelt::web {

inline constexpr std::string_view sessionCookieName = "qelt_session";
inline constexpr std::chrono::seconds idleBucketTTL{600};

// "refusing to bind beyond loopback without a token: ..."
extern const Error errRemoteNeedsToken;

struct authConfig {
  std::string token;  // trimmed; empty means no authentication

  // The session cookie's value: lower-case hex HMAC-SHA-256 keyed by the token over a fixed label.
  std::string sessionValue() const;
  // Whether the request carries the session cookie or the token (bearer or bare).
  bool tokenOK(const Request& r) const;
  // Passes open paths and good credentials; otherwise 401 with WWW-Authenticate: Bearer.
  Handler guard(Handler next) const;
};

// The config for a listen address: beyond loopback a token is required.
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
