// The dialog plug-in on GTK: open and save pickers on GtkFileChooserNative (the desktop's own
// portal where there is one) with the caller's title, filters and starting path, and message,
// ask and confirm boxes. A picked path joins the fs scope (a folder with everything below it)
// and stays in it across runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::gtk {

// parent gives the window the dialogs belong to (null: none).
void add_dialog_operations(plugins::PluginRegistry& registry, std::shared_ptr<plugins::FsScope> scope,
                           std::function<GtkWindow*()> parent);

}  // namespace morvid::shell::gtk
