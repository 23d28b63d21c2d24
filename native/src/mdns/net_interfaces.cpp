/*
 * Reads the system's interface addresses and adapter types and filters them for the different
 * needs of discovery. The readers touch the system, while the functions ending in _from work only
 * on the lists passed in, so their rules can be applied to any list. Announcements join both
 * sources by adapter name to leave out PPP and tunnels; the multicast choice relies on interface
 * flags and indexes instead. An unreadable address list leads to an empty result, an unreadable
 * adapter table to an unfiltered one.
 */
#include "mdns/net_interfaces.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cerrno>
#include <fstream>

#include "mdns/mdns_log.h"

namespace morvid::mdns {

namespace {

// Copies the bytes in memory order, which is network order, so out[0] is the first octet on any
// machine. The caller must know that the address is IPv4.
Ipv4 ipv4_of(const sockaddr* sa) {
  Ipv4 out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
  for (std::size_t i = 0; i < 4; ++i) out[i] = b[i];
  return out;
}

std::uint8_t prefix_of(const Ipv4& mask) {
  std::uint8_t n = 0;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (byte & (1u << bit)) ++n;
    }
  }
  return n;
}

// The link types of Linux expressed in the interface-type registry's numbers, as far as the
// announcement rules care: PPP, the tunnel families (IP-in-IP, SIT, GRE, and the "none" type of
// tun devices and WireGuard), the rest as their nearest kind.
std::uint32_t if_type_of_link(unsigned long link) {
  // tunnel_adapter_names looks only for the PPP and tunnel values, so for the filter the other
  // results merely have to differ from those two.
  switch (link) {
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, not in the C library's header
    case ARPHRD_NONE: return kIfTypeTunnel;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_ETHER: return 6;
    default: return 1;
  }
}

}  // namespace

std::optional<std::vector<InterfaceEntry>> read_interface_list() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceEntry> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface that has no address; reading its family would dereference
    // null.
    if (it->ifa_addr == nullptr) continue;
    InterfaceEntry e;
    e.name = it->ifa_name ? it->ifa_name : "";
    e.adapter_name = e.name;
    // if_nametoindex gives 0 when the interface has vanished since the list was read.
    // multicast_interfaces_from leaves such entries out.
    e.index = it->ifa_name ? if_nametoindex(it->ifa_name) : 0;
    e.flags = it->ifa_flags;
    if (it->ifa_addr->sa_family == AF_INET) {
      e.is_ipv4 = true;
      e.address = ipv4_of(it->ifa_addr);
      if (it->ifa_netmask) {
        e.netmask = ipv4_of(it->ifa_netmask);
        e.prefix_len = prefix_of(e.netmask);
      }
      // On Linux this field shares its storage with the peer address of a point-to-point link, so
      // it is a broadcast address only when the flag says so.
      if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr) e.broadcast = ipv4_of(it->ifa_broadaddr);
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;  // link-layer entries are not addresses
    }
    out.push_back(std::move(e));
  }
  freeifaddrs(head);
  return out;
}

Result<AdapterTable> read_adapter_table() {
  DIR* dir = opendir("/sys/class/net");
  if (dir == nullptr) return make_error(std::to_string(errno));
  AdapterTable table;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in("/sys/class/net/" + name + "/type");
    unsigned long link = 0;
    // An adapter whose type cannot be read is left out of the table, and so its addresses are not
    // filtered as a tunnel's.
    if (!(in >> link)) continue;
    table.emplace_back(name, if_type_of_link(link));
  }
  closedir(dir);
  return table;
}

std::set<std::string> tunnel_adapter_names(const AdapterTable& adapters) {
  std::set<std::string> out;
  for (const auto& [name, type] : adapters) {
    if (type == kIfTypePpp || type == kIfTypeTunnel) out.insert(name);
  }
  return out;
}

std::vector<InterfaceEntry> skip_tunnel_adapters(std::vector<InterfaceEntry> list, const Result<AdapterTable>& table) {
  if (!table) {
    log_mdns_action_warn("udp-announce-iftype-lookup-failed", "code=" + table.error());
    return list;
  }
  const std::set<std::string> skip = tunnel_adapter_names(*table);
  std::vector<InterfaceEntry> out;
  for (InterfaceEntry& e : list) {
    // Only names known to be PPP or tunnel are dropped: with eth0 as 6 and wg0 as 131, wg0 goes,
    // while an adapter absent from the table stays.
    if (!skip.count(e.adapter_name)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<AnnounceInterface> announce_interfaces_from(const std::optional<std::vector<InterfaceEntry>>& list,
                                                        const Result<AdapterTable>& table) {
  std::vector<AnnounceInterface> out;
  if (!list) return out;
  for (const InterfaceEntry& e : skip_tunnel_adapters(*list, table)) {
    if (!e.is_ipv4 || is_loopback_ipv4(e.address)) continue;
    out.push_back(AnnounceInterface{e.address, e.netmask, e.prefix_len, e.broadcast});
  }
  return out;
}

std::vector<AnnounceInterface> announce_interfaces() {
  auto list = read_interface_list();
  if (!list) return {};
  return announce_interfaces_from(list, read_adapter_table());
}

std::vector<std::string> announce_destinations(const AnnounceInterface& iface) {
  std::vector<std::string> out;
  const std::string port = ":" + std::to_string(kAnnouncePort);
  if (iface.broadcast) {
    const Ipv4& b = *iface.broadcast;
    const bool limited = b == Ipv4{255, 255, 255, 255};
    if (!limited && b != iface.address && iface.prefix_len <= kLongestBroadcastPrefix &&
        is_private_ipv4(iface.address)) {
      out.push_back(ipv4_text(b) + port);
    }
  }
  out.push_back("255.255.255.255" + port);
  return out;
}

std::vector<Ipv4> local_ipv4_addrs_from(const std::optional<std::vector<InterfaceEntry>>& list) {
  std::vector<Ipv4> out;
  if (!list) return out;
  for (const InterfaceEntry& e : *list) {
    if (e.is_ipv4 && !is_loopback_ipv4(e.address)) out.push_back(e.address);
  }
  return out;
}

std::vector<Ipv4> local_ipv4_addrs() { return local_ipv4_addrs_from(read_interface_list()); }

std::vector<std::pair<unsigned, Ipv4>> multicast_interfaces_from(const std::optional<std::vector<InterfaceEntry>>& list) {
  std::vector<std::pair<unsigned, Ipv4>> out;
  if (!list) return out;
  for (const InterfaceEntry& e : *list) {
    if (!e.is_ipv4 || e.index == 0 || is_loopback_ipv4(e.address)) continue;
    if (!(e.flags & IFF_UP) || !(e.flags & IFF_MULTICAST) || (e.flags & IFF_LOOPBACK)) continue;
    bool seen = false;
    for (const auto& [index, addr] : out) seen = seen || index == e.index;
    // An interface with several addresses has one entry for each, but the group is joined per
    // interface, so only its first suitable address is kept.
    if (!seen) out.emplace_back(e.index, e.address);
  }
  return out;
}

std::vector<std::pair<unsigned, Ipv4>> multicast_interfaces() { return multicast_interfaces_from(read_interface_list()); }

bool source_on_link(const Ipv4& source, unsigned arrival_index, int ttl, const std::vector<InterfaceEntry>& list) {
  // Each router lowers the TTL by at least one and 255 is the highest value, so a packet arriving
  // with 255 has crossed none.
  if (ttl == 255) return true;
  for (const InterfaceEntry& e : list) {
    if (!e.is_ipv4) continue;
    // Compared before the arrival index is looked at, because a packet from this host may be
    // reported on a different interface than the one holding its address.
    if (e.address == source) return true;
    if (arrival_index == 0 || e.index != arrival_index) continue;
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) same = same && (e.address[i] & e.netmask[i]) == (source[i] & e.netmask[i]);
    if (same && e.prefix_len > 0) return true;
  }
  return false;
}

}  // namespace morvid::mdns
