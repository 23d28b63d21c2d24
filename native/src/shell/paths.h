// Platform stand-ins for the per-user folders: application data under XDG_DATA_HOME, Documents
// from the XDG user directory.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace morvid::shell {

inline constexpr const char* kAppIdentifier = "com.morvid.clinic";

Result<std::filesystem::path> resolve_app_data_dir();
Result<std::filesystem::path> resolve_document_dir();

}  // namespace morvid::shell
