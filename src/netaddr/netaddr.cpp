/*
 * Decides whether a listen address or a request's host means this machine. IsLoopback splits off a
 * port where there is one and tests the rest as a name, then as an IPv4 and an IPv6 literal,
 * without any name lookup. For requests, AuthorityHost first reduces the authority to a bare
 * lower-case host, which IsLocalRequestHost then compares with the bound host and passes to
 * IsLoopback.
 */
#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace qelt::netaddr {

namespace {

// The host part of "host:port" / "[host]:port" with the same acceptance as Go's net.SplitHostPort;
// nullopt when addr does not have that form.
std::optional<std::string_view> SplitHost(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  // j and k are where the searches for stray brackets begin; in the bracketed form they step past
  // the one legitimate "[" and "]".
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "]" not followed by the last ":"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A bare "::1" ends here, since ":" remains before its last colon. IsLoopback then tests the
    // whole text as an address.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

bool IsLoopback(std::string_view addr) {
  std::string_view host = SplitHost(addr).value_or(addr);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

namespace {
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string AuthorityHost(std::string_view authority) {
  authority = trimSpace(authority);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return lowerASCII(authority);
    return lowerASCII(authority.substr(1, close - 1));
  }
  size_t colon = authority.rfind(':');
  // A single colon separates a port; with two or more the text is an unbracketed IPv6 address and
  // stays whole, so "::1" is not cut.
  if (colon != std::string_view::npos && authority.find(':') == colon) authority = authority.substr(0, colon);
  return lowerASCII(authority);
}

bool IsLocalRequestHost(std::string_view host, std::string_view boundHost) {
  if (host.empty()) return false;
  if (host == lowerASCII(boundHost)) return true;
  // The brackets make IsLoopback read the text as one host. Without them "localhost:5", taken from
  // inside brackets, would be split at its colon and pass as "localhost".
  if (host.find(':') != std::string_view::npos) return IsLoopback("[" + std::string(host) + "]:0");
  return IsLoopback(host);
}

}  // namespace qelt::netaddr
