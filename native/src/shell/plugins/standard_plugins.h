// The plug-in operations that need no window system, registered once per application on the
// registry of its bridge: log, app, path, fs, resources, opener, notification, autostart (and
// updater). The desktop shell adds dialog on top; morvid-node
// answers dialog from a test setting.
#pragma once

#include <memory>

#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/resources.h"
#include "shell/plugins/updater_plugin.h"

namespace morvid::config {
struct AppContext;
}

namespace morvid::shell {
class AppHandle;
}

namespace morvid::shell::plugins {

// What the operations share, and what the window-system plug-ins reach too (a dialog adds the
// picked path to the scope).
struct PluginServices {
  std::shared_ptr<FsScope> scope;
  std::shared_ptr<ResourceTable> resources;
  std::shared_ptr<Updater> updater;
};

// The fs scope of an application: its data folder and its Documents folder, resolved per check.
std::shared_ptr<FsScope> make_app_scope(AppHandle& app);

// app outlives the registry. The updater takes the compiled endpoint and key of the context
// (updater_settings_for), unless a test host gives its own.
std::shared_ptr<PluginServices> add_standard_operations(PluginRegistry& registry, AppHandle& app,
                                                        const config::AppContext& context);
std::shared_ptr<PluginServices> add_standard_operations(PluginRegistry& registry, AppHandle& app,
                                                        const config::AppContext& context, UpdaterSettings updater);

}  // namespace morvid::shell::plugins
