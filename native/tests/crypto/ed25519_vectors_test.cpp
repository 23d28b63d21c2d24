// The strict Ed25519 rule against edge vectors computed without libsodium (strict_vectors.py:
// plain Python point arithmetic, honest signatures from python3-cryptography, and the published
// vectors of "Taming the many EdDSAs"): small-order R and A in every spelling, S at and above L,
// S + L, keys and commitments with a torsion part, non-canonical and undecodable points. The
// library's own crypto_sign_verify_detached gives the rule's verdict on every one, which is why
// the hub verifies with it alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/crypto.h"
#include "common/hex.h"

namespace morvid::crypto {
namespace {

nlohmann::json strict_vectors() {
  const std::string cmd = std::string("/usr/bin/python3 ") + MORVID_STRICT_VECTORS;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  return nlohmann::json::parse(out);
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
  auto bytes = hex_decode(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TEST(Ed25519Vectors, TheLibraryGivesTheStrictVerdictOnEveryEdgeVector) {
  const nlohmann::json vectors = strict_vectors();
  ASSERT_GE(vectors.size(), 80u);
  ASSERT_TRUE(ed25519_library_is_strict());

  std::size_t lax_only = 0, accepted = 0, taming = 0;
  for (const auto& v : vectors) {
    const std::string name = v["name"];
    SCOPED_TRACE(name);
    const auto key = fixed<32>(v["key"]);
    const auto sig = fixed<64>(v["sig"]);
    const Bytes msg = hex_decode(v["msg"].get<std::string>()).value_or(Bytes{});
    const bool strict = v["strict"];

    const bool library = crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
    EXPECT_EQ(library, strict);
    EXPECT_EQ(ed25519_verify_strict(key, msg, sig), strict);
    EXPECT_EQ(ed25519_point_decodes(key), v["key_decodes"].get<bool>());
    EXPECT_EQ(ed25519_point_decodes(fixed<32>(v["sig"].get<std::string>().substr(0, 64))),
              v["r_decodes"].get<bool>());

    if (v["lax"] && !strict) ++lax_only;
    if (strict) ++accepted;
    if (name.rfind("Taming the many EdDSAs", 0) == 0) ++taming;
  }
  // The table is worth something only if a verifier without the strict checks would take many
  // of its forgeries, and if it also holds signatures the rule accepts.
  EXPECT_GE(lax_only, 30u);
  EXPECT_GE(accepted, 8u);
  EXPECT_EQ(taming, 12u);
}

}  // namespace
}  // namespace morvid::crypto
