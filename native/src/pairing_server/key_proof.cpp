/*
 * Computes and checks the joiner's key proof; both sides go through proof_bytes, so they cannot
 * differ in label, key length or message layout.
 */
#include "pairing_server/key_proof.h"

#include <vector>

#include "common/crypto.h"
#include "common/hex.h"

namespace morvid::pairing_server {

namespace {

crypto::Sha256Digest proof_bytes(std::span<const std::uint8_t> session_key, std::string_view session_id) {
  std::string message(kKeyProofLabel);
  // The id follows the label directly, with no separator; changing this on one side only would
  // make every proof fail.
  message += session_id;
  return crypto::hmac_sha256(session_key.first(std::min(session_key.size(), kKeyProofKeySize)),
                             crypto::as_bytes(message));
}

}  // namespace

std::string joiner_key_proof(std::span<const std::uint8_t> session_key, std::string_view session_id) {
  const crypto::Sha256Digest mac = proof_bytes(session_key, session_id);
  return hex_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

bool key_proof_matches(std::span<const std::uint8_t> session_key, std::string_view session_id,
                       std::string_view proof_hex) {
  // proof_bytes would accept a shorter key and use what there is, so the minimum length has to be
  // enforced here.
  if (session_key.size() < kKeyProofKeySize) return false;
  const std::optional<std::vector<std::uint8_t>> given = hex_decode(proof_hex);
  if (!given) return false;
  const crypto::Sha256Digest mac = proof_bytes(session_key, session_id);
  return crypto::constant_time_equal(crypto::ByteView(mac.data(), mac.size()), crypto::ByteView(*given));
}

}  // namespace morvid::pairing_server
