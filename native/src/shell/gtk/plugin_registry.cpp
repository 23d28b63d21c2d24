/*
 * Decides what happens to a plug-in command from a web view and runs it. The command text is
 * parsed into a plug-in and an operation; a call then passes the grant and presence check, the
 * scope check on its arguments and the lookup of the operation, in that order. The first step that
 * fails answers with its own error text, and otherwise the operation found receives the reply
 * callback. Operations are stored under a joined key, apart from the list of present plug-ins, so
 * registering an operation does not make its plug-in present.
 */
#include "shell/gtk/plugin_registry.h"

#include <array>

#include "common/log.h"
#include "config/app_config.h"
#include "shell/app_handle.h"

namespace morvid::shell::gtk {

using nlohmann::json;

namespace {

// Groups of the shell's own core; they exist without being registered as plug-ins.
constexpr std::array<std::string_view, 9> kCoreGroups = {"app",       "event", "image",   "menu",  "path",
                                                         "resources", "tray",  "webview", "window"};

// Argument keys that name files for the fs plug-in; each one present must lie in the scope.
constexpr std::array<std::string_view, 5> kFsPathKeys = {"path", "oldPath", "newPath", "fromPath", "toPath"};

// Registration and lookup both build the key here, so they must keep agreeing on its form: "app"
// and "version" give "app|version".
std::string key_of(std::string_view plugin, std::string_view operation) {
  return std::string(plugin) + "|" + std::string(operation);
}

// The first path or URL argument outside its plug-in's scope, as the refusal text.
std::optional<std::string> scope_refusal(AppHandle& app, const PluginCommand& command, const json& args) {
  // Arguments that are not an object have no named keys to check.
  if (!args.is_object()) return std::nullopt;
  if (command.plugin == "fs") {
    // A folder that cannot be determined leaves its root at the default value.
    config::ScopeRoots roots;
    if (auto dir = app.app_data_dir()) roots.appdata = dir->string();
    if (auto dir = app.document_dir()) roots.document = dir->string();
    // Checks both ends of a two-path operation: with "oldPath" inside the scope and "newPath"
    // outside, the refusal names the second.
    for (auto key : kFsPathKeys) {
      auto it = args.find(std::string(key));
      if (it == args.end() || !it->is_string()) continue;
      const std::string path = it->get<std::string>();
      if (!config::fs_path_in_scope(roots, path)) return path_out_of_scope_text(path);
    }
  }
  if (command.plugin == "opener" && command.operation == "open_url") {
    auto it = args.find("url");
    if (it != args.end() && it->is_string() && !config::opener_url_in_scope(it->get<std::string>())) {
      return url_out_of_scope_text(it->get<std::string>());
    }
  }
  return std::nullopt;
}

// The log plug-in's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<log::Level> log_level(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  switch (value.get<int>()) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 3: return log::Level::Info;
    case 4: return log::Level::Warn;
    case 5: return log::Level::Error;
    default: return std::nullopt;
  }
}

// The object test comes first because json::value throws on other types. Missing fields become
// null and end in the error replies below.
void log_record(AppHandle&, const json& args, const PluginReply& reply) {
  const json level = args.is_object() ? args.value("level", json()) : json();
  const json message = args.is_object() ? args.value("message", json()) : json();
  auto parsed = log_level(level);
  if (!parsed) return reply(make_error("invalid args for plugin:log|log: level must be a number from 1 to 5"));
  if (!message.is_string()) return reply(make_error("invalid args for plugin:log|log: message must be a text"));
  log::write(*parsed, kWebviewLogTarget, message.get<std::string>());
  reply(json(nullptr));
}

// The value is copied into the closure when the operation is registered, so the reply does not
// depend on the context living on.
PluginOperation constant(std::string value) {
  return [value = std::move(value)](AppHandle&, const json&, const PluginReply& reply) { reply(json(value)); };
}

}  // namespace

// Splits at the first bar: "plugin:app|version" gives "app" and "version", and a further bar would
// stay in the operation. Without a bar the operation is empty; without the prefix the result is
// empty, meaning this is no plug-in command.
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

void PluginRegistry::add_plugin(std::string name) { plugins_.push_back(std::move(name)); }

// Registering the same pair again replaces the earlier operation.
void PluginRegistry::add_operation(std::string_view plugin, std::string_view operation, PluginOperation op) {
  operations_[key_of(plugin, operation)] = std::move(op);
}

// Core groups count as present without registration; other names must have been added with
// add_plugin, compared exactly.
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
                          const json& args, const PluginReply& reply) const {
  // A missing grant and an absent plug-in give the same text, so the page cannot tell them apart
  // by the reply.
  if (!config::is_operation_granted(window_label, command.plugin, command.operation) || !is_present(command.plugin)) {
    return reply(make_error(not_granted_text(command, window_label)));
  }
  // Scope comes before the lookup, so a path outside the scope is refused as such even where the
  // operation is not implemented.
  if (auto refusal = scope_refusal(app, command, args)) return reply(make_error(*refusal));
  auto it = operations_.find(key_of(command.plugin, command.operation));
  if (it == operations_.end()) return reply(make_error(not_implemented_text(command)));
  it->second(app, args, reply);
}

// The three "app" operations belong to a core group and need no add_plugin. "log" is not a core
// group, so its operation is reached only once a plug-in of that name has been added.
void add_builtin_operations(PluginRegistry& registry, const config::AppContext& context) {
  registry.add_operation("log", "log", log_record);
  registry.add_operation("app", "version", constant(context.identity.version));
  registry.add_operation("app", "name", constant(context.identity.product_name));
  registry.add_operation("app", "identifier", constant(context.identity.identifier));
}

}  // namespace morvid::shell::gtk
