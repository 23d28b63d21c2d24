// The events discovery sends to the web UI: mdns-error, mdns-split-brain, mdns-election-promote,
// mdns-election-demote, and hub-error as the collision check sends it. Every sender ignores a
// failed delivery; none is sent while the discovery lock is held.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "mdns/hub_record.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

// {"error":..,"context":"advertising"|"heartbeat"}
Status emit_mdns_error(shell::AppHandle& app, std::string_view error, std::string_view context);
// {"peer_device_id":..,"self_demoted":..}
Status emit_split_brain(shell::AppHandle& app, std::string_view peer_device_id, bool self_demoted);
// {"clinicId":..}
Status emit_election_promote(shell::AppHandle& app, std::string_view clinic_id);
// {"reason":"collision_demote_lost","peerDeviceId":..,"peerIp":..,"peerPort":..}: the winner and
// the address where it proved the clinic key (peerIp and peerPort left out when not known).
Status emit_election_demote(shell::AppHandle& app, std::string_view peer_device_id, std::string_view peer_ip = {},
                            std::uint16_t peer_port = 0);

inline constexpr std::string_view kCollisionMessage = "Another sync hub is already active on this network";
// {"message":"Another sync hub is already active on this network","existing_hub":{..}}
Status emit_collision_hub_error(shell::AppHandle& app, const HubRecord& existing_hub);

}  // namespace morvid::mdns
