/*
 * Formats random bytes as a clinic identifier, one alphabet character per byte.
 */
#include "commands/clinic_id.h"

#include <array>

#include "common/random.h"

namespace morvid::commands {

std::string clinic_id_from_bytes(std::span<const std::uint8_t, 12> bytes) {
  std::string id = "mv-";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 8) id += '-';
    // The mask keeps the index within the 32 characters: byte 42 gives 10, an "A".
    id += kClinicIdAlphabet[bytes[i] & 31];
  }
  return id;
}

std::string generate_clinic_id() {
  std::array<std::uint8_t, 12> bytes{};
  random_fill(bytes);
  return clinic_id_from_bytes(bytes);
}

}  // namespace morvid::commands
