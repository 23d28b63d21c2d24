/*
 * Holds the compiled-in settings and answers whether a window, a file path or a URL falls within
 * what was granted. build_app_context parses the identity's version, derives the manifest address
 * and points the context at the static grant table; is_operation_granted searches that same table,
 * so both see the same data. The file scope check compares path text against roots that the caller
 * has resolved, and the opener check compares the start of the URL.
 */
#include "config/app_config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "update_settings.h"

namespace morvid::config {

// Reads three decimal numbers with a dot between them and nothing else. "0.3.31" gives 0, 3 and
// 31; "1.2" fails where the second dot is due, and "1.2.3-a" fails because text is left over. The
// result is assigned in one step at the end, so a false return leaves out as it was.
bool parse_version(std::string_view text, Version& out) {
  int parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // from_chars would accept a minus sign for an int, so the first character must be a digit.
    if (p == end || *p < '0' || *p > '9') return false;
    auto r = std::from_chars(p, end, parts[i]);
    // A number too large for int ends here as a failure instead of a wrapped value.
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  if (p != end) return false;
  out = Version{parts[0], parts[1], parts[2], std::string(text)};
  return true;
}

std::string update_manifest_url(std::string_view endpoint) {
  // All trailing slashes go before the suffix is added, so "host/base//" becomes
  // "host/base/latest/updater.json".
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/latest/updater.json";
}

AppContext build_app_context() {
  AppContext ctx;
  // A version that does not parse stops the build of the context, so a caller never receives one
  // with the default 0.0.0 in place of the real numbers.
  if (!parse_version(ctx.identity.version, ctx.version)) {
    throw std::runtime_error("invalid version in the application configuration");
  }
  // The update endpoint's host and key are deployment settings, compiled in: a build trusts
  // no other key (tests give morvid-node their own).
  ctx.updater.endpoints.push_back(update_manifest_url(kUpdateEndpoint));
  ctx.updater.pubkey = std::string(kUpdatePublicKey);
  // The context borrows the table. It is a function-local static that lives until the program
  // ends, so copies of the context may share the pointer.
  ctx.grants = &granted_permissions();
  return ctx;
}

const std::vector<GrantGroup>& granted_permissions() {
  static const std::vector<GrantGroup> grants = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"dialog", {"ask", "confirm", "language", "message", "open", "save"}},
      {"fs",
       {"copy_file", "exists", "fstat", "mkdir", "open", "read", "read_dir", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek", "stat", "write",
        "write_file"}},
      {"log", {"log"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return grants;
}

bool is_operation_granted(std::string_view window_label, std::string_view plugin, std::string_view operation) {
  // Other windows are refused before the table is read, whatever they ask for.
  if (window_label != "main") return false;
  for (const auto& g : granted_permissions()) {
    // The search goes on after a group that matches but lacks the operation, so a plug-in split
    // over two groups would still be found.
    if (g.plugin != plugin) continue;
    for (const auto& op : g.operations) {
      if (op == operation) return true;
    }
  }
  // Anything not listed is refused, including a plug-in name that has no group.
  return false;
}

namespace {
// "/dir" admits the folder itself, "/dir/*" its direct entries, "/dir/**" everything below it;
// all three are granted for each root, so the folder and everything under it are in scope.
bool under(std::string_view root, const std::filesystem::path& p) {
  if (root.empty()) return false;
  auto r = std::filesystem::path(std::string(root)).lexically_normal();
  // The comparison goes by component, not by character. For the root "/a/b", "/a/b/c" gives "c"
  // and "/a/b" itself gives ".", both admitted; "/a/bc" gives "../bc" and is refused.
  auto rel = p.lexically_relative(r);
  // No relative path exists when one side is absolute and the other is not; that counts as
  // outside.
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}
}  // namespace

bool fs_path_in_scope(const ScopeRoots& roots, std::string_view absolute_path) {
  std::filesystem::path p = std::filesystem::path(std::string(absolute_path));
  if (!p.is_absolute()) return false;
  // This must come before the checks, because under looks at the first relative component alone.
  // For the root "/r", the path "/r/x/../../y" would otherwise start with "x" and pass;
  // normalised, it is "/y" and is refused.
  p = p.lexically_normal();
  // An unknown root stays empty and so admits nothing. Without the test, the suffix alone would
  // form "/migration-backups" at the top of the file system.
  const std::string a = roots.appdata.empty() ? "" : roots.appdata + "/migration-backups";
  const std::string d = roots.document.empty() ? "" : roots.document + "/Morvid/backups";
  return under(a, p) || under(d, p);
}

const std::vector<std::string>& fs_scope_patterns() {
  // fs_path_in_scope does not read this list but builds the same two folders itself, so a change
  // to one needs the same change in the other.
  static const std::vector<std::string> patterns = {
      "$APPDATA/migration-backups",  "$APPDATA/migration-backups/*",  "$APPDATA/migration-backups/**",
      "$DOCUMENT/Morvid/backups",    "$DOCUMENT/Morvid/backups/*",    "$DOCUMENT/Morvid/backups/**",
  };
  return patterns;
}

bool opener_url_in_scope(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // substr stops at the end of a shorter URL, which then simply compares unequal. The comparison
    // is exact, so letter case counts.
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace morvid::config
