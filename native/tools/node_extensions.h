// Optional services of `morvid-node serve` (for example the test bridge), chosen by flags.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "common/result.h"
#include "lib/dispatcher.h"
#include "shell/headless/headless_app.h"

namespace morvid::tools {

class NodeExtensions {
 public:
  virtual ~NodeExtensions() = default;
  // Every event the node emits, after it was printed.
  virtual void on_event(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // One call of a client: plug-in operations go to the node's plug-ins, the rest to the dispatcher.
  virtual void invoke(lib::Invocation call) = 0;
  // Ends what calls into the application on threads of its own (the heartbeat loop) and stops
  // taking calls from the bridge; events are still forwarded until the extensions are destroyed.
  virtual void stop_work() = 0;
};

// Parses the serve options after "serve" and starts what they ask for; unknown flags fail.
//   --bridge   the loopback WebSocket test bridge (its address and token are printed first)
//   --heartbeat[=<json>]   the discovery heartbeat loop, with shortened timings for the lab
//              (mdns/heartbeat_options.h); the desktop program starts it from its setup hook
//   --dialog-answer=<json>, --update-endpoint=<url>, --update-pubkey=<base64>,
//   --app-version=<x.y.z>, --post-update-check   test settings of the plug-ins (tools/node_plugins.h)
Result<std::unique_ptr<NodeExtensions>> start_node_extensions(shell::HeadlessApp& app,
                                                              const lib::Dispatcher& dispatcher,
                                                              int argc, char** argv);

}  // namespace morvid::tools
