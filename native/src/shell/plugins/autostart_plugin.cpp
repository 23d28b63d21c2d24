#include "shell/plugins/autostart_plugin.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/plugins/durable_file.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exec quoting: the argument in double quotes with ", `, $ and \ escaped; % doubled.
std::string quoted_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

bool entry_enabled(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace

Result<fs::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return fs::path(config) / "autostart" / kAutostartFileName;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return make_error("unknown path");
  return fs::path(home) / ".config" / "autostart" / kAutostartFileName;
}

std::string autostart_entry(const std::string& executable, const std::string& description) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=Morvid\n"
      << "Comment=" << description << "\n"
      << "Exec=" << quoted_exec(executable) << "\n"
      << "Terminal=false\n"
      << "StartupNotify=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

void add_autostart_operations(PluginRegistry& registry, std::function<std::string()> executable,
                              std::string description) {
  registry.add_operation("autostart", "enable",
                         [executable, description](AppHandle& app, const json&, PluginReply reply) {
                           run_blocking(app, std::move(reply), [executable, description]() -> Result<json> {
                             auto file = autostart_entry_path();
                             if (!file) return std::move(file).take_error();
                             std::error_code ec;
                             fs::create_directories(file->parent_path(), ec);
                             if (ec) return make_error("failed to create " + file->parent_path().string() + ": " + os_error(ec.value()));
                             if (auto s = write_file_durably(*file, autostart_entry(executable(), description)); !s) {
                               return std::move(s).take_error();
                             }
                             return json(nullptr);
                           });
                         });
  registry.add_operation("autostart", "disable", [](AppHandle& app, const json&, PluginReply reply) {
    run_blocking(app, std::move(reply), []() -> Result<json> {
      auto file = autostart_entry_path();
      if (!file) return std::move(file).take_error();
      std::error_code ec;
      fs::remove(*file, ec);
      if (ec) return make_error("failed to remove " + file->string() + ": " + os_error(ec.value()));
      if (auto s = sync_folder(file->parent_path()); !s && fs::exists(file->parent_path())) return std::move(s).take_error();
      return json(nullptr);
    });
  });
  registry.add_operation("autostart", "is_enabled", [](AppHandle& app, const json&, PluginReply reply) {
    run_blocking(app, std::move(reply), []() -> Result<json> {
      auto file = autostart_entry_path();
      if (!file) return std::move(file).take_error();
      return json(entry_enabled(*file));
    });
  });
}

}  // namespace morvid::shell::plugins
