/*
 * Builds the JSON payloads of discovery's events and delivers them to the web UI through one
 * helper, send, which turns an exception from the emit into an error Status. Some payloads use
 * snake_case member names and others camelCase, so a name cannot be carried over from one event to
 * another.
 */
#include "mdns/mdns_events.h"

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace morvid::mdns {

namespace {

// Payloads keep the member order they are written in.
Status send(shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    return app.emit(event, payload);
  } catch (const std::exception& e) {
    return make_error(e.what());  // a payload the shell could not write
  }
}

}  // namespace

Status emit_mdns_error(shell::AppHandle& app, std::string_view error, std::string_view context) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array.
  return send(app, "mdns-error", {{"error", std::string(error)}, {"context", std::string(context)}});
}

Status emit_split_brain(shell::AppHandle& app, std::string_view peer_device_id, bool self_demoted) {
  return send(app, "mdns-split-brain", {{"peer_device_id", std::string(peer_device_id)}, {"self_demoted", self_demoted}});
}

Status emit_election_promote(shell::AppHandle& app, std::string_view clinic_id) {
  return send(app, "mdns-election-promote", {{"clinicId", std::string(clinic_id)}});
}

Status emit_election_demote(shell::AppHandle& app, std::string_view peer_device_id, std::string_view peer_ip,
                            std::uint16_t peer_port) {
  nlohmann::ordered_json payload{{"reason", "collision_demote_lost"}, {"peerDeviceId", std::string(peer_device_id)}};
  // The address goes in whole or not at all: a known IP with port 0 leaves out both members.
  if (!peer_ip.empty() && peer_port != 0) {
    payload["peerIp"] = std::string(peer_ip);
    payload["peerPort"] = peer_port;
  }
  return send(app, "mdns-election-demote", std::move(payload));
}

Status emit_collision_hub_error(shell::AppHandle& app, const HubRecord& existing_hub) {
  return send(app, "hub-error", {{"message", std::string(kCollisionMessage)}, {"existing_hub", hub_record_json(existing_hub)}});
}

}  // namespace morvid::mdns
