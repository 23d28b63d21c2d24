// The discovery heartbeat: the thread "morvid-mdns-heartbeat" that runs the heartbeat and the
// election for the life of the process.
#pragma once

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

// Starts the thread and returns at once (it is never joined). Fails only when the thread cannot
// be created; the setup hook then stops with "Failed to spawn heartbeat thread".
Status start_heartbeat_thread(shell::AppHandle& app);

}  // namespace morvid::mdns
