// The tray icon and the main window's life in the notification area: the menu, its events, the
// status line set by update_tray_state, and the hide-on-close rule of the window "main".
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/tray.h"

namespace morvid::lib {
class Dispatcher;
}

namespace morvid::tray {

inline constexpr std::string_view kTrayIconId = "morvid-tray";
inline constexpr std::string_view kMainWindowLabel = "main";

// The seven menu entries in menu order: open, separator, status, backup, pair, separator, quit.
const std::vector<shell::TrayMenuEntry>& tray_menu_entries();

// Builds the menu and the icon through the shell's tray backend and registers TrayStatusItem
// and TrayIconHandle (each only when none exists). Fails with the shell's text, or when the
// shell has no tray; the records registered up to the failure stay.
Status build_tray(shell::AppHandle& app);
// Registers an empty TrayStatusItem when none exists, so update_tray_state answers normally
// when the tray could not be built.
void ensure_tray_records(shell::AppHandle& app);

// Restores, shows and focuses "main" (each request on its own); nothing when it does not exist.
void show_main_window(shell::AppHandle& app);
// A second launch of the program shows the running instance's main window.
void on_second_instance(shell::AppHandle& app);
// The desktop shell asks before a window closes: true means the close is stopped. A close of
// "main" is stopped and the window hidden; every other window closes normally.
bool on_close_requested(shell::AppHandle& app, std::string_view window_label);

void on_tray_menu_event(shell::AppHandle& app, std::string_view id);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// update_tray_state.
void bind_tray_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::tray
