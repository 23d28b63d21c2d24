// The hub's LAN address: the first IPv4 address of the first listed adapter that carries a
// default route; 127.0.0.1 under MORVID_TEST, and as the fall-back (with a line on standard
// output) when there is none. Also what discovery advertises.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvid::sync_server {

struct LanAddress {
  std::string ip;  // dotted decimal
  std::uint16_t port = 0;
  // No LAN address was found and ip is the 127.0.0.1 of the fall-back (never under MORVID_TEST).
  bool fallback = false;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

inline constexpr const char* kLoopbackIp = "127.0.0.1";

LanAddress detect_lan_ip(std::uint16_t port);
// The same without the fall-back line, for the hub's listener, which looks again every few
// seconds to follow the machine's address (cable, Wi-Fi, DHCP).
LanAddress find_lan_ip(std::uint16_t port);

// The default-route rule alone, on this machine's tables (no MORVID_TEST, no fall-back line):
// empty when a table cannot be read or no adapter with a default route has an IPv4 address. The
// LAN self-test compares heard hubs with it.
std::string default_route_ip();

// The rule on given system answers: the interface names of the default routes in table order,
// and the adapters in listed order with their IPv4 addresses in listed order. Empty when none
// matches.
struct AdapterAddresses {
  std::string name;
  std::vector<std::string> ipv4;
};
std::string choose_lan_ip(const std::vector<std::string>& default_route_interfaces,
                          const std::vector<AdapterAddresses>& adapters);

}  // namespace morvid::sync_server
