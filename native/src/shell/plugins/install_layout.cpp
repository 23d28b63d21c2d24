/*
 * Finds the program to start by reading symbolic links: /proc/self/exe for the running program and
 * the current link for an installed update. launch_executable combines both and falls back to the
 * running program when a step fails.
 */
#include "shell/plugins/install_layout.h"

#include <unistd.h>

#include <cerrno>

#include "shell/paths.h"
#include "shell/plugins/durable_file.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the running program: " + os_error(ec.value()));
  return self;
}

Result<fs::path> install_root() {
  auto data = resolve_app_data_dir();
  if (!data) return data;
  return *data / kInstallFolder;
}

std::optional<std::string> installed_version(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / kCurrentLink, ec);
  // Example: the target "versions/0.3.32" gives "0.3.32"; a link whose parent folder has another
  // name counts as no installation.
  if (ec || target.parent_path().filename() != kVersionsFolder) return std::nullopt;
  return target.filename().string();
}

fs::path launch_executable() {
  auto self = running_executable();
  const fs::path fallback = self ? *self : fs::path("/proc/self/exe");
  auto root = install_root();
  if (!self || !root || !installed_version(*root)) return fallback;
  const fs::path current = *root / kCurrentLink / self->filename();
  // access follows links, so a current link that dangles, or a version without a program of this
  // name, ends in the fallback.
  if (::access(current.c_str(), X_OK) != 0) return fallback;
  return current;
}

}  // namespace morvid::shell::plugins
