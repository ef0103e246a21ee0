// Which addresses an outbound call from configured input may reach: only public ones.
//
// A plain function over a fixed table, safe from any thread.
#pragma once

#include <string_view>

namespace qelt::safehttp {

// True for an address that is not public: empty or unparseable text, loopback, private, link-local,
// multicast, unspecified and "this network" (0.0.0.0/8), reserved (240.0.0.0/4 with the broadcast
// address), shared address space, protocol assignments, documentation and benchmarking ranges,
// IPv6 site-local (fec0::/10), Teredo (2001::/32) and the NAT64 prefix (64:ff9b::/96). An IPv4
// address written in IPv6 form (::ffff:a.b.c.d), or carried by a 6to4 address (2002::/16), is
// judged as that IPv4 address. A zone suffix ("%eth0") is ignored.
bool BlockedIP(std::string_view addr);

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool LoopbackIP(std::string_view addr);

}  // namespace qelt::safehttp
