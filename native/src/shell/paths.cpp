/*
 * Works out the per-user folders for application data, logs and documents from environment
 * variables, and gives AppHandle its folder methods on top of them. An XDG variable counts only
 * when it starts with a slash; otherwise the folder is built under HOME, and the call fails when
 * HOME is unset or empty. The paths are only computed here: no folder is created or checked for.
 */
#include "shell/paths.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/app_handle.h"

namespace morvid::shell {

namespace fs = std::filesystem;

static Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return make_error("unknown path");
  return fs::path(home);
}

Result<fs::path> resolve_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / ".local" / "share" / kAppIdentifier;
}

// The XDG user-dirs file names Documents as XDG_DOCUMENTS_DIR="$HOME/…".
Result<fs::path> resolve_document_dir() {
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = (cfg && *cfg == '/') ? fs::path(cfg) : *home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    // The size test rejects a line that is just the 19-character key: its last character is the
    // opening quote, and 19 - 19 - 1 would wrap around.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // For "$HOME/Docs" the rest is "/Docs"; relative_path drops its slash, because joining an
    // absolute path would replace home instead of extending it.
    if (value.rfind("$HOME", 0) == 0) return *home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return *home / "Documents";
}

Result<fs::path> AppHandle::app_data_dir() const { return resolve_app_data_dir(); }

Result<fs::path> AppHandle::app_log_dir() const {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

Result<fs::path> AppHandle::document_dir() const { return resolve_document_dir(); }

}  // namespace morvid::shell
