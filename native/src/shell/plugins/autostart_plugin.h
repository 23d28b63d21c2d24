// Launch at login: an XDG autostart entry "Morvid.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart by default) that starts the program with no arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

inline constexpr const char* kAutostartFileName = "Morvid.desktop";

Result<std::filesystem::path> autostart_entry_path();
// The entry's text for an executable; the path is quoted by the desktop-entry rules.
std::string autostart_entry(const std::string& executable, const std::string& description);

// executable names the program to start (resolved at each enable).
void add_autostart_operations(PluginRegistry& registry, std::function<std::string()> executable,
                              std::string description);

}  // namespace morvid::shell::plugins
