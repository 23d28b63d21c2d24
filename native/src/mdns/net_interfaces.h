// The machine's IPv4 interfaces as discovery needs them: the interfaces UDP announcements leave
// from (no loopback, no PPP or tunnel adapters) with their destinations, the plain list of local
// addresses for the election and the liveness check, and the interfaces mDNS joins its group on.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "mdns/ipv4.h"

namespace morvid::mdns {

inline constexpr std::uint16_t kAnnouncePort = 4243;
inline constexpr unsigned kLongestBroadcastPrefix = 30;
// Adapter types whose interfaces never announce (the values of the interface-type registry).
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// One entry of the system's interface address list.
struct InterfaceEntry {
  std::string name;          // display name
  std::string adapter_name;  // the adapter the address belongs to
  unsigned index = 0;        // interface index, 0 when unknown
  unsigned flags = 0;        // IFF_* flags
  bool is_ipv4 = false;
  Ipv4 address{};
  Ipv4 netmask{};
  std::uint8_t prefix_len = 0;
  std::optional<Ipv4> broadcast;
};

struct AnnounceInterface {
  Ipv4 address{};
  Ipv4 netmask{};
  std::uint8_t prefix_len = 0;
  std::optional<Ipv4> broadcast;
};

// (adapter name, adapter type) of every adapter, or the system's error code.
using AdapterTable = std::vector<std::pair<std::string, std::uint32_t>>;

// The system's list of interface addresses, all families; none when it cannot be read.
std::optional<std::vector<InterfaceEntry>> read_interface_list();
// The adapter table; on failure the error holds the system's error code in decimal.
Result<AdapterTable> read_adapter_table();

std::set<std::string> tunnel_adapter_names(const AdapterTable& adapters);
// The list without entries of PPP and tunnel adapters; when the table could not be read, logs
// "udp-announce-iftype-lookup-failed" with "code=" and the code and gives the list unchanged.
std::vector<InterfaceEntry> skip_tunnel_adapters(std::vector<InterfaceEntry> list, const Result<AdapterTable>& table);

// IPv4, not 127.x, not of a PPP or tunnel adapter, in list order; empty when nothing is usable.
std::vector<AnnounceInterface> announce_interfaces();
std::vector<AnnounceInterface> announce_interfaces_from(const std::optional<std::vector<InterfaceEntry>>& list,
                                                        const Result<AdapterTable>& table);

// The subnet broadcast (private networks, prefix at most 30) then always "255.255.255.255:4243".
std::vector<std::string> announce_destinations(const AnnounceInterface& iface);

// Every IPv4 interface address whose first octet is not 127, in list order, duplicates kept.
std::vector<Ipv4> local_ipv4_addrs();
std::vector<Ipv4> local_ipv4_addrs_from(const std::optional<std::vector<InterfaceEntry>>& list);

// Up, multicast-capable, not loopback IPv4 interfaces (index and address), for the mDNS group.
std::vector<std::pair<unsigned, Ipv4>> multicast_interfaces();
std::vector<std::pair<unsigned, Ipv4>> multicast_interfaces_from(const std::optional<std::vector<InterfaceEntry>>& list);

// Whether an mDNS packet came from the local link (RFC 6762 section 11): it arrived with IP TTL
// 255 (no router on its way), or its source lies in the subnet of an address of the interface it
// arrived on (arrival_index), or the source is one of this host's own addresses. ttl is -1 when
// the system did not report it.
bool source_on_link(const Ipv4& source, unsigned arrival_index, int ttl, const std::vector<InterfaceEntry>& list);

}  // namespace morvid::mdns
