// minisign signatures, as the updater checks a downloaded payload before anything is installed:
// the public key ("Ed" + 8-byte key id + 32-byte Ed25519 key), the signature file's four lines
// (untrusted comment, "Ed" (legacy: the payload signed as it is) or "ED" (prehashed: its
// BLAKE2b-512 digest signed) + key id + signature, trusted comment, and the global signature over
// the signature and the trusted comment). Every part must verify.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"

namespace morvid::shell::plugins {

// What a payload whose signature does not verify is refused with.
inline constexpr std::string_view kBadSignature = "the update's signature does not verify";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  crypto::Ed25519PublicKey key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  crypto::Ed25519Signature signature{};
  std::string trusted_comment;
  crypto::Ed25519Signature global_signature{};
};

// The version a trusted comment names: its first word of the form major.minor.patch (digits,
// optionally after a "v"), standing apart from letters, digits and dots around it; for example
// 0.3.32 in "morvid 0.3.32" or in minisign's own "timestamp:1767225600\tfile:morvid-0.3.32".
// None when the comment names no version.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// The key as the configuration holds it: base64 of the key file's two lines; also the key file's
// text itself or its bare second line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The signature as an update manifest carries it: base64 of the signature file; also the file's
// text itself.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Reads the file once (legacy signatures need the whole payload in memory, so they are limited
// to max_legacy_bytes).
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file, std::uint64_t max_legacy_bytes = 512u << 20);

}  // namespace morvid::shell::plugins
