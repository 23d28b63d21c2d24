// The strict Ed25519 rule: S below L, R decodable, neither R nor A of small order, and the
// cofactorless equation with R compared byte for byte. Each forged signature here would pass a lax
// verifier (the group equation holds), so only the strict checks can refuse it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "common/crypto.h"
#include "common/hex.h"

namespace morvid::crypto {
namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

constexpr Scalar kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0x10};
constexpr Point kNeutral = {1};
// (0, -1): the point of order two.
constexpr Point kOrderTwo = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

Scalar challenge(const Point& r, const Point& a, ByteView m) {
  Bytes buf(r.begin(), r.end());
  buf.insert(buf.end(), a.begin(), a.end());
  buf.insert(buf.end(), m.begin(), m.end());
  auto h = sha512(buf);
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

Point base_mul(const Scalar& s) {
  Point p;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

// The lax check: encoding of [S]B - [k]A equals R, with no checks on S, R or A. Scalar
// multiplication of arbitrary points is done by double-and-add over crypto_core_ed25519_add.
Point point_mul_any(const Point& p, const Scalar& s) {
  Point acc = kNeutral;
  for (int bit = 255; bit >= 0; --bit) {
    Point d;
    EXPECT_EQ(crypto_core_ed25519_add(d.data(), acc.data(), acc.data()), 0);
    acc = d;
    if ((s[bit / 8] >> (bit % 8)) & 1) {
      EXPECT_EQ(crypto_core_ed25519_add(d.data(), acc.data(), p.data()), 0);
      acc = d;
    }
  }
  return acc;
}

bool lax_equation_holds(const Point& a, ByteView m, const Ed25519Signature& sig) {
  Point r;
  std::memcpy(r.data(), sig.data(), 32);
  Scalar s;
  std::memcpy(s.data(), sig.data() + 32, 32);
  Scalar k = challenge(r, a, m);
  Point sb = point_mul_any(base_mul(Scalar{1}), s);
  Point ka = point_mul_any(a, k);
  Point out;
  if (crypto_core_ed25519_sub(out.data(), sb.data(), ka.data()) != 0) return false;
  return out == r;
}

Ed25519Signature make_sig(const Point& r, const Scalar& s) {
  Ed25519Signature sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

Scalar add_l(const Scalar& s) {
  Scalar out{};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = s[i] + kL[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

TEST(Ed25519Strict, SPlusLIsRefused) {
  auto key = ed25519_from_seed(Bytes(32, 7));
  auto msg = as_bytes("certificate");
  auto sig = key.sign(msg);
  ASSERT_TRUE(ed25519_verify_strict(key.public_key(), msg, sig));
  Scalar s;
  std::memcpy(s.data(), sig.data() + 32, 32);
  Point r;
  std::memcpy(r.data(), sig.data(), 32);
  auto forged = make_sig(r, add_l(s));
  ASSERT_TRUE(lax_equation_holds(key.public_key(), msg, forged));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, forged));

  auto top_bit = sig;
  top_bit[63] |= 0x80;
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, top_bit));
}

TEST(Ed25519Strict, NeutralKeyAndNeutralRAreRefused) {
  // A = R = neutral element, S = 0: the equation holds for every message.
  auto msg = as_bytes("any message at all");
  auto forged = make_sig(kNeutral, Scalar{});
  ASSERT_TRUE(lax_equation_holds(kNeutral, msg, forged));
  EXPECT_FALSE(ed25519_verify_strict(kNeutral, msg, forged));
}

TEST(Ed25519Strict, OrderTwoKeyIsRefused) {
  // A of order two, R neutral, S = 0: holds whenever the challenge k is even.
  for (int i = 0;; ++i) {
    std::string m = "message " + std::to_string(i);
    if (challenge(kNeutral, kOrderTwo, as_bytes(m))[0] & 1) continue;
    auto forged = make_sig(kNeutral, Scalar{});
    ASSERT_TRUE(lax_equation_holds(kOrderTwo, as_bytes(m), forged));
    EXPECT_FALSE(ed25519_verify_strict(kOrderTwo, as_bytes(m), forged));
    break;
  }
}

TEST(Ed25519Strict, SmallOrderRWithGoodKeyIsRefused) {
  // A signer who knows a can set R to the neutral element and S = k*a: [S]B - [k]A = R.
  Scalar a;
  crypto_core_ed25519_scalar_random(a.data());
  Point pub = base_mul(a);
  auto msg = as_bytes("request");
  Scalar k = challenge(kNeutral, pub, msg);
  Scalar s;
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  auto forged = make_sig(kNeutral, s);
  ASSERT_TRUE(lax_equation_holds(pub, msg, forged));
  EXPECT_FALSE(ed25519_verify_strict(pub, msg, forged));
}

TEST(Ed25519Strict, UndecodableRIsRefused) {
  auto key = ed25519_from_seed(Bytes(32, 9));
  auto msg = as_bytes("response");
  auto sig = key.sign(msg);
  // Find a y for which no x exists on the curve.
  Point bad{};
  for (std::uint8_t y = 2;; ++y) {
    bad = Point{y};
    Point scratch;
    if (crypto_core_ed25519_add(scratch.data(), bad.data(), bad.data()) != 0) break;
  }
  std::memcpy(sig.data(), bad.data(), 32);
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, sig));
}

TEST(Ed25519Strict, KeyWithTorsionComponentFollowsTheCofactorlessEquation) {
  // A = aB + T (T of order two) is not of small order; the rule accepts it when the equation
  // holds exactly, which it does for an even challenge.
  Scalar a;
  crypto_core_ed25519_scalar_random(a.data());
  Point pub;
  Point ab = base_mul(a);
  ASSERT_EQ(crypto_core_ed25519_add(pub.data(), ab.data(), kOrderTwo.data()), 0);
  auto msg = as_bytes("torsion");
  for (int i = 0;; ++i) {
    Scalar r{};
    r[0] = static_cast<std::uint8_t>(i + 1);
    Point big_r = base_mul(r);
    Scalar k = challenge(big_r, pub, msg);
    Scalar ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    auto sig = make_sig(big_r, s);
    EXPECT_EQ(ed25519_verify_strict(pub, msg, sig), (k[0] & 1) == 0) << i;
    if ((k[0] & 1) == 0) break;
  }
}

TEST(Ed25519Strict, PointDecodingFollowsRfc8032) {
  EXPECT_TRUE(ed25519_point_decodes(ed25519_from_seed(Bytes(32, 1)).public_key()));
  EXPECT_TRUE(ed25519_point_decodes(kNeutral));
  EXPECT_TRUE(ed25519_point_decodes(kOrderTwo));
  // y = p (a second spelling of y = 0) and y = p + 1 are not canonical.
  Point y_p = kOrderTwo;
  y_p[0] = 0xed;
  EXPECT_FALSE(ed25519_point_decodes(y_p));
  Point y_p1 = kOrderTwo;
  y_p1[0] = 0xee;
  EXPECT_FALSE(ed25519_point_decodes(y_p1));
  // x = 0 with the sign bit set.
  Point neg_zero_one = kNeutral;
  neg_zero_one[31] |= 0x80;
  EXPECT_FALSE(ed25519_point_decodes(neg_zero_one));
  Point neg_zero_minus_one = kOrderTwo;
  neg_zero_minus_one[31] |= 0x80;
  EXPECT_FALSE(ed25519_point_decodes(neg_zero_minus_one));
  // A y with no x on the curve.
  bool found = false;
  for (std::uint8_t y = 2; y < 50 && !found; ++y) {
    Point scratch, candidate{y};
    if (crypto_core_ed25519_add(scratch.data(), candidate.data(), candidate.data()) != 0) {
      EXPECT_FALSE(ed25519_point_decodes(candidate));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace morvid::crypto
