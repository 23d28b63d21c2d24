// The sealed hand-over: the clinic password and the joining device's certificate, written as
// compact JSON and sealed by AES-256-GCM under the first 32 bytes of the SPAKE2 session key.
// Blob layout: 12-byte nonce, ciphertext, 16-byte tag, carried as lower-case hex.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret_bytes.h"

namespace morvid::pairing_server {

inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// Failure texts of opening and reading a hand-over.
inline constexpr std::string_view kKeyTooShortText = "session key too short (need >= 32 bytes)";
inline constexpr std::string_view kBlobHexText = "invalid hex encoding in blob";
inline constexpr std::string_view kBlobTooShortText = "blob too short (need >= 12 bytes for nonce)";
inline constexpr std::string_view kDecryptFailedText = "decrypt failed (AEAD tag mismatch or corrupted blob)";
inline constexpr std::string_view kVersionSkewText =
    "pairing version skew: host response is not the certificate-bearing shape this joiner expects "
    "(host may be running a pre-32.2 build) \u2014 re-pair after updating the host";

struct HostHandover {
  std::string certificate;
  SecretBytes db_password;
};

// {"certificate":…,"db_password":…}: members in byte order of their names.
nlohmann::json build_host_handover(std::string_view db_password, std::string_view certificate);
// {"encrypted_key":…}: the 200 body of POST /pair/confirm.
nlohmann::json write_encrypted_key_reply(std::string_view encrypted_key_hex);
// {"certificate":…,"db_password":…}: the result of pairing_decrypt_key.
nlohmann::json build_decrypt_key_result(std::string_view db_password, std::string_view certificate);

// Serialises the hand-over compactly and seals it with a fresh nonce; the blob as hex. Fails only
// when the hand-over cannot be written as JSON (a password that is not UTF-8).
Result<std::string> seal_host_handover(std::span<const std::uint8_t> session_key, const HostHandover& handover);

// Checks, in order: key length, hex, blob length, the AEAD tag. Returns the plaintext.
Result<std::vector<std::uint8_t>> open_sealed_blob(std::span<const std::uint8_t> session_key,
                                                   std::string_view blob_hex);
// One JSON object with string members db_password and certificate; anything else is refused with
// the version-skew text.
Result<HostHandover> parse_host_handover(std::span<const std::uint8_t> plaintext);

}  // namespace morvid::pairing_server
