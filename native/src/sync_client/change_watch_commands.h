// The commands with which the web UI starts and stops the change watcher of its running app:
// lan_sync_watch_start {hubBaseUrl, clinicId, collections?, deviceId?} and lan_sync_watch_stop.
// The watcher belongs to the app (one per running program) and is made on first use.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sync_client/change_watcher.h"

namespace morvid::lib {
class Dispatcher;
}
namespace morvid::shell {
class AppHandle;
}

namespace morvid::sync_client {

// The collections argument: absent means all twelve; otherwise an array of replicated names, each
// kept once in the order given. Anything else is refused with the dispatcher's wording.
Result<std::vector<std::string>> watch_collections(const nlohmann::json* value);

// The app's watcher, made on first use; its hints go to the web UI as "lan-sync-hint".
ChangeWatcher& app_change_watcher(shell::AppHandle& app);

void bind_change_watch_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::sync_client
