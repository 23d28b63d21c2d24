// The hub start (start_sync_hub_inner): refusals, the new instance's records, clinic keys and the
// first pairing PIN, the application, the listeners and server thread, advertising, the announce
// burst and the PIN rotation, then the record published in SyncHubState and "hub-started".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "pairing_server/pairing_pin.h"
#include "sync_server/hub_status.h"
#include "sync_server/json/pull_reply.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::sync_server {

inline constexpr std::uint16_t kDefaultHubPort = 4242;
inline constexpr std::string_view kDefaultClinicId = "default";
inline constexpr std::string_view kCollisionRefusal = "Another sync hub is already active on this network";
inline constexpr std::string_view kAlreadyRunningRefusal = "Sync hub is already running";

struct StartHubArgs {
  std::optional<std::uint16_t> port;
  std::optional<std::string> clinic_id;
  std::optional<std::string> db_password;
  std::optional<std::string> device_id;
  std::optional<SchemaVersions> declared_schema_versions;
};

struct StartHubOptions {
  std::chrono::milliseconds pin_rotation_period = pairing_server::kPinRotationPeriod;
  // How often the hub looks at the machine's LAN address, which its LAN listener follows.
  std::chrono::milliseconds lan_follow_period{2000};
};

Result<HubStatus> start_sync_hub_inner(shell::AppHandle& app, StartHubArgs args, StartHubOptions options = {});

// Sends a hub message event {"message": text}; the callers drop a failure.
Status emit_message_event(shell::AppHandle& app, std::string_view event, std::string message);

}  // namespace morvid::sync_server
