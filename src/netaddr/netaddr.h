// Whether a listen address reaches only this machine. A plain function, thread-safe.
#pragma once

#include <string_view>

namespace qelt::netaddr {

// addr is "host", "host:port" or "[ipv6]:port". True for exactly "localhost" (lower case) and for
// IP literals in 127.0.0.0/8 (also IPv4-mapped IPv6) or ::1. An empty host, other names, other
// addresses and unparseable text are false.
bool IsLoopback(std::string_view addr);

}  // namespace qelt::netaddr
