// IPv4 addresses as discovery handles them: four octets, strict dotted-decimal text, the private
// ranges that announcements must come from, and the /24 test of the election and liveness check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvid::mdns {

using Ipv4 = std::array<std::uint8_t, 4>;

std::string ipv4_text(const Ipv4& a);

// Four parts of one to three digits, each at most 255, no leading zero in a part of two or more
// digits, nothing before, between or after them.
std::optional<Ipv4> parse_strict_ipv4(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private_ipv4(const Ipv4& a);

inline bool is_loopback_ipv4(const Ipv4& a) { return a[0] == 127; }

// The text is a strict IPv4 address of at most 15 bytes whose first three octets equal those of
// one of local_addrs that is not a 127.x address.
bool in_local_subnet24(std::string_view text, std::span<const Ipv4> local_addrs);

}  // namespace morvid::mdns
