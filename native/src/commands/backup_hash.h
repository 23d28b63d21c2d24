// sha256_file: the SHA-256 of a file on disk, read in 1 MiB pieces through one buffer per call,
// so memory use does not depend on the file's size.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace morvid::commands {

inline constexpr std::size_t kHashChunkSize = 1'048'576;

// 64 lower-case hex characters; "open failed: <error>" or "read failed: <error>".
Result<std::string> sha256_file(const std::string& path);

}  // namespace morvid::commands
