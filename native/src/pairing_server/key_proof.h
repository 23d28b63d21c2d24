// The joining device's proof that it holds the session key: HMAC-SHA-256 under the first 32
// bytes of the SPAKE2 session key, over the label "morvid-pair-proof-v1" followed by the
// session id's ASCII text, as 64 lower-case hex characters. Only a device that typed the PIN the
// hub showed derives the hub's key, so the host asks its user to approve a request only once
// that proof has checked (a wrong PIN is refused at once, and never reaches the host's screen).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvid::pairing_server {

inline constexpr std::string_view kKeyProofLabel = "morvid-pair-proof-v1";
inline constexpr std::size_t kKeyProofKeySize = 32;

// The proof for session_id; the key must hold at least 32 bytes (only they are used).
std::string joiner_key_proof(std::span<const std::uint8_t> session_key, std::string_view session_id);
// Whether proof_hex is that proof (either letter case), compared in constant time.
bool key_proof_matches(std::span<const std::uint8_t> session_key, std::string_view session_id,
                       std::string_view proof_hex);

}  // namespace morvid::pairing_server
