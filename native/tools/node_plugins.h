// The shell's plug-in operations in morvid-node, so that pages under the test bridge reach the
// same fs, path, opener, autostart and updater code as the desktop program. Calls are made as the
// window "main". Settings that only tests use (the dialog's answer, the updater's endpoint and
// key) come from serve options; the desktop program has none of them.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/app_config.h"
#include "lib/command.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/standard_plugins.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::tools {

struct NodePluginSettings {
  // What "plugin:dialog|open" and "plugin:dialog|save" answer (a path, a list of paths or null);
  // none: the dialog operations are refused as unavailable.
  std::optional<nlohmann::json> dialog_answer;
  // The updater's endpoint and key in place of the compiled ones.
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
  // The version the node runs as (for app|version, the updater and the post-update check).
  std::optional<std::string> app_version;
  // Runs the setup hook's post-update check at start; a notice window it opens is reported as
  // the event "post-update-notice".
  bool post_update_check = false;
};

class NodePlugins {
 public:
  NodePlugins(shell::AppHandle& app, NodePluginSettings settings);
  const config::AppContext& context() const { return context_; }
  // Takes a "plugin:…" call; false for the program's own commands.
  bool invoke(lib::Invocation& call) const;

 private:
  shell::AppHandle& app_;
  config::AppContext context_;
  shell::plugins::PluginRegistry registry_;
  std::shared_ptr<shell::plugins::PluginServices> services_;
};

// One serve option for the plug-ins: --dialog-answer=<json>, --update-endpoint=<url>,
// --update-pubkey=<base64>, --app-version=<x.y.z>, --post-update-check. None when the option is
// not one of them, an error when it is but its value is not valid.
std::optional<Status> parse_plugin_option(std::string_view option, NodePluginSettings& settings);

}  // namespace morvid::tools
