// The standard reason phrase of an HTTP status code, as the failure texts show it (the hub's own
// reason line is not trusted for this).
#pragma once

#include <string_view>

namespace morvid::sync_client {

inline constexpr std::string_view kUnknownStatusPhrase = "<unknown status code>";

// The registered phrase, or "<unknown status code>" for a code without one.
std::string_view standard_reason_phrase(unsigned status);

}  // namespace morvid::sync_client
