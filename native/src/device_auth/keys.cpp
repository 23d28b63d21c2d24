#include "device_auth/keys.h"

namespace morvid::device_auth {

std::optional<VerifyingKey> VerifyingKey::from_bytes(const crypto::Ed25519PublicKey& bytes) {
  if (!crypto::ed25519_point_decodes(bytes)) return std::nullopt;
  return VerifyingKey(bytes);
}

bool VerifyingKey::verify_strict(crypto::ByteView message, const crypto::Ed25519Signature& signature) const {
  return crypto::ed25519_verify_strict(bytes_, message, signature);
}

SigningKey SigningKey::from_seed(crypto::ByteView seed32) {
  crypto::Ed25519SigningKey key = crypto::ed25519_from_seed(seed32);
  // The public key of a seed is a multiple of the base point, so it always decodes.
  const VerifyingKey verifying(key.public_key());
  return SigningKey(std::move(key), verifying);
}

SigningKey derive_clinic_signing_key(crypto::ByteView password) {
  SecretBytes seed = crypto::hkdf_sha256({}, password, crypto::as_bytes(kClinicKeyLabel), 32);
  return SigningKey::from_seed(crypto::ByteView(seed.data(), seed.size()));
}

}  // namespace morvid::device_auth
