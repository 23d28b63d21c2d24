/*
 * Finds the mounted volume that holds a directory and reports its free bytes. get_free_disk_space
 * resolves the directory and reads the mount table; free_disk_space then picks a mount and asks
 * the query function for its figures. The table and the query are parameters, so that choice can
 * run without the real system.
 */
#include "commands/disk.h"

#include <sys/statvfs.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "shell/app_handle.h"

namespace morvid::commands {

namespace fs = std::filesystem;

namespace {

std::string decode_octal_escapes(std::string_view field) {
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Components of a normalised absolute path, without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_mount_table(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    // The line is split before decoding, because a decoded space inside a mount point would end
    // the field early.
    if (fields >> device >> mount_point) out.push_back(decode_octal_escapes(mount_point));
  }
  return out;
}

std::optional<std::size_t> choose_mount(const std::vector<std::string>& mount_points, const fs::path& dir) {
  if (!dir.is_absolute()) return std::nullopt;
  const auto dir_parts = components(dir);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    const fs::path mount(mount_points[i]);
    if (!mount.is_absolute()) continue;
    const auto parts = components(mount);
    if (parts.size() > dir_parts.size()) continue;
    bool leads = true;
    // Whole components are compared, so "/data" does not lead "/database/x".
    for (std::size_t k = 0; k < parts.size() && leads; ++k) leads = parts[k] == dir_parts[k];
    if (!leads) continue;
    // With "/" and "/home" mounted, "/home/u" matches both and the longer "/home" wins. The strict
    // comparison keeps the earlier entry on a tie.
    if (!best || mount_points[i].size() > mount_points[*best].size()) best = i;
  }
  return best;
}

std::optional<std::uint64_t> statvfs_free_bytes(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bfree) * static_cast<std::uint64_t>(st.f_frsize);
}

std::int64_t free_disk_space(const Result<fs::path>& dir, const std::vector<std::string>& mount_points,
                             const FreeBytesQuery& free_bytes) {
  if (!dir) return -1;
  auto chosen = choose_mount(mount_points, *dir);
  if (!chosen) return -1;
  auto bytes = free_bytes(mount_points[*chosen]);
  if (!bytes) return -1;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Capped so that a huge figure cannot turn negative and be mistaken for the -1 of a failure.
  return static_cast<std::int64_t>(*bytes > kMax ? kMax : *bytes);
}

std::int64_t get_free_disk_space(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (dir) {
    // Symbolic links in the path lead to the volume that really holds the directory.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(*dir, ec);
    // If the links cannot be resolved, the path is used as it was given.
    if (!ec) dir = real;
  }
  std::ifstream in("/proc/self/mounts");
  std::stringstream table;
  table << in.rdbuf();
  return free_disk_space(dir, parse_mount_table(table.str()), statvfs_free_bytes);
}

}  // namespace morvid::commands
