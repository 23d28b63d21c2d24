// The pairing key exchange: SPAKE2 in its symmetric mode over the edwards25519 group, keyed by
// the six-digit PIN. Both devices play the same role; a message is the side byte 0x53 followed
// by the sender's compressed group element, and the session key is the 32-byte SHA-256 hash of
// the exchange's transcript. It matches the published symmetric mode byte for byte (password
// scalar by HKDF-SHA-256 "SPAKE2 pw", blinding element S from the seed "symmetric").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/ed25519_group.h"
#include "common/result.h"
#include "common/secret_bytes.h"

namespace morvid::pairing_server {

// Built into every device; devices with another identity derive other keys from the same PIN.
inline constexpr std::string_view kSpake2Identity = "morvid-pair-v1";
inline constexpr std::uint8_t kSpake2SymmetricSide = 0x53;  // "S"
inline constexpr std::size_t kSpake2MessageSize = 33;
inline constexpr std::size_t kSpake2KeySize = 32;

using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

struct Spake2Start;
class Spake2State;
// Draws the secret scalar (64 bytes from the random source, read big-endian, reduced modulo the
// group order) and returns the state with the outbound message.
Spake2Start spake2_start(std::span<const std::uint8_t> password);
// Consumes the state. Failures, checked in this order: "invalid length" (not 33 bytes), "bad side"
// (first byte not 0x53), "corrupt message" (not an element of the group).
Result<SecretBytes> spake2_finish(Spake2State state, std::span<const std::uint8_t> inbound);

// One side of one exchange, between its start and its finish. Move-only; its secrets are wiped
// when it goes away.
class Spake2State {
 public:
  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;
  ~Spake2State();

 private:
  Spake2State() = default;
  friend Spake2Start spake2_start(std::span<const std::uint8_t> password);
  friend Result<SecretBytes> spake2_finish(Spake2State state, std::span<const std::uint8_t> inbound);

  SecretBytes password_;
  ed25519_group::Scalar password_scalar_{};
  ed25519_group::Scalar secret_scalar_{};
  ed25519_group::Element outbound_element_{};
};

struct Spake2Start {
  Spake2State state;
  Spake2Message message;
};

inline Spake2Start spake2_start(std::string_view password) {
  return spake2_start(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

namespace spake2_detail {
// The symmetric mode's blinding element S, the group element its published definition derives
// from the seed "symmetric".
ed25519_group::Element blinding_element();
ed25519_group::Scalar password_to_scalar(std::span<const std::uint8_t> password);
}  // namespace spake2_detail

}  // namespace morvid::pairing_server
