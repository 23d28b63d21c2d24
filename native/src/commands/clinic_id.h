// Clinic identifiers: "mv-" and three groups of four Crockford base-32 characters, each taken
// from the low five bits of one of 12 random bytes (60 random bits, nothing else).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvid::commands {

inline constexpr std::string_view kClinicIdAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string clinic_id_from_bytes(std::span<const std::uint8_t, 12> bytes);
// 12 bytes of the operating system's random source.
std::string generate_clinic_id();

}  // namespace morvid::commands
