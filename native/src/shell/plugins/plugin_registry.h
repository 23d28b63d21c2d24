// The shell's plug-in operations as the invoke bridge reaches them ("plugin:<plug-in>|<operation>"):
// each call is checked against the operations granted to the calling window before it runs; the
// operations check their own scopes (paths, URLs). Both backends use it: the desktop shell and
// morvid-node's test bridge.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::shell::plugins {

inline constexpr std::string_view kWebviewLogTarget = "webview";

struct PluginCommand {
  std::string plugin;
  std::string operation;
  std::string name() const { return "plugin:" + plugin + "|" + operation; }
};

// "plugin:<plug-in>|<operation>" split in two; none for the program's own commands.
std::optional<PluginCommand> parse_plugin_command(std::string_view command);

std::string not_implemented_text(const PluginCommand& command);
std::string not_granted_text(const PluginCommand& command, std::string_view window_label);
std::string path_out_of_scope_text(std::string_view path);
std::string url_out_of_scope_text(std::string_view url);
std::string invalid_args_text(const PluginCommand& command, std::string_view detail);

// Answers a call; may be called from any thread, once.
using PluginReply = std::function<void(Result<nlohmann::json>)>;
// The arguments are the operation's own: one that works on after returning moves them, never copies
// (a write's data is megabytes of text).
using PluginOperation = std::function<void(AppHandle&, nlohmann::json args, PluginReply reply)>;

class PluginRegistry {
 public:
  // Plug-ins in registration order; the core groups (app, window, …) are always present.
  void add_plugin(std::string name);
  const std::vector<std::string>& plugins() const { return plugins_; }
  void add_operation(std::string_view plugin, std::string_view operation, PluginOperation op);

  // Runs a call of the web view in window_label once its grant is checked; every outcome,
  // refusals included, goes to reply.
  void call(AppHandle& app, std::string_view window_label, const PluginCommand& command, nlohmann::json args,
            const PluginReply& reply) const;

 private:
  bool is_present(std::string_view plugin) const;
  std::vector<std::string> plugins_;
  std::map<std::string, PluginOperation, std::less<>> operations_;
};

}  // namespace morvid::shell::plugins
