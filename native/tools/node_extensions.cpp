/*
 * Turns the serve flags into one object that owns the plug-ins and, when asked for, the bridge and
 * the heartbeat loop. All flags are parsed before anything is started, so a bad flag fails with no
 * service running. Calls are offered to the plug-ins first and fall through to the dispatcher;
 * events go to the bridge if there is one. The application and the dispatcher are held by
 * reference and must outlive the object.
 */
#include "tools/node_extensions.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "lib/setup_app.h"
#include "mdns/heartbeat_options.h"
#include "tools/bridge_server.h"
#include "tools/node_plugins.h"

namespace morvid::tools {

namespace {

class Extensions : public NodeExtensions {
 public:
  Extensions(shell::HeadlessApp& a, const lib::Dispatcher& d, NodePluginSettings settings)
      : app(a), dispatcher(d), plugins(a, std::move(settings)) {}
  void on_event(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (bridge) bridge->forward_event(event, payload);
  }
  void invoke(lib::Invocation call) override {
    // A refused call comes back untouched, because the plug-ins move out of it only after
    // recognising its name; that is why it can still be moved on here.
    if (!plugins.invoke(call)) dispatcher.invoke(app, std::move(call));
  }
  void stop_work() override {
    // Only calls stop here. The bridge object stays alive so that later events still reach its
    // clients.
    if (bridge) bridge->stop_calls();
    heartbeat.reset();
  }
  shell::HeadlessApp& app;
  const lib::Dispatcher& dispatcher;
  // Declared before the bridge, which is given a pointer to it: members are destroyed in reverse
  // order, so the bridge goes first.
  NodePlugins plugins;
  std::unique_ptr<BridgeServer> bridge;
  std::unique_ptr<mdns::HeartbeatLoop> heartbeat;
};

}  // namespace

Result<std::unique_ptr<NodeExtensions>> start_node_extensions(shell::HeadlessApp& app, const lib::Dispatcher& dispatcher,
                                                              int argc, char** argv) {
  bool want_bridge = false;
  std::optional<mdns::HeartbeatOptions> heartbeat;
  NodePluginSettings plugin_settings;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (auto parsed = parse_plugin_option(option, plugin_settings)) {
      if (!*parsed) return std::move(*parsed).take_error();
      continue;
    }
    if (option == "--bridge") {
      want_bridge = true;
      continue;
    }
    if (option == "--heartbeat" || option.rfind("--heartbeat=", 0) == 0) {
      // 12 is the length of "--heartbeat=", so "--heartbeat={}" passes on "{}", the same text the
      // bare flag uses.
      auto parsed = mdns::heartbeat_options_from_json(option == "--heartbeat" ? "{}" : option.substr(12));
      if (!parsed) return std::move(parsed).take_error();
      heartbeat = std::move(*parsed);
      continue;
    }
    return make_error("unknown serve option: " + option);
  }
  // Copied now because the settings are moved away on the next line.
  const bool post_update_check = plugin_settings.post_update_check;
  auto ext = std::make_unique<Extensions>(app, dispatcher, std::move(plugin_settings));
  if (want_bridge) {
    auto bridge = BridgeServer::start(app, dispatcher, &ext->plugins);
    if (!bridge) return std::move(bridge).take_error();
    ext->bridge = std::move(*bridge);
    std::cout << ext->bridge->announcement() << std::endl;
  }
  if (post_update_check) {
    lib::SetupOptions setup = lib::default_setup_options();
    setup.running_version = ext->plugins.context().identity.version;
    if (auto s = lib::post_update_check(app, setup); !s) return std::move(s).take_error();
    if (app.window(lib::kNoticeWindowLabel) != nullptr) {
      // Printed like an event line (the event sink is not installed yet).
      std::cout << nlohmann::json{{"event", "post-update-notice"}, {"payload", {{"window", lib::kNoticeWindowLabel}}}}.dump()
                << std::endl;
    }
  }
  if (heartbeat) ext->heartbeat = std::make_unique<mdns::HeartbeatLoop>(app, std::move(*heartbeat));
  return std::unique_ptr<NodeExtensions>(std::move(ext));
}

}  // namespace morvid::tools
