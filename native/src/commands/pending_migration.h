// The pending-migration marker: ".pending-migration-<version>" in the application data
// directory, left by the first start after an update and read and deleted by the web UI.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::commands {

inline constexpr std::string_view kPendingMigrationPrefix = ".pending-migration-";

// Three non-empty groups of ASCII digits joined by full stops (\d+\.\d+\.\d+).
bool is_marker_version(std::string_view text);

// The version part of a marker name that follows the rule, or none.
std::optional<std::string> parse_pending_migration_marker(std::string_view file_name);

// The PendingMigrationMarker answer for a directory: {"status":"valid","fromVersion":...},
// {"status":"malformed","file":...} or {"status":"none"}. Temporary files ("*.tmp") are not
// markers; a valid marker is preferred over a malformed one; among several the oldest version
// wins (then the name), so the answer does not depend on the directory's order.
Result<nlohmann::ordered_json> read_pending_migration_marker(const std::filesystem::path& dir);

// "invalid from_version: '<v>' (must match \d+\.\d+\.\d+)" before anything else; then removes
// the marker (a missing one is no error).
std::string invalid_from_version(std::string_view from_version);
Status delete_pending_migration_marker(const std::filesystem::path& dir, std::string_view from_version);

}  // namespace morvid::commands
