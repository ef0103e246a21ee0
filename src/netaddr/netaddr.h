// Whether a listen address reaches only this machine. A plain function, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qelt::netaddr {

// addr is "host", "host:port" or "[ipv6]:port". True for exactly "localhost" (lower case) and for
// IP literals in 127.0.0.0/8 (also IPv4-mapped IPv6) or ::1. An empty host, other names, other
// addresses and unparseable text are false.
bool IsLoopback(std::string_view addr);

// The checks a server without a token makes on requests, so that a web page in the user's browser
// cannot reach it through DNS rebinding (a Host that is not this machine) or send it a
// cross-site request (an Origin of another site).

// The host of an authority "host[:port]" or "[v6][:port]": trimmed, lower-cased, brackets dropped.
std::string AuthorityHost(std::string_view authority);
// Whether a request's host (as AuthorityHost gives it) names this machine: a loopback name or
// address, or the host the server was bound to. False for an empty host.
bool IsLocalRequestHost(std::string_view host, std::string_view boundHost);

}  // namespace qelt::netaddr
