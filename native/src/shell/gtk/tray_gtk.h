// The desktop tray backend: an Ayatana application indicator with a GTK menu. It has no left
// click; the menu's "Open Morvid" entry serves for it. All calls run on the GTK main thread.
#pragma once

#include <memory>

#include "shell/tray.h"

namespace morvid::shell::gtk {

// The desktop's AppHandle::tray_backend() returns the one this makes (keep it for the app's life).
std::unique_ptr<TrayBackend> make_gtk_tray_backend();

}  // namespace morvid::shell::gtk
