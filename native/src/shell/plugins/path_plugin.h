// The path plug-in: text operations on paths (join, dirname, basename, extname, normalize,
// resolve, is_absolute) and the folders of the platform (resolve_directory: "Document",
// "AppData", "AppLocalData", "AppLog", "Home"). Nothing here touches a file, so no scope applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

// POSIX rules: "." and ".." folded, repeated and trailing "/" dropped, "." for an empty result.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
std::string dirname_of(std::string_view path);

void add_path_operations(PluginRegistry& registry);

}  // namespace morvid::shell::plugins
