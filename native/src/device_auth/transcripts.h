// The byte layouts signed per exchange: request transcript v3 (device key) and response
// transcript v1 (clinic signing key). Every length is u32 big-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/crypto.h"

namespace morvid::device_auth {

inline constexpr std::string_view kRequestTag = "morvid-request-v3";
inline constexpr std::string_view kResponseTag = "morvid-response-v1";
inline constexpr std::size_t kResponseTranscriptSize = 132;

// SHA-256 (FIPS 180-4); the empty body hashes the empty string.
crypto::Sha256Digest sha256_bytes(crypto::ByteView bytes);
inline crypto::Sha256Digest sha256_bytes(std::string_view text) { return sha256_bytes(crypto::as_bytes(text)); }

// 89 + m + p + h + s + e bytes: tag, method, path and query, body hash, hub instance id, client
// session, epoch, counter (u64 big-endian).
crypto::Bytes request_transcript(std::string_view method, std::string_view path_and_query,
                                 const crypto::Sha256Digest& body_hash, std::string_view hub_instance_id,
                                 std::string_view session, std::string_view epoch, std::uint64_t counter);

// 132 bytes: tag, the answered request's signature, the status (u16 big-endian), the body hash.
crypto::Bytes response_transcript(const crypto::Ed25519Signature& request_signature, std::uint16_t status,
                                  const crypto::Sha256Digest& body_hash);

}  // namespace morvid::device_auth
