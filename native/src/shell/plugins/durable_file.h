// File writes that survive a crash or a power cut: the bytes go to a temporary file beside the
// target, are flushed to the disk, renamed over the target, and the folder is flushed too, so the
// target is either the old file or the whole new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::shell::plugins {

// "<error> (os error N)" as the platform words it.
std::string os_error(int code);

// Writes every byte, retrying short writes and interruptions.
Status write_all(int fd, std::span<const std::uint8_t> data);
// Flushes a folder's entries (a rename or a new name in it) to the disk.
Status sync_folder(const std::filesystem::path& folder);

// The temporary name beside target: "<name>.<8 hex>.tmp" (an abandoned one ends in ".tmp", which
// the backup clean-up removes).
std::filesystem::path temp_beside(const std::filesystem::path& target);

Status write_file_durably(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                          unsigned mode = 0644);
inline Status write_file_durably(const std::filesystem::path& target, std::string_view text) {
  return write_file_durably(target, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// Flushes the source, renames it, then flushes the folders of both names.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies through a temporary file beside to, with the same durability as a write.
Status copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvid::shell::plugins
