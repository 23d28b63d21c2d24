// Launch at login: an XDG autostart entry "Morvid.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart by default) that starts the program with no arguments. An installed
// program (the Debian package's own, or an update the updater put into the user's application
// folder) starts at login through the package's launcher, which picks the newer of the two at
// each login, so that a later upgrade of the package is not passed over; a program run from
// anywhere else (a build folder) starts by its own path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

inline constexpr const char* kAutostartFileName = "Morvid.desktop";

Result<std::filesystem::path> autostart_entry_path();

// Where the package installs the program and its launcher (both empty in a build without them).
struct PackagedLayout {
  std::filesystem::path program;   // /usr/lib/morvid/morvid
  std::filesystem::path launcher;  // /usr/bin/morvid
};
const PackagedLayout& packaged_layout();

// What the login entry starts for executable: the launcher when it is installed and executable is
// the package's program or lies in install_root (the user's updates), else executable itself.
std::string login_program(const std::string& executable, const PackagedLayout& layout,
                          const std::optional<std::filesystem::path>& install_root);
// With this build's layout and this user's installation folder.
std::string login_program(const std::string& executable);

// The entry's text that starts executable, through login_program; the path is quoted by the
// desktop-entry rules.
std::string autostart_entry(const std::string& executable, const std::string& description);

// executable names the program to start (resolved at each enable).
void add_autostart_operations(PluginRegistry& registry, std::function<std::string()> executable,
                              std::string description);

}  // namespace morvid::shell::plugins
