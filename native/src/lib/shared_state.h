// The shared records of the native subsystems, put under management in a fixed order, and what
// ends before them when the program ends.
#pragma once

#include "shell/state_registry.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::lib {

// SyncHubState, MdnsState, PairingState, PairingInner, JoinerInner, in that order. Throws
// std::logic_error naming the type when one is already managed.
void register_shared_state(shell::StateRegistry& registry);

// At the end of the program, before anything the background work calls into goes away: the shared
// runtime's workers are stopped and joined, the sync client's exchanges in progress are cut (they
// would post their outcomes into that runtime), then the hub is stopped and its server thread
// awaited. The records themselves stay until the application handle releases them.
void stop_for_exit(shell::AppHandle& app);

}  // namespace morvid::lib
