#include "lib/shared_state.h"

#include "mdns/mdns_state.h"
#include "pairing_server/pairing_state.h"
#include "sync_server/hub_state.h"

namespace morvid::lib {

void register_shared_state(shell::StateRegistry& registry) {
  registry.manage<shell::Locked<sync_server::SyncHubState>>();
  registry.manage<shell::Locked<mdns::MdnsState>>(mdns::new_mdns_state());
  registry.manage<shell::Locked<pairing_server::PairingState>>();
  registry.manage<shell::SharedLocked<pairing_server::PairingInner>>();
  registry.manage<shell::SharedLocked<pairing_server::JoinerInner>>();
}

}  // namespace morvid::lib
