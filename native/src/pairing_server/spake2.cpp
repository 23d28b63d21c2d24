#include "pairing_server/spake2.h"

#include <algorithm>
#include <cstring>

#include "common/crypto.h"
#include "common/random.h"

namespace morvid::pairing_server {

namespace g = ed25519_group;

namespace spake2_detail {

g::Element blinding_element() {
  // The symmetric mode's S: HKDF-SHA-256 of the seed "symmetric" (info "SPAKE2 arbitrary
  // element", 48 bytes) read as a y coordinate, the first curve point from there with even x,
  // times the cofactor 8. A fixed public value; the interop tests recompute it.
  static constexpr g::Element kS = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                                    0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                                    0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};
  return kS;
}

g::Scalar password_to_scalar(std::span<const std::uint8_t> password) {
  // 16 bytes beyond the scalar size keep the reduction's bias negligible.
  SecretBytes wide = crypto::hkdf_sha256({}, password, crypto::as_bytes("SPAKE2 pw"), 32 + 16);
  return g::scalar_from_big_endian(std::span<const std::uint8_t>(wide.data(), wide.size()));
}

}  // namespace spake2_detail

Spake2State::~Spake2State() {
  secure_wipe(password_scalar_.data(), password_scalar_.size());
  secure_wipe(secret_scalar_.data(), secret_scalar_.size());
}

Spake2Start spake2_start(std::span<const std::uint8_t> password) {
  Spake2State state;
  state.password_ = SecretBytes(password.data(), password.size());
  state.password_scalar_ = spake2_detail::password_to_scalar(password);

  std::array<std::uint8_t, 64> entropy;
  random_fill(entropy);
  state.secret_scalar_ = g::scalar_from_big_endian(entropy);
  secure_wipe(entropy.data(), entropy.size());

  // X* = x·B + pw·S
  state.outbound_element_ = g::add(g::base_mul(state.secret_scalar_),
                                   g::mul(spake2_detail::blinding_element(), state.password_scalar_));

  Spake2Message message;
  message[0] = kSpake2SymmetricSide;
  std::copy(state.outbound_element_.begin(), state.outbound_element_.end(), message.begin() + 1);
  return Spake2Start{std::move(state), message};
}

Result<SecretBytes> spake2_finish(Spake2State state, std::span<const std::uint8_t> inbound) {
  if (inbound.size() != kSpake2MessageSize) return make_error("invalid length");
  if (inbound[0] != kSpake2SymmetricSide) return make_error("bad side");
  std::optional<g::Element> peer = g::decode_element(inbound.subspan(1));
  if (!peer) return make_error("corrupt message");

  // K = x·(Y* − pw·S)
  g::Scalar minus_pw = g::scalar_negate(state.password_scalar_);
  g::Element shared =
      g::mul(g::add(*peer, g::mul(spake2_detail::blinding_element(), minus_pw)), state.secret_scalar_);
  secure_wipe(minus_pw.data(), minus_pw.size());

  // Neither side knows which message came first, so the transcript takes them in byte order.
  const g::Element& mine = state.outbound_element_;
  const bool peer_first = std::memcmp(peer->data(), mine.data(), mine.size()) < 0;
  const g::Element& first = peer_first ? *peer : mine;
  const g::Element& second = peer_first ? mine : *peer;

  crypto::Sha256 transcript;
  const crypto::Sha256Digest pw_hash =
      crypto::sha256(crypto::ByteView(state.password_.data(), state.password_.size()));
  transcript.update(pw_hash);
  transcript.update(crypto::sha256(kSpake2Identity));
  transcript.update(first);
  transcript.update(second);
  transcript.update(shared);
  crypto::Sha256Digest key = transcript.finish();
  secure_wipe(shared.data(), shared.size());

  SecretBytes out(key.data(), key.size());
  secure_wipe(key.data(), key.size());
  return out;
}

}  // namespace morvid::pairing_server
