// Pairing records registered at start-up: PairingState (one byte), the host's sessions
// (PairingInner) and the joining device's sessions (JoinerInner).
#pragma once

#include <cstdint>

namespace morvid::pairing_server {

struct PairingState {
  std::uint8_t value = 0;
};
struct PairingInner {};
struct JoinerInner {};

}  // namespace morvid::pairing_server
