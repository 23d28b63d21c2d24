// Hex text, the certificate's binary and text forms, its decoder, issuing and verification.
#include "device_auth/device_cert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "device_auth/byte_writer.h"
#include "device_auth/cert_cache.h"

namespace morvid::device_auth {
namespace {

// Checks a device certificate from its bytes up: hex text, the layout of the binary and signed
// forms, decoding, verification against a clinic key, and the cache of verified certificates. The
// helpers share one clinic key and one device key, each made on first use, and build the same
// sample certificate on each call. Tests damage a copy of that sample or its encoding and check
// which step refuses it. Decoding judges form only; the signature counts only in verification,
// after the id checks.
const SigningKey& clinic_key() {
  static const SigningKey key = derive_clinic_signing_key("clinic password");
  return key;
}
const SigningKey& device_key() {
  static const SigningKey key = SigningKey::from_seed(crypto::Bytes(32, 0x42));
  return key;
}

// Ed25519 signing is deterministic, so separate calls give equal certificates; several tests
// compare one call's result with another's.
DeviceCert sample_cert() { return issue_device_cert(clinic_key(), "mv-ABCD-EFGH-JKMN", "device-1", device_key().public_key()); }

TEST(Hex, EncodeAndDecodeRules) {
  EXPECT_EQ(hex_encode(crypto::Bytes{0x00, 0xab, 0x0f}), "00ab0f");
  // Empty text is valid hex for no bytes, so the result holds an empty value and is not a failure.
  ASSERT_TRUE(hex_decode("").has_value());
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_EQ(*hex_decode("aBcD"), (crypto::Bytes{0xab, 0xcd}));
  EXPECT_EQ(*hex_decode("ABCD"), *hex_decode("abcd"));
  // Signs and leading spaces are listed because common number parsers accept them. The two-byte
  // UTF-8 texts have an even length, so they must fail on their characters, not on the length
  // rule.
  for (const char* bad : {"abc", "+1", "-1", " a", "0g", "zz", "\xc3\xa9", "ab\xc3\xa9"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(DeviceCert, BinaryFormLayout) {
  DeviceCert cert = sample_cert();
  crypto::Bytes bytes = device_cert_bytes(cert);
  // 104 is two 4-byte length prefixes, a 32-byte key and a 64-byte signature. With ids of 17 and 8
  // bytes the total is 129.
  ASSERT_EQ(bytes.size(), 104u + 17 + 8);
  // Prefixes are big-endian byte counts: 0x11 is 17. The second prefix therefore starts at 4 + 17
  // = 21, the key at 21 + 4 + 8 = 33 and the signature at 33 + 32 = 65.
  EXPECT_EQ(hex_encode(crypto::ByteView(bytes).first(4)), "00000011");
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 21), "mv-ABCD-EFGH-JKMN");
  EXPECT_EQ(hex_encode(crypto::ByteView(bytes).subspan(21, 4)), "00000008");
  EXPECT_EQ(std::memcmp(bytes.data() + 33, cert.public_key.data(), 32), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 65, cert.signature.data(), 64), 0);
  EXPECT_EQ(encode_device_cert(cert), hex_encode(bytes));
  EXPECT_EQ(encode_device_cert_owned(sample_cert()), hex_encode(bytes));
}

TEST(DeviceCert, TranscriptLayout) {
  crypto::Bytes t = device_cert_transcript("ab", "xyz", device_key().public_key());
  // The fixed 69 bytes are four 4-byte prefixes, the 21-byte label and the 32-byte key. Unlike in
  // the binary form, the key has a length prefix here.
  ASSERT_EQ(t.size(), 69u + 2 + 3);
  EXPECT_EQ(hex_encode(crypto::ByteView(t).first(4)), "00000015");
  EXPECT_EQ(std::string(t.begin() + 4, t.begin() + 25), "morvid-device-cert-v1");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(25, 6)), "000000026162");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(31, 7)), "0000000378797a");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(38, 4)), "00000020");
  EXPECT_EQ(std::memcmp(t.data() + 42, device_key().public_key().data(), 32), 0);
}

TEST(DeviceCert, EmptyTextsRoundTrip) {
  DeviceCert cert = issue_device_cert(clinic_key(), "", "", device_key().public_key());
  const std::string text = encode_device_cert(cert);
  // With both ids empty only the fixed 104 bytes remain, and hex doubles them to 208 characters.
  EXPECT_EQ(text.size(), 208u);
  auto back = decode_device_cert(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cert);
}

// Hex of a binary form: the two prefixed strings, then `tail` bytes.
std::string with_tail(std::string_view clinic, std::string_view device, std::size_t tail) {
  crypto::Bytes b;
  detail::put_prefixed(b, clinic);
  detail::put_prefixed(b, device);
  // Byte i has the value i, so tails of 96 and 97 bytes agree in their first 96, which the
  // comparison in the decoder test relies on.
  for (std::size_t i = 0; i < tail; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return hex_encode(b);
}

TEST(DeviceCert, DecoderTable) {
  const std::string good = encode_device_cert(sample_cert());
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Adding this length to the 4 bytes already read would wrap to 3 in 32-bit arithmetic, so a
  // bounds check has to compare it with the bytes that remain.
  crypto::Bytes huge_prefix = {0xff, 0xff, 0xff, 0xff};
  crypto::Bytes short_prefix = {0x00, 0x00, 0x01};
  crypto::Bytes bad_utf8;
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  detail::put_prefixed(bad_utf8, std::string_view("\xc3\x28", 2));
  detail::put_prefixed(bad_utf8, std::string_view("d"));
  // Room for key and signature is supplied, so that the bad text is the only ground for refusal.
  bad_utf8.resize(bad_utf8.size() + 96);
  crypto::Bytes overlong;  // an overlong encoding of '/'
  detail::put_prefixed(overlong, std::string_view("c"));
  detail::put_prefixed(overlong, std::string_view("\xc0\xaf", 2));
  overlong.resize(overlong.size() + 96);
  // The first string is sound here, which shows that the second length is checked against what is
  // left after it.
  crypto::Bytes device_prefix_too_long;
  detail::put_prefixed(device_prefix_too_long, std::string_view("c"));
  detail::put_u32(device_prefix_too_long, 0x7fffffff);
  device_prefix_too_long.resize(device_prefix_too_long.size() + 96);

  struct Row {
    const char* name;
    std::string text;
    bool decodes;
  };
  const Row rows[] = {
      {"canonical", good, true},
      {"upper case", upper, true},
      {"odd length", good.substr(1), false},
      {"non-ASCII", good.substr(2) + "\xc3\xa9", false},
      {"not hex", "zz" + good.substr(2), false},
      {"white space", good + "\n", false},
      {"empty", "", false},
      {"length prefix 2^32-1", hex_encode(huge_prefix), false},
      {"length prefix 2^32-1 with bytes", hex_encode(huge_prefix) + std::string(400, '0'), false},
      {"second prefix too long", hex_encode(device_prefix_too_long), false},
      {"three bytes of prefix", hex_encode(short_prefix), false},
      {"invalid UTF-8", hex_encode(bad_utf8), false},
      {"overlong UTF-8", hex_encode(overlong), false},
      {"95 bytes after the strings", with_tail("c", "d", 95), false},
      {"96 bytes after the strings", with_tail("c", "d", 96), true},
      {"97 bytes after the strings", with_tail("c", "d", 97), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_device_cert(row.text).has_value(), row.decodes) << row.name;
  }
  EXPECT_EQ(*decode_device_cert(upper), sample_cert());
  // Bytes beyond the signature are ignored, so different texts can decode to one certificate.
  // Equal certificates therefore do not imply equal texts.
  EXPECT_EQ(*decode_device_cert(with_tail("c", "d", 97)), *decode_device_cert(with_tail("c", "d", 96)));
  EXPECT_EQ(*decode_device_cert(good + "00ff00"), sample_cert());
}

TEST(DeviceCert, ReadPrefixedStringAdvancesTheCursor) {
  crypto::Bytes b;
  detail::put_prefixed(b, std::string_view("one"));
  detail::put_prefixed(b, std::string_view(""));
  std::size_t cursor = 0;
  // The cursor moves past the prefix and the text: 4 + 3 = 7, then 4 + 0 = 11, which is the end of
  // the buffer.
  EXPECT_EQ(read_prefixed_string(b, cursor), "one");
  EXPECT_EQ(cursor, 7u);
  EXPECT_EQ(read_prefixed_string(b, cursor), "");
  EXPECT_EQ(cursor, 11u);
  EXPECT_FALSE(read_prefixed_string(b, cursor).has_value());
  // A failed read leaves the cursor where it was.
  EXPECT_EQ(cursor, 11u);
}

// An unexpected acceptance is recorded as a failure and yields the zero value, EmptyDeviceId;
// calling `std::get` without the check would throw instead.
DeviceCertError error_of(const std::variant<std::string, DeviceCertError>& r) {
  EXPECT_TRUE(std::holds_alternative<DeviceCertError>(r));
  return std::holds_alternative<DeviceCertError>(r) ? std::get<DeviceCertError>(r) : DeviceCertError{};
}

TEST(DeviceCert, VerifyAcceptsIssued) {
  auto r = verify_device_cert(clinic_key().verifying_key(), sample_cert(), "mv-ABCD-EFGH-JKMN");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "device-1");
}

TEST(DeviceCert, VerifyRefusalOrder) {
  const VerifyingKey& key = clinic_key().verifying_key();
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(DeviceCertError::EmptyDeviceId), 0);
  EXPECT_EQ(static_cast<int>(DeviceCertError::ClinicMismatch), 1);
  EXPECT_EQ(static_cast<int>(DeviceCertError::BadCertSignature), 2);

  // This certificate has three faults: an empty device id, the wrong clinic and a signature that
  // no longer matches. The first check in order must decide the answer.
  DeviceCert empty_device = sample_cert();
  empty_device.device_id.clear();
  EXPECT_EQ(error_of(verify_device_cert(key, empty_device, "other-clinic")), DeviceCertError::EmptyDeviceId);

  DeviceCert bad_sig = sample_cert();
  bad_sig.signature[0] ^= 1;
  // With two faults left, the clinic mismatch is reported before the signature; only a matching
  // clinic id lets the bad signature show.
  EXPECT_EQ(error_of(verify_device_cert(key, bad_sig, "other-clinic")), DeviceCertError::ClinicMismatch);
  EXPECT_EQ(error_of(verify_device_cert(key, bad_sig, "mv-ABCD-EFGH-JKMN")), DeviceCertError::BadCertSignature);

  // Clinic ids are compared exactly: neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(error_of(verify_device_cert(key, sample_cert(), "mv-abcd-efgh-jkmn")), DeviceCertError::ClinicMismatch);
  EXPECT_EQ(error_of(verify_device_cert(key, sample_cert(), "mv-ABCD-EFGH-JKMN ")), DeviceCertError::ClinicMismatch);

  const SigningKey other = derive_clinic_signing_key("another password");
  EXPECT_EQ(error_of(verify_device_cert(other.verifying_key(), sample_cert(), "mv-ABCD-EFGH-JKMN")),
            DeviceCertError::BadCertSignature);
}

TEST(DeviceCert, AnyChangedByteBreaksTheSignature) {
  const VerifyingKey& key = clinic_key().verifying_key();
  const DeviceCert cert = sample_cert();
  for (std::size_t i = 0; i < cert.clinic_id.size(); ++i) {
    DeviceCert c = cert;
    c.clinic_id[i] ^= 0x01;
    // The changed id is also passed as the expected one. Otherwise the clinic check would answer
    // first and the signature would never be tested.
    EXPECT_EQ(error_of(verify_device_cert(key, c, c.clinic_id)), DeviceCertError::BadCertSignature) << i;
  }
  for (std::size_t i = 0; i < cert.device_id.size(); ++i) {
    DeviceCert c = cert;
    c.device_id[i] ^= 0x01;
    EXPECT_EQ(error_of(verify_device_cert(key, c, cert.clinic_id)), DeviceCertError::BadCertSignature) << i;
  }
  for (std::size_t i = 0; i < cert.public_key.size(); ++i) {
    DeviceCert c = cert;
    c.public_key[i] ^= 0x01;
    EXPECT_EQ(error_of(verify_device_cert(key, c, cert.clinic_id)), DeviceCertError::BadCertSignature) << i;
  }
}

TEST(DeviceCert, SignatureWithSPlusLIsRefused) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature, stored little-endian. Adding the group order L leaves
  // the curve equation true, so only a range check on S can refuse the result.
  DeviceCert c = sample_cert();
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Byte-wise addition with carry: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. A signer's S
    // is below L, so the sum fits in 32 bytes and no final carry is lost.
    unsigned v = c.signature[32 + i] + kL[i] + carry;
    c.signature[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_EQ(error_of(verify_device_cert(clinic_key().verifying_key(), c, c.clinic_id)),
            DeviceCertError::BadCertSignature);
}

// The reading in place gives what the decoder gives; the bytes it names stop at the signature.
TEST(DeviceCert, ReadInPlaceMatchesTheDecoder) {
  const DeviceCert cert = sample_cert();
  crypto::Bytes bytes = device_cert_bytes(cert);
  const std::size_t whole = bytes.size();
  bytes.push_back(0x00);  // what a text may carry after the signature
  const auto view = read_device_cert(bytes);
  ASSERT_TRUE(view.has_value());
  // The extra byte must not count as part of the certificate.
  EXPECT_EQ(view->bytes.size(), whole);
  EXPECT_EQ(view->clinic_id, cert.clinic_id);
  EXPECT_EQ(view->device_id, cert.device_id);
  const DeviceCert owned = view->owned();
  EXPECT_EQ(owned.public_key, cert.public_key);
  EXPECT_EQ(owned.signature, cert.signature);
  // Tries prefixes of 0, 7, 14 and so on up to 126 of the 129 bytes; a certificate cut short
  // anywhere among them must not be read.
  for (std::size_t cut = 0; cut < whole; cut += 7) {
    EXPECT_FALSE(read_device_cert(crypto::ByteView(bytes).first(cut)).has_value()) << cut;
  }
}

// A remembered certificate is found again only under the same clinic key and with exactly its
// bytes: another clinic key, one byte changed, a byte more or less all miss.
TEST(VerifiedCertCache, FindsOnlyTheSameKeyAndBytes) {
  VerifiedCertCache cache(4);
  const VerifyingKey clinic = clinic_key().verifying_key();
  const VerifyingKey other_clinic = derive_clinic_signing_key("another password").verifying_key();
  const crypto::Bytes bytes = device_cert_bytes(sample_cert());
  cache.remember(clinic, bytes, VerifiedCert{"device-1", device_key().verifying_key()});

  const auto hit = cache.find(clinic, bytes);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->device_id, "device-1");
  EXPECT_FALSE(cache.find(other_clinic, bytes).has_value());
  // The loop also covers the signature bytes, so a certificate with the same ids and key but
  // another signature is not taken for the remembered one.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    crypto::Bytes changed = bytes;
    changed[i] ^= 0x01;
    EXPECT_FALSE(cache.find(clinic, changed).has_value()) << i;
  }
  crypto::Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(cache.find(clinic, longer).has_value());
  EXPECT_FALSE(cache.find(clinic, crypto::ByteView(bytes).first(bytes.size() - 1)).has_value());
  EXPECT_FALSE(cache.find(clinic, crypto::ByteView()).has_value());
}

// The least recently used goes first; a look-up counts as a use.
TEST(VerifiedCertCache, KeepsTheMostRecentlyUsed) {
  VerifiedCertCache cache(2);
  const VerifyingKey clinic = clinic_key().verifying_key();
  // The certificates differ in device id and hence in signature, giving three separate entries for
  // a cache that holds two.
  auto bytes_of = [](const char* device) {
    return device_cert_bytes(issue_device_cert(clinic_key(), "mv-ABCD-EFGH-JKMN", device, device_key().public_key()));
  };
  const crypto::Bytes a = bytes_of("a"), b = bytes_of("b"), c = bytes_of("c");
  cache.remember(clinic, a, VerifiedCert{"a", device_key().verifying_key()});
  cache.remember(clinic, b, VerifiedCert{"b", device_key().verifying_key()});
  // This look-up is part of the set-up: it makes `b` the least recently used, so adding `c` drops
  // `b`. Without it `a` would go.
  ASSERT_TRUE(cache.find(clinic, a).has_value());
  cache.remember(clinic, c, VerifiedCert{"c", device_key().verifying_key()});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find(clinic, a).has_value());
  EXPECT_FALSE(cache.find(clinic, b).has_value());
  EXPECT_TRUE(cache.find(clinic, c).has_value());
}

}  // namespace
}  // namespace morvid::device_auth
