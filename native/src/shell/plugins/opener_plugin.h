// The opener: web, e-mail and telephone links in the system's own programs (only the opener
// scope's "mailto:*", "tel:*", "http://*", "https://*"), and a file's folder for a path inside the
// fs scope. Launching goes through GIO's default handler for the URI.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

// Opens a URI with its default handler; the error is GIO's text.
Status launch_default_for_uri(const std::string& uri);

void add_opener_operations(PluginRegistry& registry, std::shared_ptr<FsScope> scope);

}  // namespace morvid::shell::plugins
