// The one wrapper around libsodium and OpenSSL: hashes, HMAC, HKDF, Ed25519, AES-256-GCM.
// Module code never calls those libraries directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret_bytes.h"

namespace morvid::crypto {

// Initialises libsodium once per process (every function here calls it; other users of the library
// in common/ may too).
void ensure_initialized();

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256, incrementally or in one call. OpenSSL's, which uses the processor's SHA instructions
// where there are any: request and reply bodies of up to megabytes are hashed on every request.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX
};
Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Sha512Digest sha512(ByteView data);

// BLAKE2b with a 64-byte digest and no key, incrementally (the prehash of minisign signatures).
using Blake2b512Digest = std::array<std::uint8_t, 64>;
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(ByteView data);
  Blake2b512Digest finish();

 private:
  alignas(64) std::uint8_t state_[384];
};

// Base64 with the standard alphabet and padding (RFC 4648 section 4). Decoding refuses anything
// else, white space included.
std::string base64_encode(ByteView data);
std::optional<Bytes> base64_decode(std::string_view text);

Sha256Digest hmac_sha256(ByteView key, ByteView data);
// RFC 5869 HKDF-SHA-256 (extract then expand); length at most 255 * 32.
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// Ed25519 (RFC 8032). A signing key is held as its 32-byte seed, with the key pair derived from it
// once, when the key is made (signing then costs one scalar multiplication, not two).
class Ed25519SigningKey {
 public:
  SecretBytes seed;  // 32 bytes
  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(ByteView message) const;

 private:
  friend Ed25519SigningKey ed25519_from_seed(ByteView seed32);
  SecretBytes expanded_;  // the seed, then the public key: libsodium's secret-key layout
  Ed25519PublicKey public_key_{};
};
Ed25519SigningKey ed25519_from_seed(ByteView seed32);
Ed25519SigningKey ed25519_generate();
// Whether 32 bytes decode to a curve point by the point decoding of RFC 8032.
bool ed25519_point_decodes(const Ed25519PublicKey& point);
// Strict verification: S below L, R and A decodable, neither of small order (8P is the neutral
// element), and the encoding of [S]B - [k]A equal to R byte for byte (no cofactor).
bool ed25519_verify_strict(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& sig);
// Whether the library's own verification is known to make every refusal of the strict rule
// (checked once against forged signatures that only those refusals catch); when it is not, the
// checks are made here before the library's.
bool ed25519_library_is_strict();

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
Bytes aes256gcm_seal(ByteView key32, ByteView nonce12, ByteView plaintext, ByteView aad = {});
std::optional<Bytes> aes256gcm_open(ByteView key32, ByteView nonce12, ByteView ciphertext_and_tag,
                                    ByteView aad = {});

// Constant-time comparison of equal-length buffers (false when lengths differ).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace morvid::crypto
