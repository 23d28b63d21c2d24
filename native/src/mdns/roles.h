// The web UI's hand on this device's hub role: promote (advertising with a clinic key; one
// announce burst follows) and demote (always). Both re-register the mDNS record at once.
#pragma once

#include <string_view>

#include "common/result.h"
#include "mdns/mdns_state.h"
#include "mdns/udp_announce.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

inline constexpr std::string_view kNotAdvertising = "Not currently advertising — start mDNS advertising first";
inline constexpr std::string_view kKeylessPromote = "Cannot promote to primary — this hub holds no clinic key (keyless)";

// The body of promote_to_primary before its burst.
Status promote_self(MdnsLock& state);

// The two commands; both answer null on success.
Status promote_to_primary(shell::AppHandle& app, BurstOptions burst = {});
Status demote_to_secondary(shell::AppHandle& app);

}  // namespace morvid::mdns
