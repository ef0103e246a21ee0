#include "netaddr/netaddr.h"

#include <arpa/inet.h>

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

}  // namespace qelt::netaddr
