// HubStatus, the hub's one status record: the answer of get_hub_status and start_sync_hub and the
// body of GET /status, always all thirteen members in one order. clientCount counts the distinct
// devices with an open change stream or a verified request in the last 90 s.
#pragma once

#include <cstdint>
#include <string>

#include "sync_server/hub_state.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::sync_server {

class JsonObjectWriter;
struct SyncAppState;

struct HubStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t client_count = 0;
  std::uint64_t uptime_seconds = 0;
  std::string ip;
  std::string boot_nonce;
  bool causality_guard = false;
  std::uint64_t server_time_ms = 0;
  std::string device_id;
  bool primary = false;
  std::uint64_t refusal_total = 0;
  std::string request_epoch;
  bool schema_versions_declared = false;
};

// Wall-clock milliseconds since 1970 (0 before).
std::uint64_t wall_clock_ms();

// From the command-side record, whose lock the caller holds; all zero when no hub runs.
HubStatus build_hub_status(const SyncHubState& state);
// Takes the record's lock around build_hub_status.
HubStatus hub_status_snapshot(shell::AppHandle& app);
// GET /status: from the serving hub's own cells (always running).
HubStatus status_from_app_state(const SyncAppState& state);

// {"running":..,"port":..,...,"schemaVersionsDeclared":..}, compact.
std::string serialize_hub_status(const HubStatus& status);
// The member "port" of HubStatus and of a discovered hub's record: a bare decimal number.
void serialize_port_field(JsonObjectWriter& object, std::uint16_t port);

}  // namespace morvid::sync_server
