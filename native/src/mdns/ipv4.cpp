/*
 * Formats and strictly parses dotted-decimal text and classifies addresses by their octets.
 * in_local_subnet24 relies on the parser, so text that the parser refuses does not count as local.
 */
#include "mdns/ipv4.h"

namespace morvid::mdns {

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<Ipv4> parse_strict_ipv4(std::string_view text) {
  Ipv4 out{};
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less. In "1234.1.1.1" the 4 is left where
    // a dot is expected, and the parse fails.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // A lone 0 is a valid part; "01" and an empty part are not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool is_private_ipv4(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool in_local_subnet24(std::string_view text, std::span<const Ipv4> local_addrs) {
  if (text.size() > 15) return false;
  const auto host = parse_strict_ipv4(text);
  if (!host) return false;
  for (const Ipv4& local : local_addrs) {
    if (is_loopback_ipv4(local)) continue;
    if (local[0] == (*host)[0] && local[1] == (*host)[1] && local[2] == (*host)[2]) return true;
  }
  return false;
}

}  // namespace morvid::mdns
