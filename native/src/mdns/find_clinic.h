// Finding the hub of one clinic: an mDNS browse raced against one TCP-confirmed UDP announcement;
// the first leg with a hub wins and the other is abandoned.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "mdns/clock.h"
#include "mdns/hub_record.h"
#include "mdns/mdns_browse.h"
#include "mdns/net_interfaces.h"
#include "mdns/probes.h"

namespace morvid::shell {
class Runtime;
}

namespace morvid::mdns {

struct FindOptions {
  std::chrono::milliseconds mdns_limit{15000};
  std::chrono::milliseconds udp_window{15000};
  std::uint16_t udp_port = kAnnouncePort;
  MdnsBrowseOptions mdns;
  ProbeOptions probes;
  UnixClock clock = unix_now;
};

// The first hub of the clinic either leg finds, or none after both gave up.
boost::asio::awaitable<std::optional<HubRecord>> browse_for_clinic(shell::Runtime& runtime, std::string clinic_id,
                                                                   FindOptions options = {});

}  // namespace morvid::mdns
