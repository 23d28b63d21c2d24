/*
 * Turns launch at login on and off by writing or removing a desktop entry, and reports whether it
 * is on. The three operations share autostart_entry_path and do their file work inside
 * run_blocking. Enabling asks for the current executable, lets login_program swap it for the
 * package's launcher where that applies, and writes the whole entry anew. No state is kept in
 * memory: the entry file alone decides what is_enabled answers.
 */
#include "shell/plugins/autostart_plugin.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/plugins/durable_file.h"
#include "shell/plugins/install_layout.h"
#include "shell/plugins/plugin_args.h"

// Set by the build from the package's layout (cmake/packaging.cmake).
#ifndef MORVID_PACKAGED_PROGRAM
#define MORVID_PACKAGED_PROGRAM ""
#endif
#ifndef MORVID_PACKAGED_LAUNCHER
#define MORVID_PACKAGED_LAUNCHER ""
#endif

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exec quoting: the argument in double quotes with ", `, $ and \ escaped; % doubled.
std::string quoted_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in an Exec line, so /opt/50%/app has to be written as
    // "/opt/50%%/app".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A string value of a desktop entry: backslash and the control characters escaped.
std::string escaped_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A missing or unreadable entry counts as off. An entry that exists is on unless one line says
// otherwise, since desktops can switch an entry off by editing it instead of deleting it. The
// comparison takes the whole line.
bool entry_enabled(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// Whether path lies inside folder, compared component by component after removing "." and "..".
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  if (!p.is_absolute() || !f.is_absolute()) return false;
  // With folder /a/b, the path /a/b/c uses up the folder and leaves c, so it lies inside. The path
  // /a/b leaves nothing and does not count, and /a/bc already differs at the second name, which a
  // plain prefix test on the text would miss.
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // A trailing separator of the folder shows as one empty last component.
  return (fi == f.end() || (std::next(fi) == f.end() && fi->empty())) && pi != p.end();
}

}  // namespace

const PackagedLayout& packaged_layout() {
  // Built once, at the first call, so the returned reference stays valid for the rest of the run.
  static const PackagedLayout layout{MORVID_PACKAGED_PROGRAM, MORVID_PACKAGED_LAUNCHER};
  return layout;
}

// Each test that fails falls back to executable, so the entry names the launcher only when one is
// configured, the running program is an installed one, and the launcher can be started.
std::string login_program(const std::string& executable, const PackagedLayout& layout,
                          const std::optional<fs::path>& install_root) {
  if (layout.launcher.empty() || !layout.launcher.is_absolute()) return executable;
  const fs::path program(executable);
  const bool installed = (!layout.program.empty() && program.lexically_normal() == layout.program.lexically_normal()) ||
                         (install_root && lies_in(program, *install_root));
  if (!installed) return executable;
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; a launcher that is missing or
  // lacks execute permission must not end up in the entry, or nothing would start at login.
  if (!fs::is_regular_file(layout.launcher, ec) || ::access(layout.launcher.c_str(), X_OK) != 0) return executable;
  return layout.launcher.string();
}

std::string login_program(const std::string& executable) {
  auto root = install_root();
  // When the installation folder cannot be determined, nullopt leaves the package's own program as
  // the one case that leads to the launcher.
  return login_program(executable, packaged_layout(), root ? std::optional<fs::path>(*root) : std::nullopt);
}

// Fails when neither variable holds an absolute path, as the entry's place would otherwise depend
// on the working directory.
Result<fs::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return fs::path(config) / "autostart" / kAutostartFileName;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return make_error("unknown path");
  return fs::path(home) / ".config" / "autostart" / kAutostartFileName;
}

std::string autostart_entry(const std::string& executable, const std::string& description) {
  // Resolved once, so that Exec and TryExec name the same program. They are written differently:
  // Exec is a command line and needs quoting, TryExec is a plain path.
  const std::string program = login_program(executable);
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=Morvid\n"
      << "Comment=" << description << "\n"
      << "Exec=" << quoted_exec(program) << "\n"
      // The desktop skips the entry once the program is gone (the package removed).
      << "TryExec=" << escaped_string(program) << "\n"
      << "Terminal=false\n"
      << "StartupNotify=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

void add_autostart_operations(PluginRegistry& registry, std::function<std::string()> executable,
                              std::string description) {
  registry.add_operation("autostart", "enable",
                         [executable, description](AppHandle& app, const json&, PluginReply reply) {
                           // The job gets its own copies because it may run after this handler has
                           // returned. The executable is asked for inside the job.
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
      // Removing a file that is not there sets no error, so disabling twice succeeds.
      fs::remove(*file, ec);
      if (ec) return make_error("failed to remove " + file->string() + ": " + os_error(ec.value()));
      // The flush fails when the autostart folder does not exist, which is fine if the entry was
      // never created; the error counts only when the folder is there.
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
