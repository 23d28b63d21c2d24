// The shared records of the native subsystems, put under management in a fixed order.
#pragma once

#include "shell/state_registry.h"

namespace morvid::lib {

// SyncHubState, MdnsState, PairingState, PairingInner, JoinerInner, in that order. Throws
// std::logic_error naming the type when one is already managed.
void register_shared_state(shell::StateRegistry& registry);

}  // namespace morvid::lib
