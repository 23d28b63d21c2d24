/*
 * Opens links and folders in the system's default programs. Both operations check their argument
 * on the calling thread and launch inside run_blocking, so a refused request starts nothing.
 * open_url passes the link on as given, while reveal_item_in_dir first turns a folder into a file
 * URI.
 */
#include "shell/plugins/opener_plugin.h"

#include <gio/gio.h>

#include "config/app_config.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

using nlohmann::json;

namespace {

// A link with white space or control characters in it is not one the web UI builds.
bool plain_text(const std::string& url) {
  for (unsigned char c : url) {
    // The unsigned type matters: as signed char, the bytes of non-ASCII UTF-8 text would be
    // negative and fall under the first test.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !url.empty();
}

}  // namespace

Status launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return make_error("failed to open " + uri + ": " + text);
  }
  return {};
}

void add_opener_operations(PluginRegistry& registry, std::shared_ptr<FsScope> scope) {
  registry.add_operation("opener", "open_url", [](AppHandle& app, const json& args, PluginReply reply) {
    PluginArgs a(PluginCommand{"opener", "open_url"}, args);
    auto url = a.text("url");
    if (!url) return reply(std::move(url).take_error());
    if (!config::opener_url_in_scope(*url) || !plain_text(*url)) return reply(make_error(url_out_of_scope_text(*url)));
    run_blocking(app, std::move(reply), [url = *url]() -> Result<json> {
      if (auto s = launch_default_for_uri(url); !s) return std::move(s).take_error();
      return json(nullptr);
    });
  });
  // The captured shared_ptr keeps the scope alive as long as this operation is registered.
  registry.add_operation("opener", "reveal_item_in_dir", [scope](AppHandle& app, const json& args, PluginReply reply) {
    PluginArgs a(PluginCommand{"opener", "reveal_item_in_dir"}, args);
    auto text = a.text("path");
    if (!text) return reply(std::move(text).take_error());
    auto path = scope->check(*text);
    if (!path) return reply(std::move(path).take_error());
    // Uses the canonical path, so for a link the folder opened is the one its target lies in. For
    // "/data/a.txt" that is "/data".
    run_blocking(app, std::move(reply), [folder = path->parent_path().string()]() -> Result<json> {
      gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
      if (uri == nullptr) return make_error("failed to open " + folder);
      const std::string text = uri;
      g_free(uri);
      if (auto s = launch_default_for_uri(text); !s) return std::move(s).take_error();
      return json(nullptr);
    });
  });
}

}  // namespace morvid::shell::plugins
