// The ten discovery commands of the web UI, bound to the dispatcher: has_lan_liveness runs at
// once, the nine others as tasks of the shared runtime.
#pragma once

namespace morvid::lib {
class Dispatcher;
}

namespace morvid::mdns {

void bind_mdns_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::mdns
