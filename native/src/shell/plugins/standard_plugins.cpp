/*
 * Assembles the plug-in operations that an application shares across its backends. The scope and
 * the resource table are created first, because the file operations take both and the opener takes
 * the scope; the updater follows, and all three go back to the caller in PluginServices. Plug-ins
 * outside the core groups, such as log and updater, still need add_plugin on the registry before
 * their calls are let through.
 */
#include "shell/plugins/standard_plugins.h"

#include "common/log.h"
#include "config/app_config.h"
#include "shell/app_handle.h"
#include "shell/plugins/autostart_plugin.h"
#include "shell/plugins/fs_plugin.h"
#include "shell/plugins/install_layout.h"
#include "shell/plugins/notification_plugin.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/path_plugin.h"

namespace morvid::shell::plugins {

using nlohmann::json;

namespace {

// The log plug-in's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<log::Level> log_level(const json& value) {
  // A level sent as 3.0 is a floating-point number in JSON and is refused.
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

void log_record(AppHandle&, const json& args, const PluginReply& reply) {
  // A missing member becomes null here and then fails the same type checks as a mistyped one, so
  // both get one error text.
  const json level = args.value("level", json());
  const json message = args.value("message", json());
  auto parsed = log_level(level);
  if (!parsed) return reply(make_error("invalid args for plugin:log|log: level must be a number from 1 to 5"));
  if (!message.is_string()) return reply(make_error("invalid args for plugin:log|log: message must be a text"));
  log::write(*parsed, kWebviewLogTarget, message.get<std::string>());
  reply(json(nullptr));
}

// The text is captured at registration, so later changes to the context do not show in the
// answers.
PluginOperation constant(std::string value) {
  return [value = std::move(value)](AppHandle&, const json&, const PluginReply& reply) { reply(json(value)); };
}

// A folder that cannot be found becomes an absent root instead of an error, so the other root
// still counts.
std::optional<std::filesystem::path> known(Result<std::filesystem::path> dir) {
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

std::shared_ptr<FsScope> make_app_scope(AppHandle& app) {
  // The lambda holds app by reference and looks the folders up when it is called, so app must
  // outlive the scope and whoever shares it.
  return std::make_shared<FsScope>([&app] {
    return FsScope::Roots{known(app.app_data_dir()), known(app.document_dir())};
  });
}

std::shared_ptr<PluginServices> add_standard_operations(PluginRegistry& registry, AppHandle& app,
                                                        const config::AppContext& context) {
  return add_standard_operations(registry, app, context, updater_settings_for(context));
}

std::shared_ptr<PluginServices> add_standard_operations(PluginRegistry& registry, AppHandle& app,
                                                        const config::AppContext& context, UpdaterSettings updater) {
  // Each call builds its own services, so a rid or an update offer belongs to one registry and
  // means nothing to another.
  auto services = std::make_shared<PluginServices>();
  services->scope = make_app_scope(app);
  services->resources = std::make_shared<ResourceTable>();

  registry.add_operation("log", "log", log_record);
  registry.add_operation("app", "version", constant(context.identity.version));
  registry.add_operation("app", "name", constant(context.identity.product_name));
  registry.add_operation("app", "identifier", constant(context.identity.identifier));
  add_path_operations(registry);
  add_fs_operations(registry, services->scope, services->resources);
  add_resource_operations(registry, services->resources);
  add_opener_operations(registry, services->scope);
  add_notification_operations(registry);
  // The executable's path is handed over as a function, so it is not worked out on this line.
  add_autostart_operations(registry, [] { return launch_executable().string(); }, context.identity.description);
  services->updater = std::make_shared<Updater>(std::move(updater));
  add_updater_operations(registry, services->updater);
  return services;
}

}  // namespace morvid::shell::plugins
