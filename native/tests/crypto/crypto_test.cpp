// Known-answer tests for the hashes, HMAC, HKDF, Ed25519 and AES-256-GCM of the crypto facade.
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace morvid::crypto {
namespace {

// Feeds fixed inputs to the crypto facade, compares the hex of its output with literal expected
// values, then alters inputs to see that verification and opening fail. The two helpers below turn
// hex text and number ranges into the byte strings the tests pass in. Tests share only these
// helpers and one constant table, so they can run in any order. Where keys are generated at random
// there is no literal to compare with, and the test checks relations between two keys instead.
Bytes unhex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  // The check above does not stop the test, so text that is not hex is reported and the caller
  // goes on with empty bytes.
  return b.value_or(Bytes{});
}

// The end is excluded: range_bytes(0xb0, 0x100) gives 80 bytes, the last being 0xff. The bounds
// are int because 0x100 does not fit in a byte.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(Sha, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha, IncrementalMatchesOneShot) {
  Sha256 h;
  h.update("a");
  h.update(as_bytes("b"));
  // An empty piece between two others must leave the running state unchanged.
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(hex_encode(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex_encode(hmac_sha256(Bytes(131, 0xaa),
                                   as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    Bytes salt, ikm, info;
    std::size_t length;
    const char* okm;
  };
  // The lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42 is 32 +
  // 10 and 82 is 32 + 32 + 18. The case without a salt relies on HKDF putting 32 zero bytes in its
  // place.
  const Case cases[] = {
      {unhex("000102030405060708090a0b0c"), Bytes(22, 0x0b), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x60, 0xb0), range_bytes(0x00, 0x50), range_bytes(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes{}, Bytes(22, 0x0b), Bytes{}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SecretBytes okm = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    EXPECT_EQ(hex_encode(okm.view()), c.okm);
  }
  // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the most it
  // can give. The two checks pin that limit from both sides.
  EXPECT_THROW(hkdf_sha256({}, Bytes(1), {}, 255 * 32 + 1), std::length_error);
  EXPECT_EQ(hkdf_sha256({}, Bytes(1), {}, 255 * 32).size(), 255u * 32);
}

// All four fields are hex, the message too: "72" is the single byte 0x72, not two characters.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    auto key = ed25519_from_seed(unhex(c.seed));
    EXPECT_EQ(hex_encode(key.public_key()), c.public_key);
    Bytes msg = unhex(c.message);
    // Ed25519 derives its nonce from the key and the message, so signing is repeatable and the
    // signature can be compared with a literal.
    auto sig = key.sign(msg);
    EXPECT_EQ(hex_encode(sig), c.signature);
    EXPECT_TRUE(ed25519_verify_strict(key.public_key(), msg, sig));
    Bytes other = msg;
    // The original message stays a prefix of the altered one, so a verifier that overlooked the
    // extra byte would be caught.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify_strict(key.public_key(), other, sig));
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = ed25519_generate();
  auto b = ed25519_generate();
  EXPECT_EQ(a.seed.size(), 32u);
  EXPECT_NE(a.public_key(), b.public_key());
  auto sig = a.sign(as_bytes("hello"));
  EXPECT_TRUE(ed25519_verify_strict(a.public_key(), as_bytes("hello"), sig));
  EXPECT_FALSE(ed25519_verify_strict(b.public_key(), as_bytes("hello"), sig));
  // A seed one byte short must throw, not be padded.
  EXPECT_THROW(ed25519_from_seed(Bytes(31)), std::invalid_argument);
}

TEST(AesGcm, KnownAnswers) {
  // All-zero key, nonce and one zero block (the classic AES-256-GCM test case).
  EXPECT_EQ(hex_encode(aes256gcm_seal(Bytes(32), Bytes(12), Bytes(16))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  // Computed with python3-cryptography's AESGCM.
  Bytes key = range_bytes(0, 32);
  Bytes nonce = range_bytes(0, 12);
  // The result is the ciphertext followed by a 16-byte tag: 21 bytes of text give 37 bytes, or 74
  // hex digits. The header is authenticated but not stored in it, so opening needs it again.
  Bytes sealed = aes256gcm_seal(key, nonce, as_bytes("morvid clinic records"), as_bytes("header"));
  EXPECT_EQ(hex_encode(sealed), "2a6da46dac81e278e128f9e2d2c90a08e0b9f55083bb6c3cca74fa55e014196b502f17bdcf");
  auto opened = aes256gcm_open(key, nonce, sealed, as_bytes("header"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "morvid clinic records");
}

TEST(AesGcm, OpenRefusesAnyChange) {
  Bytes key = range_bytes(0, 32);
  Bytes nonce = range_bytes(0, 12);
  Bytes sealed = aes256gcm_seal(key, nonce, as_bytes("payload"), as_bytes("aad"));
  // Seven bytes of ciphertext and 16 of tag make 23 positions. Each round starts from a fresh
  // copy, so exactly one bit differs.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_open(key, nonce, changed, as_bytes("aad")).has_value()) << i;
  }
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, as_bytes("aaD")).has_value());
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed).has_value());
  // Shorter than the tag itself, so there is no ciphertext length to compute: 15 - 16 would wrap
  // in an unsigned size.
  EXPECT_FALSE(aes256gcm_open(key, nonce, Bytes(15)).has_value());
  Bytes empty_sealed = aes256gcm_seal(key, nonce, {});
  EXPECT_EQ(empty_sealed.size(), 16u);
  // Opening an empty text succeeds with an empty value, so callers must tell failure by
  // has_value(), not by emptiness.
  auto empty = aes256gcm_open(key, nonce, empty_sealed);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  // "abc" is a prefix of "abcd", so comparing only the shorter length would wrongly call them
  // equal.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abcd")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace morvid::crypto
