/*
 * Tests the SPAKE2 exchange against the published Python library, against itself and against fixed
 * vectors. Each side starts with a PIN, sends its message, and finishes with the other's message
 * to get a 32-byte key, which matches when the PINs do. Some tests run Python as a child process,
 * while the known answers replace the random source to make the messages repeatable. The last test
 * fixes the order in which bad messages are refused.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "pairing_server/spake2.h"
#include "test_support.h"

using namespace morvid;
using namespace morvid::pairing_server;

namespace {

// A vector, so that the tests can cut, extend or alter a copy of the message.
std::vector<std::uint8_t> bytes_of(const Spake2Message& m) { return {m.begin(), m.end()}; }

std::string key_hex(const SecretBytes& key) { return hex_encode(std::span<const std::uint8_t>(key.data(), key.size())); }

// The published library plays the other side: it finishes with our message and answers its own.
nlohmann::json python_peer(const std::string& password, const Spake2Message& ours) {
  int code = 0;
  // The password goes into the command line without quotes, so it must be a plain word such as a
  // row of digits.
  std::string out = pairing_test::run_capture(
      "/usr/bin/python3 " + pairing_test::test_script("spake2_peer.py") + " " + password + " " + hex_encode(ours), &code);
  EXPECT_EQ(code, 0) << out;
  return nlohmann::json::parse(out);
}

// Hands out fixed bytes in order, as the library's entropy function does in its own tests.
struct FixedEntropy {
  // Replaces the random source for as long as the object lives, so it belongs in a narrow scope.
  // The position carries on from one draw to the next.
  explicit FixedEntropy(std::vector<std::uint8_t> bytes) {
    set_random_source_for_tests([bytes = std::move(bytes), pos = std::size_t{0}](std::span<std::uint8_t> out) mutable {
      // Wraps at the end: after 64 bytes the next draw begins again at the first.
      for (auto& b : out) b = bytes[pos++ % bytes.size()];
    });
  }
  // Puts the normal source back even when a test leaves its scope early.
  ~FixedEntropy() { set_random_source_for_tests(nullptr); }
};

// 64 bytes counting upwards: 0x00 gives 00..3f and 0x40 gives 40..7f.
std::vector<std::uint8_t> counting_bytes(std::uint8_t from) {
  std::vector<std::uint8_t> v(64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

}  // namespace

TEST(Spake2, BlindingElementAndIdentityMatchThePublishedDefinition) {
  int code = 0;
  std::string s = pairing_test::run_capture(
      "/usr/bin/python3 -c 'from spake2.parameters.ed25519 import ParamsEd25519 as P; print(P.S.to_bytes().hex())'",
      &code);
  ASSERT_EQ(code, 0);
  // Python's print ends with a newline, so one is added to our side.
  EXPECT_EQ(hex_encode(spake2_detail::blinding_element()) + "\n", s);
  // The length of "morvid-pair-v1"; a terminating zero counted by mistake would make it 15 and
  // change each key.
  EXPECT_EQ(kSpake2Identity.size(), 14u);
}

TEST(Spake2, InteropsWithThePublishedLibraryBothWays) {
  Spake2Start ours = spake2_start("042917");
  EXPECT_EQ(ours.message[0], 0x53);
  nlohmann::json peer = python_peer("042917", ours.message);
  auto peer_msg = *hex_decode(peer["msg"].get<std::string>());
  // One side byte and a 32-byte point.
  ASSERT_EQ(peer_msg.size(), 33u);
  // The state is moved in, so each start can be finished once.
  Result<SecretBytes> key = spake2_finish(std::move(ours.state), peer_msg);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), 32u);
  // Equal keys show that both sides hash the same transcript, not just that they agree on a point.
  EXPECT_EQ(key_hex(*key), peer["key"].get<std::string>());
}

// Finishing cannot tell a wrong PIN; the keys merely differ. That is why the pairing routes ask
// for a proof afterwards.
TEST(Spake2, DifferentPinsGiveDifferentKeysWithoutAFailure) {
  Spake2Start ours = spake2_start("111111");
  nlohmann::json peer = python_peer("111112", ours.message);
  Result<SecretBytes> key = spake2_finish(std::move(ours.state), *hex_decode(peer["msg"].get<std::string>()));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(key_hex(*key), peer["key"].get<std::string>());
}

TEST(Spake2, TwoOfOurOwnSidesAgree) {
  Spake2Start a = spake2_start("987654");
  Spake2Start b = spake2_start("987654");
  // The PIN is the same, but each start draws its own randomness, so the messages differ.
  EXPECT_NE(bytes_of(a.message), bytes_of(b.message));
  auto ka = spake2_finish(std::move(a.state), b.message);
  auto kb = spake2_finish(std::move(b.state), a.message);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(key_hex(*ka), key_hex(*kb));
}

// Vector made by the published library with entropy bytes 00..3f for one side and 40..7f for
// the other, password "123456", identity "morvid-pair-v1".
TEST(Spake2, KnownAnswerWithInjectedRandomSource) {
  const std::string msg_1 = "53f2c794a0c97063eef23046ce3c0a40f26ee15bddddb8077318c04150bcc61ea4";
  const std::string msg_2 = "53ce521d76af96b3b0993d78503e1aff43955a7101bb17e80775775c6a40af138b";
  const std::string key = "8829b0d738e2a123501d0cdfb2a4a18134f929c54ef909681661bc1abaf1ebdd";
  // The peer's message made with a different PIN, and below it the key our side must then reach.
  const std::string msg_other_pin = "53a508adcb1dea2e243199247766882e68eca9b1489928333392f8385e6491626d";
  const std::string key_other_pin = "037008110cfbeee12808ce043c4b234ca77e93086459785df82b926bdee91611";

  // Declared outside the blocks so that the starts outlive the fixed random source that made them.
  std::optional<Spake2Start> first, second, third;
  {
    FixedEntropy entropy(counting_bytes(0x00));
    first.emplace(spake2_start("123456"));
    // A second start for the same side, needed because finishing with msg_2 uses up the first
    // one's state.
    third.emplace(spake2_start("123456"));
  }
  {
    FixedEntropy entropy(counting_bytes(0x40));
    second.emplace(spake2_start("123456"));
  }
  EXPECT_EQ(hex_encode(first->message), msg_1);
  EXPECT_EQ(hex_encode(second->message), msg_2);

  // Each side finishes with the other's message, and both must reach the same published key.
  auto k1 = spake2_finish(std::move(first->state), *hex_decode(msg_2));
  auto k2 = spake2_finish(std::move(second->state), *hex_decode(msg_1));
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(key_hex(*k1), key);
  EXPECT_EQ(key_hex(*k2), key);
  auto k3 = spake2_finish(std::move(third->state), *hex_decode(msg_other_pin));
  ASSERT_TRUE(k3.ok());
  EXPECT_EQ(key_hex(*k3), key_other_pin);
}

// Length is checked first, then the side byte, then the point. Cases with two faults show which
// one is reported.
TEST(Spake2, FinishFailuresInTheirOrder) {
  Spake2Start peer = spake2_start("123456");
  std::vector<std::uint8_t> good = bytes_of(peer.message);
  std::vector<std::uint8_t> bad_point = good;
  bad_point[1] = 2;  // y = 2 ...
  std::fill(bad_point.begin() + 2, bad_point.end(), 0);  // ... is not on the curve
  // The neutral element, encoded as y = 1. It lies on the curve but is refused, since it would add
  // nothing secret to the key.
  std::vector<std::uint8_t> neutral(33, 0);
  neutral[0] = 0x53;
  neutral[1] = 1;

  struct Case {
    std::vector<std::uint8_t> message;
    const char* error;
  };
  auto with_side = [](std::vector<std::uint8_t> m, std::uint8_t side) {
    m[0] = side;
    return m;
  };
  // Cuts to 32 bytes or pads with a zero to 34, one off the right length on either side.
  auto resized = [](std::vector<std::uint8_t> m, std::size_t n) {
    m.resize(n, 0);
    return m;
  };
  const std::vector<Case> cases = {
      {{}, "invalid length"},
      {resized(good, 32), "invalid length"},
      {resized(good, 34), "invalid length"},
      {resized(with_side(bad_point, 0x41), 34), "invalid length"},  // length before side
      {with_side(good, 0x41), "bad side"},
      {with_side(good, 0x42), "bad side"},
      {with_side(bad_point, 0x41), "bad side"},  // side before the point
      {bad_point, "corrupt message"},
      {neutral, "corrupt message"},
  };
  for (const Case& c : cases) {
    // Finishing consumes the state even when it fails, so each case needs a start of its own.
    Spake2Start mine = spake2_start("123456");
    Result<SecretBytes> key = spake2_finish(std::move(mine.state), c.message);
    ASSERT_FALSE(key.ok()) << hex_encode(c.message);
    EXPECT_EQ(key.error(), c.error) << hex_encode(c.message);
  }
}
