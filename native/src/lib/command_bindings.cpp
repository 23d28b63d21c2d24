#include "lib/command_bindings.h"

#include "commands/commands.h"
#include "device_cert_store/device_cert_commands.h"
#include "mdns/mdns_commands.h"
#include "pairing_server/pairing_commands.h"
#include "sync_client/sync_client_commands.h"
#include "sync_server/hub_commands.h"
#include "tray/tray.h"

namespace morvid::lib {

Dispatcher make_dispatcher() {
  Dispatcher d;
  // Module binders are added here as the modules land, one line each.
  commands::bind_commands_commands(d);
  tray::bind_tray_commands(d);
  device_cert_store::bind_device_auth_commands(d);
  pairing_server::bind_pairing_server_commands(d);
  mdns::bind_mdns_commands(d);
  sync_client::bind_sync_client_commands(d);
  sync_server::bind_sync_server_commands(d);
  return d;
}

}  // namespace morvid::lib
