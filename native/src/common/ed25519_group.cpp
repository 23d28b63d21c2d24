/*
 * Wraps libsodium's edwards25519 operations and settles the neutral element before calling its
 * multiplications, because those report failure for a neutral result. A peer's bytes become a
 * point through decode_element, integers become scalars through the two reducing functions, and
 * both then feed base_mul, mul and add. Points and scalars are plain 32-byte arrays, so the types
 * do not record that one was validated or reduced: callers must keep to that order.
 */
#include "common/ed25519_group.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace morvid::ed25519_group {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace

Element identity() {
  Element e{};
  e[0] = 1;
  return e;
}

Element base_point() {
  Scalar one{};
  one[0] = 1;
  // One times B gives the library's own encoding of the base point, so no constant is kept here.
  return base_mul(one);
}

bool is_identity(const Element& e) { return e == identity(); }

std::optional<Element> decode_element(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  if (bytes.size() != crypto_core_ed25519_BYTES) return std::nullopt;
  Element e;
  std::copy(bytes.begin(), bytes.end(), e.begin());
  // Refuses non-canonical encodings, points off the curve, small-order points (the neutral
  // element among them) and points outside the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(e.data()) != 1) return std::nullopt;
  return e;
}

Scalar scalar_reduce_wide(std::span<const std::uint8_t, 64> wide_le) {
  ensure_sodium();
  std::uint8_t buf[crypto_core_ed25519_NONREDUCEDSCALARBYTES];
  std::copy(wide_le.begin(), wide_le.end(), buf);
  Scalar s;
  crypto_core_ed25519_scalar_reduce(s.data(), buf);
  sodium_memzero(buf, sizeof buf);
  return s;
}

Scalar scalar_from_big_endian(std::span<const std::uint8_t> be) {
  if (be.size() > crypto_core_ed25519_NONREDUCEDSCALARBYTES) {
    throw std::logic_error("scalar_from_big_endian: more than 64 bytes");
  }
  // Reversed bytes fill the low end and zeros the rest: big-endian 01 02 becomes 02 01 00 .. 00,
  // still 258.
  std::array<std::uint8_t, 64> le{};
  std::reverse_copy(be.begin(), be.end(), le.begin());
  Scalar s = scalar_reduce_wide(le);
  sodium_memzero(le.data(), le.size());
  return s;
}

Scalar scalar_negate(const Scalar& s) {
  ensure_sodium();
  Scalar out;
  crypto_core_ed25519_scalar_negate(out.data(), s.data());
  return out;
}

bool scalar_is_zero(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

Element base_mul(const Scalar& s) {
  ensure_sodium();
  if (scalar_is_zero(s)) return identity();
  Element out;
  // No clamping, which would change the scalar. L itself is not zero byte for byte, yet gives the
  // neutral element and so ends in the throw.
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) {
    throw std::logic_error("base_mul: scalar not reduced");
  }
  return out;
}

Element mul(const Element& p, const Scalar& s) {
  ensure_sodium();
  if (scalar_is_zero(s) || is_identity(p)) return identity();
  Element out;
  // A point of the prime-order subgroup times a non-zero reduced scalar is never neutral, so a
  // failure here means the caller passed a point that was never validated.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) {
    throw std::logic_error("mul: point outside the prime-order subgroup");
  }
  return out;
}

Element add(const Element& p, const Element& q) {
  ensure_sodium();
  // Unlike the multiplications, the library's addition can return the neutral element, so P + (-P)
  // needs no case of its own.
  if (is_identity(p)) return q;
  if (is_identity(q)) return p;
  Element out;
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) {
    throw std::logic_error("add: point not on the curve");
  }
  return out;
}

}  // namespace morvid::ed25519_group
