/*
 * Splits, checks and dispatches the plug-in calls of a web view. A command is parsed into plug-in
 * and operation, and PluginRegistry::call then checks the grant and the plug-in's presence before
 * it looks up the handler under the joined key. Registering an operation does not make its plug-in
 * present: outside the core groups, add_plugin must name it as well. The text helpers keep the
 * wording of refusals in one place.
 */
#include "shell/plugins/plugin_registry.h"

#include <array>

#include "config/app_config.h"

namespace morvid::shell::plugins {

using nlohmann::json;

namespace {

// Groups of the shell's own core; they exist without being registered as plug-ins.
constexpr std::array<std::string_view, 9> kCoreGroups = {"app",       "event", "image",   "menu",  "path",
                                                         "resources", "tray",  "webview", "window"};

std::string key_of(std::string_view plugin, std::string_view operation) {
  return std::string(plugin) + "|" + std::string(operation);
}

}  // namespace

// "plugin:fs|read" gives {"fs", "read"}. Only the first bar splits, so a further one stays in the
// operation, and a command without a bar gets an empty operation.
std::optional<PluginCommand> parse_plugin_command(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (command.substr(0, prefix.size()) != prefix) return std::nullopt;
  command.remove_prefix(prefix.size());
  const auto bar = command.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(command), ""};
  return PluginCommand{std::string(command.substr(0, bar)), std::string(command.substr(bar + 1))};
}

std::string not_implemented_text(const PluginCommand& command) { return "not implemented: " + command.name(); }

std::string not_granted_text(const PluginCommand& command, std::string_view window_label) {
  return "not allowed: " + command.name() + " is not granted to the window \"" + std::string(window_label) + "\"";
}

std::string path_out_of_scope_text(std::string_view path) {
  return "not allowed: the path \"" + std::string(path) + "\" is outside the allowed folders";
}

std::string url_out_of_scope_text(std::string_view url) {
  return "not allowed: the URL \"" + std::string(url) + "\" may not be opened";
}

std::string invalid_args_text(const PluginCommand& command, std::string_view detail) {
  return "invalid args for " + command.name() + ": " + std::string(detail);
}

void PluginRegistry::add_plugin(std::string name) { plugins_.push_back(std::move(name)); }

// A second registration under the same key replaces the first.
void PluginRegistry::add_operation(std::string_view plugin, std::string_view operation, PluginOperation op) {
  operations_[key_of(plugin, operation)] = std::move(op);
}

bool PluginRegistry::is_present(std::string_view plugin) const {
  for (auto g : kCoreGroups) {
    if (g == plugin) return true;
  }
  for (const auto& p : plugins_) {
    if (p == plugin) return true;
  }
  return false;
}

void PluginRegistry::call(AppHandle& app, std::string_view window_label, const PluginCommand& command,
                          json args, const PluginReply& reply) const {
  // An absent plug-in gets the same answer as a missing grant. "not implemented" is therefore seen
  // only by a window that holds the grant for an operation nobody registered.
  if (!config::is_operation_granted(window_label, command.plugin, command.operation) || !is_present(command.plugin)) {
    return reply(make_error(not_granted_text(command, window_label)));
  }
  auto it = operations_.find(key_of(command.plugin, command.operation));
  if (it == operations_.end()) return reply(make_error(not_implemented_text(command)));
  // Handlers may count on an object: json::value, which the log operation uses, throws on null or
  // a list.
  if (!args.is_object()) args = json::object();
  // The handler runs on the caller's thread, so one with slow work has to hand it on before
  // returning.
  it->second(app, std::move(args), reply);
}

}  // namespace morvid::shell::plugins
