// The client of an outside secret broker. The broker keeps the secrets; this client lists their
// names and rotation facts and asks for short-lived, single-use capability tokens bound to the
// destination an agent is about to call. The agent then sends its request through the broker's
// proxy with that token, and the broker adds the real credential on its side: no secret value ever
// passes through this program.
//
// Every request carries the API key in "X-Api-Key". The key goes over https, or over plain http
// only to a broker on a loopback address. No redirect is followed (a 3xx is the answer), at most
// 1 MiB of a response body is read, and one request is bounded by 20 s.
//
// Nothing that could carry the key leaves this client: a broker's error body is cut to one line,
// and every error text is scrubbed of the key and of the base URL's user information (a broker may
// echo what it was sent). The base URL is shown without its user information everywhere.
//
// A Client is immutable once built and may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "safehttp/client.h"

namespace qelt::secretbridge {

// The environment variables of the bridge.
inline constexpr std::string_view kURLEnv = "QELT_SECRET_BRIDGE_URL";
inline constexpr std::string_view kAgentIDEnv = "QELT_SECRET_BRIDGE_AGENT_ID";
inline constexpr std::string_view kAllowPrivateEnv = "QELT_ALLOW_PRIVATE_SECRET_BRIDGE";

// The bound of one request (connection, headers and body).
inline constexpr std::chrono::seconds kRequestTimeout{20};
// How much of a response body is read.
inline constexpr size_t kMaxBody = 1 << 20;

// One secret the broker offers: names and rotation facts, never a value.
struct SecretMeta {
  std::string Name;
  std::string Provider;
  std::string Category;
  std::string LastRotatedAt;  // as the broker writes it
  bool AutoRotate = false;
  std::string RotationStatus;
  // {"name":...,"provider":...,"category":...,"last_rotated_at":...,"auto_rotate":...,
  // "rotation_status":...}; the four optional strings only when not empty.
  std::string JSON() const;
};

struct IssueRequest {
  std::string SecretName;
  std::string Destination;
  std::string Method;
  int64_t TTLSeconds = 0;
};

struct IssueResponse {
  std::string Token;
  std::string ProxyURL;
  std::string Secret;
  std::string ExpiresAt;  // as the broker writes it
  int64_t NonceLength = 0;
};

class Client {
 public:
  // Trims the three values (and every trailing "/" of the base URL). The transport checks no
  // address when AllowPrivateBridge() holds or the base URL is the one QELT_SECRET_BRIDGE_URL gives
  // (the operator's); otherwise it refuses a broker any of whose addresses is not public.
  Client(std::string_view baseURL, std::string_view apiKey, std::string_view agentID);

  // The base URL as it is shown: without the user information ("user:password@") a configured
  // URL may carry, which is sent to the broker but never shown.
  const std::string& BaseURL() const { return shownURL_; }
  const std::string& AgentID() const { return agentID_; }
  // The shown base URL followed by "/proxy".
  std::string ProxyBase() const { return shownURL_ + "/proxy"; }
  // The shown base URL, "/proxy/", the host trimmed and lower-cased, then the path (given a
  // leading "/").
  std::string ProxyURL(std::string_view host, std::string_view path) const;
  // text with every copy of the API key and of the URL's user information or password replaced
  // by "***", and the configured base URL shown without its user information.
  std::string Redact(std::string_view text) const;
  // Whether the transport skips the address check.
  bool Unguarded() const { return unguarded_; }
  const safehttp::Client& HTTPClient() const { return hc_; }

  // The secrets in the broker's order.
  Result<std::vector<SecretMeta>> ListSecrets(const Context& ctx) const;
  // A capability token for req's destination or secret.
  Result<IssueResponse> Issue(const Context& ctx, const IssueRequest& req) const;

 private:
  Result<std::vector<SecretMeta>> listSecrets(const Context& ctx) const;
  Result<IssueResponse> issue(const Context& ctx, const IssueRequest& req) const;
  // err with its text redacted; its causes kept for matching.
  Error scrubbed(const Error& err) const;

  std::string baseURL_;
  std::string shownURL_;
  std::vector<std::string> secrets_;  // what Redact replaces, longest first
  std::string apiKey_;
  std::string agentID_;
  bool unguarded_ = false;
  safehttp::Client hc_;
};

// QELT_ALLOW_PRIVATE_SECRET_BRIDGE, trimmed, is "1", or "true" or "yes" in any letter case.
bool AllowPrivateBridge();

// url without the user information of its authority ("https://u:p@h/x" gives "https://h/x").
std::string WithoutUserInfo(std::string_view url);

// The host (lower-cased) and path of a destination written with or without a scheme:
// "https://API.x.com/v1/chat" gives ("api.x.com", "/v1/chat"); "api.x.com" gives ("api.x.com", "").
std::pair<std::string, std::string> SplitHostPath(std::string_view dest);

// The text of a broker's error body: its "error", else "code: message", the code or the message;
// else the body trimmed; then cut to its first line and to 200 bytes; "request failed" when empty.
std::string BriefError(std::string_view body);

}  // namespace qelt::secretbridge
