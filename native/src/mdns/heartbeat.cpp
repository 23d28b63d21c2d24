// Placeholder until discovery lands: no heartbeat runs yet, so there is nothing to start.
#include "mdns/heartbeat.h"

namespace morvid::mdns {

Status start_heartbeat_thread(shell::AppHandle&) { return {}; }

}  // namespace morvid::mdns
