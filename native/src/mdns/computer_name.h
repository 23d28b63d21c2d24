// The computer's name as the operating system reports it, for get_hostname and discovery records.
#pragma once

#include <string>
#include <string_view>

namespace morvid::mdns {

// The host name (the node name without a domain), "unknown" when the query fails; never fails.
std::string computer_name();

// Bytes the operating system hands over as text: valid UTF-8 is kept, every byte sequence that is
// not becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace morvid::mdns
