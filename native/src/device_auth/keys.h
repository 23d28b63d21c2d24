// Ed25519 keys of device identity: the clinic signing key (derived from the clinic password) and
// each device's own key are the same kind of value, a 32-byte seed with its public half.
#pragma once

#include <optional>
#include <string_view>

#include "common/crypto.h"
#include "common/secret_bytes.h"

namespace morvid::device_auth {

// HKDF info of the clinic signing key; the same on every device and hub.
inline constexpr std::string_view kClinicKeyLabel = "morvid-clinic-sign-v1";

// The public half alone: 32 bytes that decode to a curve point.
class VerifyingKey {
 public:
  // Refuses bytes that do not decode to a curve point (RFC 8032).
  static std::optional<VerifyingKey> from_bytes(const crypto::Ed25519PublicKey& bytes);
  const crypto::Ed25519PublicKey& bytes() const { return bytes_; }
  // The strict rule: S below L, R decodable, neither R nor this key of small order, and the
  // cofactorless equation with R compared byte for byte.
  bool verify_strict(crypto::ByteView message, const crypto::Ed25519Signature& signature) const;
  bool operator==(const VerifyingKey&) const = default;

 private:
  friend class SigningKey;  // a key derived from a seed is a multiple of the base point
  explicit VerifyingKey(const crypto::Ed25519PublicKey& b) : bytes_(b) {}
  crypto::Ed25519PublicKey bytes_;
};

// Seed and public key. The seed is wiped whenever a key value or a copy of one is released.
class SigningKey {
 public:
  static SigningKey from_seed(crypto::ByteView seed32);
  const VerifyingKey& verifying_key() const { return verifying_; }
  const crypto::Ed25519PublicKey& public_key() const { return verifying_.bytes(); }
  const SecretBytes& seed() const { return key_.seed; }
  // Pure Ed25519 (RFC 8032): deterministic, no pre-hash, no context.
  crypto::Ed25519Signature sign(crypto::ByteView message) const { return key_.sign(message); }

 private:
  SigningKey(crypto::Ed25519SigningKey key, VerifyingKey verifying)
      : key_(std::move(key)), verifying_(verifying) {}
  crypto::Ed25519SigningKey key_;
  VerifyingKey verifying_;
};

// HKDF-SHA-256 with no salt, the password's bytes exactly as given, kClinicKeyLabel as info and 32
// bytes out, used as the Ed25519 seed. Any byte string works, the empty one included.
SigningKey derive_clinic_signing_key(crypto::ByteView password);
inline SigningKey derive_clinic_signing_key(std::string_view password) {
  return derive_clinic_signing_key(crypto::as_bytes(password));
}

}  // namespace morvid::device_auth
