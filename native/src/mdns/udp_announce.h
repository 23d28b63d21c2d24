// UDP hub announcements to port 4243: the datagram (a compact JSON object, members in byte order
// of their keys), the snapshot of what this hub advertises, one announcement from every usable
// interface, bursts of 40 announcements 2 s apart, and the four tasks that send them.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mdns/clock.h"
#include "mdns/mdns_state.h"
#include "mdns/net_interfaces.h"

namespace morvid::mdns {

struct AnnounceSnapshot {
  std::string clinic_id;
  std::string device_id;
  std::uint16_t port = 0;
  bool primary = false;
  bool host_capable = false;
  // The interface address the announcements leave from: the one the record publishes, where the
  // hub listens (none under MORVID_TEST, whose 127.0.0.1 sends nothing: every interface then).
  std::optional<Ipv4> from;
};

struct AnnounceOptions {
  std::function<std::vector<AnnounceInterface>()> interfaces = announce_interfaces;
};

struct BurstOptions {
  unsigned count = 40;
  std::chrono::milliseconds gap{2000};
  UnixClock clock = unix_now;
  AnnounceOptions announce;
};

// {"clinic_id":..,"device_id":..,"hostCapable":..,"port":..,"primary":..}; error "serialize
// failed: " and the writer's text (a text that is not UTF-8).
Result<std::string> serialize_udp_announce(const std::string& clinic_id, const std::string& device_id,
                                           std::uint16_t port, bool primary, bool host_capable);

// A copy of the advertised identity while this hub advertises with a responder, a clinic id, a
// device id, a port and a published address; none otherwise (a hub with no LAN address announces
// nothing).
std::optional<AnnounceSnapshot> announce_snapshot(MdnsLock& state);

// One announcement from every usable interface to its destinations (only from the given
// interface address when there is one).
boost::asio::awaitable<Status> udp_announce(std::string clinic_id, std::string device_id, std::uint16_t port,
                                            bool primary, bool host_capable, AnnounceOptions options = {},
                                            std::optional<Ipv4> from = std::nullopt);

// Records its start in last_announce_burst_at, then count announcements gap apart.
boost::asio::awaitable<void> announce_burst(AnnounceSnapshot snapshot, BurstOptions options = {});

// Unix seconds at which the latest burst of any kind started; 0 before the first.
std::atomic<std::uint64_t>& last_announce_burst_at();

// Started on the shared runtime, never awaited.
void udp_announce_task(boost::asio::any_io_executor executor, AnnounceSnapshot snapshot,
                       AnnounceOptions options = {});
void promote_announce_task(boost::asio::any_io_executor executor, AnnounceSnapshot snapshot,
                           BurstOptions options = {});
void answer_burst_task(boost::asio::any_io_executor executor, AnnounceSnapshot snapshot, BurstOptions options = {});
void hub_announce_burst_task(boost::asio::any_io_executor executor, AnnounceSnapshot snapshot,
                             BurstOptions options = {});

}  // namespace morvid::mdns
