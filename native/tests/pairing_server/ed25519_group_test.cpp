/*
 * Checks the group arithmetic on Ed25519 through its byte encodings: elements and scalars are
 * compared as bytes, with scalars held little-endian. The cases lean on identities that need few
 * fixed constants, such as L·B = 0 and 5·(3·B) = 15·B, where L is the group order. Decoding is
 * tested as the gate for outside input, so it refuses even valid curve points outside the
 * prime-order group.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/ed25519_group.h"
#include "common/hex.h"

using namespace morvid;
namespace g = morvid::ed25519_group;

namespace {

// Byte 0 is the least significant one, so a value up to 255 fits there and the rest stays zero.
g::Scalar small_scalar(std::uint8_t v) {
  g::Scalar s{};
  s[0] = v;
  return s;
}

// L - 1 in little-endian bytes.
g::Scalar order_minus_one() {
  auto bytes = *hex_decode("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  g::Scalar s;
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

}  // namespace

TEST(Ed25519Group, BasePointHasTheStandardEncoding) {
  EXPECT_EQ(hex_encode(g::base_point()), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(Ed25519Group, NeutralElementIsCarriedThroughAddAndMul) {
  const g::Element b = g::base_point();
  EXPECT_TRUE(g::is_identity(g::base_mul(small_scalar(0))));
  EXPECT_TRUE(g::is_identity(g::mul(b, small_scalar(0))));
  // The neutral element is an ordinary value to the arithmetic, although decode_element refuses it
  // as input.
  EXPECT_TRUE(g::is_identity(g::mul(g::identity(), small_scalar(5))));
  EXPECT_EQ(g::add(g::identity(), b), b);
  EXPECT_EQ(g::add(b, g::identity()), b);
  // B + (L-1)·B = L·B = 0
  EXPECT_TRUE(g::is_identity(g::add(b, g::mul(b, order_minus_one()))));
}

TEST(Ed25519Group, ArithmeticAgrees) {
  const g::Element b = g::base_point();
  EXPECT_EQ(g::add(b, b), g::base_mul(small_scalar(2)));
  EXPECT_EQ(g::mul(g::base_mul(small_scalar(3)), small_scalar(5)), g::base_mul(small_scalar(15)));
  // Negation is modulo L, so -1 comes out as L - 1.
  EXPECT_EQ(g::scalar_negate(small_scalar(1)), order_minus_one());
  EXPECT_TRUE(g::scalar_is_zero(small_scalar(0)));
  EXPECT_FALSE(g::scalar_is_zero(small_scalar(1)));
}

TEST(Ed25519Group, ScalarsReadBigEndianAndReduce) {
  // Longer than the 32-byte scalar on purpose. The last big-endian byte, 7, must end up in byte 0
  // of the result.
  std::vector<std::uint8_t> be(48, 0);
  be.back() = 7;
  EXPECT_EQ(g::scalar_from_big_endian(be), small_scalar(7));
  // L itself reduces to zero.
  auto l_be = *hex_decode("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  EXPECT_TRUE(g::scalar_is_zero(g::scalar_from_big_endian(l_be)));
}

TEST(Ed25519Group, DecodeRefusesWhatIsNotAPrimeOrderPoint) {
  EXPECT_TRUE(g::decode_element(g::base_point()).has_value());
  // The identity does lie on the curve; it is refused all the same.
  EXPECT_FALSE(g::decode_element(g::identity()).has_value());
  std::array<std::uint8_t, 32> two{};
  two[0] = 2;  // y = 2 is not on the curve
  EXPECT_FALSE(g::decode_element(two).has_value());
  // A point of order 8 (small order).
  auto small = *hex_decode("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  EXPECT_FALSE(g::decode_element(small).has_value());
  // The wrong length.
  std::vector<std::uint8_t> short_point(31, 0x58);
  EXPECT_FALSE(g::decode_element(short_point).has_value());
}
