// Where the updater puts the program: "<application data>/app/versions/<version>/<program>", with
// "<application data>/app/current" a symbolic link to the version in use. Switching versions is
// one rename of a new link over "current". Restarting and launching at login start
// "current/<program>" once an update is installed, else the program that runs now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace morvid::shell::plugins {

inline constexpr const char* kInstallFolder = "app";
inline constexpr const char* kVersionsFolder = "versions";
inline constexpr const char* kCurrentLink = "current";

Result<std::filesystem::path> running_executable();
// The installation folder of the application data folder.
Result<std::filesystem::path> install_root();
// The version "current" points at, when an update was installed.
std::optional<std::string> installed_version(const std::filesystem::path& root);
// What a restart or a login starts (see above).
std::filesystem::path launch_executable();

}  // namespace morvid::shell::plugins
