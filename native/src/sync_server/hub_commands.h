// The hub's commands for the web UI: start_sync_hub, stop_sync_hub, get_hub_status,
// get_pairing_pin, supply_clinic_keys and set_hub_migrating. Each runs as a task on the shared
// runtime and holds a lock only for a copy or a short update.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}
namespace morvid::lib {
class Dispatcher;
}

namespace morvid::sync_server {

// Withdraws advertising, fires the stop signals, empties the record, sends "hub-stopped"; then
// waits (at most a few seconds) until the old server's listeners are closed, so that a start on
// the same port can follow at once.
void stop_sync_hub(shell::AppHandle& app);
// The stop at the end of the program: withdraws advertising, fires the stop signals and empties
// the record (no event: the web UI is gone), then waits until the server thread has ended (its
// bounded drain), so that nothing of the hub can reach the application after it returns. True
// when no hub thread is left running.
bool stop_sync_hub_at_exit(shell::AppHandle& app);
std::optional<std::string> get_pairing_pin(shell::AppHandle& app);
// Writes its outcome line; sends "clinic-keys-supplied" when the keys changed.
void supply_clinic_keys(shell::AppHandle& app, const std::string& db_password);
void set_hub_migrating(shell::AppHandle& app, bool migrating);

void bind_sync_server_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::sync_server
