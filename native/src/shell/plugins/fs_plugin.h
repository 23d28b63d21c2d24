// The fs plug-in: files and folders inside the fs scope (fs_scope.h). Binary data crosses the
// bridge as base64 text; large files go through open/read/write/seek and
// "plugin:resources|close" in chunks. write_file, rename and copy_file are durable
// (durable_file.h). Every path argument is checked before anything is touched.
#pragma once

#include <memory>

#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/resources.h"

namespace morvid::shell::plugins {

// The largest chunk one read answers, and the largest file read_file reads whole.
inline constexpr std::size_t kMaxReadChunk = 16u << 20;
inline constexpr std::size_t kMaxWholeFile = 256u << 20;

void add_fs_operations(PluginRegistry& registry, std::shared_ptr<FsScope> scope,
                       std::shared_ptr<ResourceTable> resources);
// "plugin:resources|close" for every resource of the table.
void add_resource_operations(PluginRegistry& registry, std::shared_ptr<ResourceTable> resources);

}  // namespace morvid::shell::plugins
