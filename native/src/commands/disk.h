// get_free_disk_space: free bytes of the volume that holds the application data directory: the
// mount whose mount point is the longest component-wise leading part of the directory's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::commands {

// Mount points of a table in the form of /proc/self/mounts, in table order (octal escapes such
// as \040 decoded).
std::vector<std::string> parse_mount_table(std::string_view text);

// The index of the chosen mount: among the mount points that lead the path component by
// component, the longest text; on equal lengths the earlier one.
std::optional<std::size_t> choose_mount(const std::vector<std::string>& mount_points,
                                        const std::filesystem::path& dir);

// Free bytes of the volume mounted at a mount point (f_bfree x f_frsize), or none.
using FreeBytesQuery = std::function<std::optional<std::uint64_t>(const std::string& mount_point)>;
std::optional<std::uint64_t> statvfs_free_bytes(const std::string& mount_point);

// -1 when the directory is unknown, no mount qualifies, or its figures cannot be read.
std::int64_t free_disk_space(const Result<std::filesystem::path>& dir, const std::vector<std::string>& mount_points,
                             const FreeBytesQuery& free_bytes);

// The command: the current mount table and space figures, read now.
std::int64_t get_free_disk_space(shell::AppHandle& app);

}  // namespace morvid::commands
