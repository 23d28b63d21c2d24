// The LAN self-test (is another hub of the clinic heard over mDNS, and does its port answer?) and
// the liveness check (does an address lie in one of this device's /24 networks?).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mdns/ipv4.h"

namespace morvid::mdns {

struct LanDiscoveryTestResult {
  bool ok = false;  // equal to port_reachable
  bool heard_clinic_announce = false;
  bool port_reachable = false;
};

struct LanTestOptions {
  std::chrono::milliseconds window{4000};
  std::chrono::milliseconds step{300};
  std::chrono::milliseconds connect_timeout{2000};
  std::function<std::optional<Ipv4>()> default_route_address;  // default: the hub's default-route rule
};

// Blocking, up to about 6.3 s. Errors: "mDNS probe daemon failed: ", "mDNS probe browse failed: ".
Result<LanDiscoveryTestResult> lan_discovery_test(const std::string& clinic_id, LanTestOptions options = {});

// {"ok":..,"peers":[],"heard_clinic_announce":..,"port_reachable":..}
nlohmann::ordered_json lan_test_json(const LanDiscoveryTestResult& result);

bool has_lan_liveness(std::string_view host_ip);

}  // namespace morvid::mdns
