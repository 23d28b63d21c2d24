// The two tray records the setup hook registers: the menu's status entry and the built icon.
#pragma once

#include <memory>

#include "shell/tray.h"

namespace morvid::tray {

// The status entry (id "status") whose text update_tray_state replaces; empty when the tray
// could not be built.
struct TrayStatusItem {
  std::shared_ptr<shell::TrayMenuItem> item;
};

// The tray icon, held for the life of the application.
struct TrayIconHandle {
  std::shared_ptr<shell::TrayIcon> icon;
};

}  // namespace morvid::tray
