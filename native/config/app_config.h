// The program's compiled-in configuration: identity, the one window, the content security
// policy, updater settings and the plug-in operations granted to the window "main".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvid::config {

struct Version {
  int major = 0, minor = 0, patch = 0;
  std::string text;
};

struct Identity {
  std::string product_name = "Morvid";
  std::string version = "0.3.31";
  std::string identifier = "com.morvid.clinic";
  std::string description = "Offline-first clinic management for the Syrian market";
  std::string authors = "Morvid";
  std::string package_name = "morvid";
};

struct MainWindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Morvid";
  int width = 1280, height = 800;
  int min_width = 800, min_height = 600;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' ws: wss: http://localhost:* http://*:*; font-src 'self' data:";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key, base64 of the key file's two lines
};

struct GrantGroup {
  std::string plugin;  // "app", "event", … "fs", "updater"
  std::vector<std::string> operations;
};

struct AppContext {
  Identity identity;
  Version version;
  MainWindowConfig window;
  UpdaterConfig updater;
  const std::vector<GrantGroup>* grants = nullptr;
};

// "<endpoint>/latest/updater.json".
std::string update_manifest_url(std::string_view endpoint);

// Builds the context once; the version must parse as major.minor.patch.
AppContext build_app_context();
bool parse_version(std::string_view text, Version& out);

const std::vector<GrantGroup>& granted_permissions();
// "plugin:fs|read_file" style names; only the window "main" holds grants.
bool is_operation_granted(std::string_view window_label, std::string_view plugin, std::string_view operation);

// Scope checks with "$APPDATA" and "$DOCUMENT" already resolved by the caller.
struct ScopeRoots {
  std::string appdata;
  std::string document;
};
bool fs_path_in_scope(const ScopeRoots& roots, std::string_view absolute_path);
// The fs scope as granted: "$APPDATA/…" and "$DOCUMENT/…" folders, each as the folder itself,
// "/*" (its direct entries) and "/**" (everything below it).
const std::vector<std::string>& fs_scope_patterns();
bool opener_url_in_scope(std::string_view url);

}  // namespace morvid::config
