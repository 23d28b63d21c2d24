// The certificate a hub issues to a device it pairs: the clinic signing key is derived afresh
// from the hub's clinic password for every confirm, nothing is cached between requests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvid::pairing_server {

// The DeviceCert for (clinic_id, device_id, device_pubkey) in its lower-case hex text form.
std::string issue_joiner_certificate(std::string_view db_password, std::string_view clinic_id,
                                     std::string_view device_id, const std::array<std::uint8_t, 32>& device_pubkey);

}  // namespace morvid::pairing_server
