#include "lib/shared_state.h"

#include "common/log.h"
#include "mdns/mdns_state.h"
#include "pairing_server/pairing_state.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync_client/sync_http_client.h"
#include "sync_server/hub_commands.h"
#include "sync_server/hub_state.h"

namespace morvid::lib {

void register_shared_state(shell::StateRegistry& registry) {
  registry.manage<shell::Locked<sync_server::SyncHubState>>();
  registry.manage<shell::Locked<mdns::MdnsState>>(mdns::new_mdns_state());
  registry.manage<shell::Locked<pairing_server::PairingState>>();
  registry.manage<shell::SharedLocked<pairing_server::PairingInner>>();
  registry.manage<shell::SharedLocked<pairing_server::JoinerInner>>();
}

void stop_for_exit(shell::AppHandle& app) {
  // Joining the workers first lets a command that is starting the hub finish, so that the hub it
  // started is the one stopped next; no task starts another afterwards.
  app.runtime().stop();
  if (!sync_client::cut_sync_requests(std::chrono::seconds(2))) {
    log::print_stderr("[Morvid] a sync request did not end in time at exit");
  }
  if (!sync_server::stop_sync_hub_at_exit(app)) {
    log::print_stderr("[Morvid] the sync hub's server thread did not end in time at exit");
  }
}

}  // namespace morvid::lib
