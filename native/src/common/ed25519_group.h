// The prime-order edwards25519 group as the pairing key exchange needs it: points in their
// 32-byte compressed form, scalars modulo the group order L as 32 little-endian bytes.
// Wraps libsodium's ed25519 core operations; unlike them it also carries the neutral element,
// which a key exchange must be able to compute (and then hash) without failing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace morvid::ed25519_group {

using Element = std::array<std::uint8_t, 32>;  // compressed Edwards point (y, sign of x)
using Scalar = std::array<std::uint8_t, 32>;   // little-endian, reduced modulo L

// The neutral element (0, 1): 01 00 .. 00.
Element identity();
Element base_point();
bool is_identity(const Element& e);

// A point that a peer sent: canonically encoded, on the curve, not of small order (the neutral
// element included) and in the prime-order subgroup. Anything else is refused.
std::optional<Element> decode_element(std::span<const std::uint8_t> bytes);

// Reduces a 64-byte little-endian integer modulo L.
Scalar scalar_reduce_wide(std::span<const std::uint8_t, 64> wide_le);
// Reads a big-endian integer of at most 64 bytes and reduces it modulo L.
Scalar scalar_from_big_endian(std::span<const std::uint8_t> be);
Scalar scalar_negate(const Scalar& s);
bool scalar_is_zero(const Scalar& s);

// s * B for the base point B; the neutral element when s = 0.
Element base_mul(const Scalar& s);
// s * P for a point of the prime-order subgroup or the neutral element; the neutral element when
// s = 0 or P is neutral.
Element mul(const Element& p, const Scalar& s);
// P + Q for points of the prime-order subgroup or the neutral element.
Element add(const Element& p, const Element& q);

}  // namespace morvid::ed25519_group
