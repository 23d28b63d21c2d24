#include "tools/node_extensions.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "mdns/heartbeat_options.h"
#include "tools/bridge_server.h"

namespace morvid::tools {

namespace {

class Extensions : public NodeExtensions {
 public:
  void on_event(std::string_view event, const nlohmann::json& payload) override {
    if (bridge) bridge->forward_event(event, payload);
  }
  std::unique_ptr<BridgeServer> bridge;
  std::unique_ptr<mdns::HeartbeatLoop> heartbeat;
};

}  // namespace

Result<std::unique_ptr<NodeExtensions>> start_node_extensions(shell::HeadlessApp& app, const lib::Dispatcher& dispatcher,
                                                              int argc, char** argv) {
  bool want_bridge = false;
  std::optional<mdns::HeartbeatOptions> heartbeat;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--bridge") {
      want_bridge = true;
      continue;
    }
    if (option == "--heartbeat" || option.rfind("--heartbeat=", 0) == 0) {
      auto parsed = mdns::heartbeat_options_from_json(option == "--heartbeat" ? "{}" : option.substr(12));
      if (!parsed) return std::move(parsed).take_error();
      heartbeat = std::move(*parsed);
      continue;
    }
    return make_error("unknown serve option: " + option);
  }
  auto ext = std::make_unique<Extensions>();
  if (want_bridge) {
    auto bridge = BridgeServer::start(app, dispatcher);
    if (!bridge) return std::move(bridge).take_error();
    ext->bridge = std::move(*bridge);
    std::cout << ext->bridge->announcement() << std::endl;
  }
  if (heartbeat) ext->heartbeat = std::make_unique<mdns::HeartbeatLoop>(app, std::move(*heartbeat));
  return std::unique_ptr<NodeExtensions>(std::move(ext));
}

}  // namespace morvid::tools
