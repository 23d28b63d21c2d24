/*
 * Exercises the sealed hand-over from host to joiner: the certificate and database password become
 * compact JSON, are sealed under a 32-byte key and travel as hex. Opening reverses this in fixed
 * stages, key length, hex, blob length, decryption, and each stage has its own error text. Parsing
 * is a separate step after opening, and its failures share one text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "common/hex.h"
#include "pairing_server/handover.h"

using namespace morvid;
using namespace morvid::pairing_server;

namespace {

std::vector<std::uint8_t> key_of(std::size_t n, std::uint8_t fill = 7) { return std::vector<std::uint8_t>(n, fill); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Handover, SealedPlaintextIsTheCompactObjectCertificateFirst) {
  const auto key = key_of(32);
  Result<std::string> blob = seal_host_handover(key, HostHandover{"ab01", SecretBytes(std::string_view("clinic pass"))});
  ASSERT_TRUE(blob.ok());
  const std::string expected = R"({"certificate":"ab01","db_password":"clinic pass"})";
  // Adds a 12-byte nonce and a 16-byte tag to the text, then doubles for hex: 50 characters of
  // JSON give 2 * (28 + 50) = 156 digits.
  EXPECT_EQ(blob->size(), 2 * (28 + expected.size()));
  EXPECT_EQ(*blob, hex_encode(*hex_decode(*blob)));  // lower case

  Result<std::vector<std::uint8_t>> plain = open_sealed_blob(key, *blob);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), expected);
  // A fresh nonce every time.
  EXPECT_NE(*seal_host_handover(key, HostHandover{"ab01", SecretBytes(std::string_view("clinic pass"))}), *blob);
}

TEST(Handover, OpenFailuresInTheirOrder) {
  const auto key = key_of(32);
  const std::string good = *seal_host_handover(key, HostHandover{"c", SecretBytes(std::string_view("p"))});
  std::string flipped = good;
  // Digit 30 belongs to byte 15, past the 12 nonce bytes, so the ciphertext is what changes.
  // Choosing between '0' and '1' guarantees a different digit that is still valid hex.
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::size_t key_size;
    std::string blob;
    std::string_view error;  // empty: opens
  };
  // A blob too short to hold the nonce gets its own text: 22 digits are 11 bytes. From 12 bytes on
  // a missing or partial tag counts as a failed decryption. Upper-case hex opens like lower case.
  const std::vector<Case> cases = {
      {31, "not hex at all", kKeyTooShortText},  // the key is checked before the blob
      {0, good, kKeyTooShortText},
      {32, "abc", kBlobHexText},
      {32, "zz" + good.substr(2), kBlobHexText},
      {32, "", kBlobTooShortText},
      {32, std::string(22, 'a'), kBlobTooShortText},
      {32, std::string(24, 'a'), kDecryptFailedText},  // 12 bytes: nonce only
      {32, std::string(54, 'a'), kDecryptFailedText},  // 27 bytes: shorter than nonce + tag
      {32, flipped, kDecryptFailedText},
      {32, good, ""},
      {32, upper, ""},
      {33, good, ""},  // only the first 32 bytes are the key
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> k = key_of(c.key_size);
    Result<std::vector<std::uint8_t>> out = open_sealed_blob(k, c.blob);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << c.blob << ": " << out.error();
    } else {
      ASSERT_FALSE(out.ok()) << c.blob;
      EXPECT_EQ(out.error(), c.error) << c.blob;
    }
  }
  // Sealed under another key.
  auto other = open_sealed_blob(key_of(32, 8), good);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kDecryptFailedText);
}

TEST(Handover, ReadingTheHandover) {
  // Key order, surrounding spaces and extra members do not matter; both strings have to be there.
  auto ok = parse_host_handover(bytes(R"( {"db_password":"pw","extra":1,"certificate":"00ff"} )"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->db_password.view(), "pw");
  EXPECT_EQ(ok->certificate, "00ff");

  // Missing or mistyped members, a non-object, empty input, trailing text and invalid UTF-8 all
  // lead to the one version-skew message.
  for (std::string_view text : {R"({"db_password":"pw"})", R"({"db_password":"pw","certificate":5})",
                                R"({"certificate":"c","db_password":null})", R"(["pw","c"])", "\"pw\"", "",
                                R"({"db_password":"pw","certificate":"c"} x)", "{\"db_password\":\"\xff\",\"certificate\":\"c\"}"}) {
    auto r = parse_host_handover(bytes(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), kVersionSkewText) << text;
  }
  EXPECT_NE(kVersionSkewText.find("pre-32.2 build) \xe2\x80\x94 re-pair after updating the host"), std::string_view::npos);
}

TEST(Handover, ReplyAndResultShapes) {
  EXPECT_EQ(write_encrypted_key_reply("00aa").dump(), R"({"encrypted_key":"00aa"})");
  EXPECT_EQ(build_decrypt_key_result("pw", "cert").dump(), R"({"certificate":"cert","db_password":"pw"})");
  EXPECT_EQ(build_host_handover("pw", "cert").dump(), R"({"certificate":"cert","db_password":"pw"})");
}
