#include "web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "netaddr/netaddr.h"

namespace qelt::web {

namespace {
// Names the web session cookie and its format; changing it signs every browser out.
constexpr std::string_view sessionLabel = "qelt-web-session-1";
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

std::string hmacHex(std::string_view key, std::string_view msg) {
  std::string raw = hmacRaw(key, msg);
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string authConfig::sessionValue() const { return hmacHex(token, sessionLabel); }

bool authConfig::tokenOK(const Request& r) const {
  if (auto c = r.Cookie(sessionCookieName); c && !c->empty() && constantTimeEqual(*c, sessionValue())) return true;
  std::string_view got;
  auto auth = r.Header("Authorization");
  if (auth) got = *auth;
  if (got.starts_with("Bearer")) got.remove_prefix(6);
  got = utf8::TrimSpace(got);
  if (got.empty()) return false;
  return constantTimeEqual(got, token);
}

Handler authConfig::guard(Handler next) const {
  return [cfg = *this, next = std::move(next)](Request& r, Response& w) {
    if (cfg.token.empty() || isOpenPath(r.path) || cfg.tokenOK(r)) {
      next(r, w);
      return;
    }
    w.Set("WWW-Authenticate", "Bearer");
    httpError(w, 401, "unauthorized");
  };
}

Result<authConfig> newAuthConfig(std::string_view addr, std::string_view token) {
  std::string t(utf8::TrimSpace(token));
  if (!netaddr::IsLoopback(addr) && t.empty()) return Fail(errRemoteNeedsToken);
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
    it->second.tokens = std::min(burst_, it->second.tokens + secs * rate_);
    it->second.last = now;
  } else {
    it = buckets_.emplace(key, bucket{burst_, now}).first;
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
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > idleBucketTTL; });
}

}  // namespace qelt::web
