/*
 * Decides which requests may reach a wrapped handler and how often a client may act. newAuthConfig
 * settles the token for the listen address; guard then weighs path, cookie, bearer token and
 * origin for each request, and the order of its checks sets whether the answer is 429, 403, 401 or
 * the handler's own. The cookie value is recomputed from the token instead of being stored, so
 * there is no session list and a changed token voids old cookies. rateLimiter stands apart, with
 * its own locked map of buckets.
 */
#include "web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "netaddr/netaddr.h"

namespace qelt::web {

namespace {
// Names the web session cookie and its format; changing it signs every browser out.
constexpr std::string_view sessionLabel = "qelt-web-session-1";
// Breaks the build when an edit changes the label's length; an edit that keeps 18 characters still
// gets through.
static_assert(sessionLabel.size() == 18);
}  // namespace

const Error errRemoteNeedsToken = Error::New(
    "refusing to bind beyond loopback without a token: pass --token <secret> (or QELT_UI_TOKEN), or bind 127.0.0.1");

std::string hmacRaw(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The loop reads unsigned bytes so that each gives two digits (0x0a is "0a", 0xff is "ff"); the 32
// bytes become 64 characters.
std::string hmacHex(std::string_view key, std::string_view msg) {
  std::string raw = hmacRaw(key, msg);
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

// A length mismatch returns at once, so the length itself is not hidden.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sessionCookieNameFor(int port) { return fmt::format("{}_{}", sessionCookieName, port); }

std::string authConfig::sessionValue() const { return hmacHex(token, sessionLabel); }

bool authConfig::cookieOK(const Request& r) const {
  auto c = r.Cookie(cookieName);
  return c && !c->empty() && constantTimeEqual(*c, sessionValue());
}

namespace {

// The credential of the Authorization header: "Bearer" (this case) dropped, trimmed.
std::string_view bearerOf(const std::optional<std::string>& header) {
  if (!header) return {};
  std::string_view got = *header;
  // The word is optional: "Bearer abc" and a bare "abc" both give "abc". The result points into
  // the header string, which must outlive it.
  if (got.starts_with("Bearer")) got.remove_prefix(6);
  return utf8::TrimSpace(got);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "host[:port]" of a URL, lower-cased; "" when it has no scheme.
std::string urlAuthority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  url.remove_prefix(scheme + 3);
  // Keeps the port as written and adds no default one, so "box" and "box:80" stay different.
  return lowerASCII(url.substr(0, url.find_first_of("/?#")));
}

}  // namespace

bool authConfig::tokenOK(const Request& r) const {
  if (cookieOK(r)) return true;
  std::string_view got = bearerOf(r.Header("Authorization"));
  if (got.empty()) return false;
  return constantTimeEqual(got, token);
}

bool sameOrigin(const Request& r) {
  const std::string host = lowerASCII(utf8::TrimSpace(r.HeaderOr("Host")));
  // When the browser sends this header it decides alone, and "same-site" is refused too. Origin
  // and Referer are fallbacks for clients that leave it out.
  if (auto site = r.Header("Sec-Fetch-Site")) {
    const std::string s = lowerASCII(utf8::TrimSpace(*site));
    return s == "same-origin" || s == "none";
  }
  if (host.empty()) return false;
  if (auto origin = r.Header("Origin"); origin && utf8::TrimSpace(*origin) != "null") {
    return urlAuthority(utf8::TrimSpace(*origin)) == host;
  }
  if (auto referer = r.Header("Referer")) return urlAuthority(utf8::TrimSpace(*referer)) == host;
  return false;
}

bool markedCrossSite(const Request& r) {
  auto site = r.Header("Sec-Fetch-Site");
  return site && lowerASCII(utf8::TrimSpace(*site)) == "cross-site";
}

// The handler holds a copy of the config, so it may outlive the original, while the shared guesses
// keep one count for all copies.
Handler authConfig::guard(Handler next) const {
  return [cfg = *this, next = std::move(next)](Request& r, Response& w) {
    if (cfg.token.empty()) {
      next(r, w);
      return;
    }
    const std::optional<std::string> header = r.Header("Authorization");
    const std::string_view bearer = bearerOf(header);
    const bool cookie = cfg.cookieOK(r);
    const bool open = isOpenPath(r.path);
    std::string peer;
    bool bearerGood = false;
    // The count is checked before the token is compared, so a blocked client gets 429 even with
    // the right token. Open paths and a good cookie skip it, which keeps a signed-in browser
    // working when its address is blocked.
    if (!bearer.empty() && !cookie && !open) {
      peer = peerKey(r);
      if (cfg.guesses && cfg.guesses->Blocked(peer)) {
        w.Set("Retry-After", "60");
        httpError(w, 429, httpserve::tooManyGuesses);
        return;
      }
    }
    if (!bearer.empty()) bearerGood = constantTimeEqual(bearer, cfg.token);
    const bool safeMethod = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
    // This check asks whether a cookie was sent, not whether it is right, and it covers open paths
    // too, so a cross-origin POST to /api/login with an old cookie gets 403.
    if (!safeMethod && !bearerGood) {
      auto c = r.Cookie(cfg.cookieName);
      if (c && !c->empty() && !sameOrigin(r)) {
        httpError(w, 403,
                  "forbidden: cross-origin request refused; a request signed in by the session cookie must come from "
                  "this server's own pages (scripts send Authorization: Bearer <token> instead)");
        return;
      }
      if (bearer.empty() && markedCrossSite(r)) {
        httpError(w, 403, crossSiteWriteRefusal);
        return;
      }
    }
    if (open || cookie || bearerGood) {
      next(r, w);
      return;
    }
    // Here the path is not open and no credential was good, so peer was filled in above. Requests
    // without a bearer token are not counted as guesses.
    if (!bearer.empty() && cfg.guesses) {
      cfg.guesses->Failed(peer);
      if (cfg.guesses->Blocked(peer)) log::Warn("qelt ui: wrong bearer tokens, limit hit", {{"peer", peer}});
    }
    w.Set("WWW-Authenticate", "Bearer");
    httpError(w, 401, "unauthorized");
  };
}

Result<authConfig> newAuthConfig(std::string_view addr, std::string_view token) {
  // Trimming comes first so that a token of spaces counts as empty. On loopback an empty or short
  // token is accepted, and an empty one makes guard pass everything.
  std::string t(utf8::TrimSpace(token));
  if (!netaddr::IsLoopback(addr)) {
    if (t.empty()) return Fail(errRemoteNeedsToken);
    if (const size_t n = httpserve::CharCount(t); n < httpserve::minRemoteTokenChars) {
      return Fail(Errorf(
          "refusing to bind beyond loopback with a token of {} characters: a token for a bind beyond loopback must "
          "hold at least {} characters; pass a longer --token <secret> (or QELT_UI_TOKEN), or bind 127.0.0.1",
          n, httpserve::minRemoteTokenChars));
    }
  }
  return authConfig{std::move(t)};
}

bool isOpenPath(std::string_view path) {
  return path == "/" || path.starts_with("/assets/") || path == "/api/login" || path == "/api/logout";
}

std::string peerKey(const Request& r) {
  int hops = 0;
  if (const char* env = std::getenv("QELT_UI_TRUSTED_PROXY_HOPS")) {
    std::string_view v = utf8::TrimSpace(env);
    std::string s(v);
    char* end = nullptr;
    errno = 0;
    long n = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
    // Anything but a whole number from 1 to 1048576 leaves hops at 0, and the header is then
    // ignored.
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && n > 0 && n <= 1 << 20) hops = static_cast<int>(n);
  }
  if (hops > 0) {
    if (auto xff = r.Header("X-Forwarded-For")) {
      std::vector<std::string_view> parts;
      std::string_view rest = *xff;
      for (;;) {
        size_t comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      // With "a, b, c" one hop picks c and two pick b; four give index -1, and the remote address
      // is used instead.
      long idx = static_cast<long>(parts.size()) - hops;
      if (idx >= 0 && idx < static_cast<long>(parts.size())) {
        std::string_view p = utf8::TrimSpace(parts[idx]);
        if (!p.empty()) return std::string(p);
      }
    }
  }
  return r.remoteAddr;
}

rateLimiter::rateLimiter(double rate, double burst, Clock now)
    : rate_(rate), burst_(burst), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool rateLimiter::allow(const std::string& key) {
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = buckets_.find(key);
  if (it != buckets_.end()) {
    const double secs = std::chrono::duration<double>(now - it->second.last).count();
    // Refills for the time passed, capped at burst_: 0.2 tokens at a rate of 0.5 are 2.2 after 4
    // seconds, and 1.2 once this call takes its token.
    it->second.tokens = std::min(burst_, it->second.tokens + secs * rate_);
    it->second.last = now;
  } else {
    it = buckets_.emplace(key, bucket{burst_, now}).first;
    // Old buckets are swept just when a new key arrives, since only then does the map grow. The
    // sweep may erase entries, so the iterator is looked up again.
    sweepLocked(now);
    it = buckets_.find(key);
    if (it == buckets_.end()) return false;
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

size_t rateLimiter::bucketCount() {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

void rateLimiter::sweepLocked(std::chrono::system_clock::time_point now) {
  // The caller must hold mu_. A key that comes back after its bucket was dropped starts with a
  // full burst.
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > idleBucketTTL; });
}

}  // namespace qelt::web
