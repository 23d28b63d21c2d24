// The merged list of hubs on the LAN: 3 s on both discovery legs at once (the mDNS browse and
// TCP-confirmed UDP announcements), one record per device id, and the collision check built on it.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mdns/clock.h"
#include "mdns/hub_record.h"
#include "mdns/mdns_browse.h"
#include "mdns/net_interfaces.h"
#include "mdns/probes.h"

namespace morvid::shell {
class Runtime;
}

namespace morvid::mdns {

struct CollectOptions {
  std::chrono::milliseconds udp_window{3000};
  std::uint16_t udp_port = kAnnouncePort;
  MdnsBrowseOptions mdns;
  ProbeOptions probes;
  UnixClock clock = unix_now;
};

struct CollectResult {
  std::vector<HubRecord> records;
  bool udp_ok = false;  // false exactly when the UDP socket could not be bound
};

// Never fails; the mDNS leg runs on the runtime's pool for blocking work.
boost::asio::awaitable<CollectResult> collect_hubs_parallel(shell::Runtime& runtime, CollectOptions options = {});

std::vector<HubRecord> merge_hub_lists(std::vector<HubRecord> mdns, std::vector<HubRecord> udp);
std::optional<HubRecord> find_colliding_hub(std::vector<HubRecord> list, const std::string& clinic_id,
                                            const std::optional<std::string>& own);

inline constexpr std::string_view kCollisionUnknown = "UDP discovery transport unavailable — collision state unknown";
// The colliding hub (none: no collision), or kCollisionUnknown when the UDP leg was blind.
Result<std::optional<HubRecord>> collision_from_browse(CollectResult result, const std::string& clinic_id,
                                                       const std::optional<std::string>& own);

// The first colliding hub of the list that takes a TCP connection at its address (each candidate
// tried once, at most max_candidates): a hub whose record is still heard but that does not
// answer there is no other hub to yield to, and must not keep this device from hosting. The
// candidates passed over are logged ("collision-hub-unreachable").
boost::asio::awaitable<std::optional<HubRecord>> answering_colliding_hub(std::vector<HubRecord> list,
                                                                         std::string clinic_id,
                                                                         std::optional<std::string> own,
                                                                         ProbeOptions probes = {},
                                                                         unsigned max_candidates = 4);

}  // namespace morvid::mdns
