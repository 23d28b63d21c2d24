// Whole-file writes that a crash cannot leave half done: the content goes to a temporary sibling
// which is then renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace morvid::commands {

// The target's name with its extension replaced by "tmp" (".tmp" added where the name has
// none; a leading full stop does not start an extension): ".last-seen-version" ->
// ".last-seen-version.tmp", ".pending-migration-0.3.30" -> ".pending-migration-0.3.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes, flushes to disk and renames; an existing target is replaced.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace morvid::commands
