/*
 * Picks the machine's own IPv4 address by joining two system tables on the interface name: the
 * kernel's routes and the adapters' addresses. default_route_ip reads both and hands them to
 * choose_lan_ip, which works on its arguments alone. find_lan_ip puts the test override before
 * that and loopback after it. Nothing is cached, so a later call sees changed addresses.
 */
#include "sync_server/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/log.h"

namespace morvid::sync_server {

namespace {

// Interfaces of the IPv4 routes whose destination is 0.0.0.0, from the kernel's route table.
std::optional<std::vector<std::string>> default_route_interfaces() {
  std::ifstream table("/proc/net/route");
  // An unreadable table gives nullopt, one without a default route an empty list; default_route_ip
  // answers both with an empty string.
  if (!table) return std::nullopt;
  std::vector<std::string> out;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface;
    std::string destination;
    if (!(fields >> iface >> destination)) continue;
    if (destination == "00000000") out.push_back(iface);
  }
  return out;
}

std::optional<std::vector<AdapterAddresses>> list_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<AdapterAddresses> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs gives an entry per address, so a name can recur; its addresses are gathered under
    // the first occurrence, which keeps the listed order.
    auto adapter = std::find_if(out.begin(), out.end(), [&](const AdapterAddresses& a) { return a.name == it->ifa_name; });
    if (adapter == out.end()) {
      out.push_back(AdapterAddresses{it->ifa_name, {}});
      // push_back may move the elements, so the iterator is taken anew.
      adapter = out.end() - 1;
    }
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) adapter->ipv4.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string choose_lan_ip(const std::vector<std::string>& default_route_interfaces,
                          const std::vector<AdapterAddresses>& adapters) {
  // Adapter order decides, not route order: with routes wlan0, eth0 and adapters eth0, wlan0, eth0
  // wins if it has an IPv4 address.
  for (const AdapterAddresses& adapter : adapters) {
    const bool routed = std::find(default_route_interfaces.begin(), default_route_interfaces.end(), adapter.name) !=
                        default_route_interfaces.end();
    if (routed && !adapter.ipv4.empty()) return adapter.ipv4.front();
  }
  return {};
}

std::string default_route_ip() {
  const auto routes = default_route_interfaces();
  const auto adapters = list_adapters();
  if (!routes || !adapters) return {};
  return choose_lan_ip(*routes, *adapters);
}

LanAddress find_lan_ip(std::uint16_t port) {
  // Any value counts, even an empty one.
  if (std::getenv("MORVID_TEST") != nullptr) return LanAddress{kLoopbackIp, port};
  if (std::string ip = default_route_ip(); !ip.empty()) return LanAddress{std::move(ip), port};
  return LanAddress{kLoopbackIp, port, true};
}

LanAddress detect_lan_ip(std::uint16_t port) {
  LanAddress found = find_lan_ip(port);
  if (found.fallback) log::print_stdout("[Morvid] LAN IP detection failed, falling back to 127.0.0.1");
  return found;
}

}  // namespace morvid::sync_server
