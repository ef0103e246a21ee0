/*
 * Decides whether an IP address given as text counts as non-public or as loopback, by parsing it
 * to bytes and comparing those with fixed prefix tables. Both public functions go through parse,
 * which turns an IPv4-mapped IPv6 address into plain IPv4 so that the IPv4 rules judge it. They
 * treat unparseable text in opposite ways: it is blocked, and it is not loopback, so a caller that
 * admits only loopback refuses it on both counts.
 */
#include "safehttp/blocked_ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qelt::safehttp {

namespace {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4: the first four bytes
};

std::optional<IP> parse(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b.data(), mapped, 12) == 0) {
      IP four;
      four.v4 = true;
      std::memcpy(four.b.data(), ip.b.data() + 12, 4);
      return four;
    }
    return ip;
  }
  return std::nullopt;
}

// Whether the first bits of a equal those of prefix.
bool inPrefix(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
  const uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; i++, bits -= 8) {
    // The last, partial byte compares only its high bits. For 172.16 with 12 bits the first byte
    // must equal 172 and the second is masked with 0xf0, so 172.16 to 172.31 match and 172.32 does
    // not.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    // A prefix may list fewer bytes than bits covers; the missing ones count as zero.
    const uint8_t pv = i < static_cast<int>(prefix.size()) ? p[i] : 0;
    if ((a[i] & mask) != (pv & mask)) return false;
  }
  return true;
}

bool blocked4(const uint8_t* a) {
  struct Range {
    std::initializer_list<uint8_t> p;
    int bits;
  };
  static const Range ranges[] = {
      {{0}, 8},              // this network, unspecified included
      {{10}, 8},             // private
      {{100, 64}, 10},       // shared address space
      {{127}, 8},            // loopback
      {{169, 254}, 16},      // link-local
      {{172, 16}, 12},       // private
      {{192, 0, 0}, 24},     // protocol assignments
      {{192, 0, 2}, 24},     // documentation
      {{192, 168}, 16},      // private
      {{198, 18}, 15},       // benchmarking
      {{198, 51, 100}, 24},  // documentation
      {{203, 0, 113}, 24},   // documentation
      {{224}, 4},            // multicast
      {{240}, 4},            // reserved, the broadcast address included
  };
  for (const auto& r : ranges) {
    if (inPrefix(a, r.p, r.bits)) return true;
  }
  return false;
}

bool blocked6(const uint8_t* a) {
  static constexpr uint8_t zero[16] = {};
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, zero, 16) == 0 || std::memcmp(a, one, 16) == 0) return true;
  // Bytes 2 to 5 hold the embedded address: 2002:a00:1:: is judged as 10.0.0.1. The IPv4 verdict
  // is final, so the table below is not consulted.
  if (inPrefix(a, {0x20, 0x02}, 16)) return blocked4(a + 2);  // 6to4 carries an IPv4 address
  struct Range {
    std::initializer_list<uint8_t> p;
    int bits;
  };
  static const Range ranges[] = {
      {{0xfc}, 7},                                            // unique local
      {{0xfe, 0x80}, 10},                                     // link-local
      {{0xfe, 0xc0}, 10},                                     // site-local
      {{0xff}, 8},                                            // multicast
      {{0x20, 0x01, 0x0d, 0xb8}, 32},                         // documentation
      {{0x20, 0x01, 0x00, 0x00}, 32},                         // Teredo
      {{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96},  // NAT64
  };
  for (const auto& r : ranges) {
    if (inPrefix(a, r.p, r.bits)) return true;
  }
  return false;
}

}  // namespace

bool BlockedIP(std::string_view addr) {
  auto ip = parse(addr);
  // Text that cannot be judged is refused, so a new address form has to be taught to parse before
  // it can pass.
  if (!ip) return true;
  return ip->v4 ? blocked4(ip->b.data()) : blocked6(ip->b.data());
}

bool LoopbackIP(std::string_view addr) {
  auto ip = parse(addr);
  if (!ip) return false;
  if (ip->v4) return ip->b[0] == 127;
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->b.data(), one, 16) == 0;
}

}  // namespace qelt::safehttp
