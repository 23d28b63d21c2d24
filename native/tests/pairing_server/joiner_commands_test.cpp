/*
 * Plays both ends of a pairing to test the joiner's commands. A start turns the PIN into a token
 * and a first message, a derive combines the hub's reply with the stored state into a key, and the
 * key then yields a proof or opens the sealed hand-over. The steps share one session table indexed
 * by token, and their order is enforced: the state is good for one derive and the key for one
 * decrypt, even if that fails. The Host helper runs the real counterpart, so a hand-over that
 * opens shows that both keys agree.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/log.h"
#include "pairing_server/handover.h"
#include "pairing_server/joiner_commands.h"
#include "pairing_server/key_proof.h"

using namespace morvid;
using namespace morvid::pairing_server;
using Json = nlohmann::json;

namespace {

// Collects what the commands print to standard output.
struct StdoutCapture {
  StdoutCapture() {
    // The sink holds this, so the object must stay where it was built. The old sink is saved
    // because captures nest: a test's own capture takes over from the fixture's quiet and gives it
    // back at the end of its scope.
    previous = log::set_stream_sink([this](bool is_stderr, std::string_view line) {
      std::lock_guard lock(mutex);
      (is_stderr ? err : out).emplace_back(line);
    });
  }
  ~StdoutCapture() { log::set_stream_sink(previous); }
  log::StreamSink previous;
  // Guards both vectors, since commands called from several threads may log at the same time.
  std::mutex mutex;
  std::vector<std::string> out, err;
};

// The hub's side of one exchange: started with pin, finished with the joiner's message.
struct Host {
  // Each Host makes one exchange; the message goes to the joiner and the state waits for seal_for.
  explicit Host(std::string_view pin) : start(spake2_start(pin)) {}
  std::string msg_b_hex() const { return hex_encode(start.message); }
  std::string seal_for(const Json& started, const HostHandover& handover) {
    // Finishing moves the state out, so seal_for can be called once per Host.
    auto key = spake2_finish(std::move(start.state), *hex_decode(started["msg_a_hex"].get<std::string>()));
    EXPECT_TRUE(key.ok());
    return *seal_host_handover(std::span<const std::uint8_t>(key->data(), key->size()), handover);
  }
  Spake2Start start;
};

std::string token_of(const Json& started) { return started["session_token"].get<std::string>(); }

}  // namespace

class JoinerCommands : public ::testing::Test {
 protected:
  StdoutCapture quiet;  // keeps the commands' success lines out of the test output
  shell::Locked<JoinerInner> joiner;
};

TEST_F(JoinerCommands, PinIsTrimmedOfUnicodeWhiteSpaceAndMustBeSixAsciiDigits) {
  // The literals are split before the digits because a \x escape swallows every hex digit that
  // follows: "\xa0123456" would be read as a single oversized escape.
  for (std::string pin : {"123456", "  123456\t", "\n\r\v\f123456", "\xc2\xa0" "123456\xe3\x80\x80",
                          "\xe2\x80\xa8" "123456\xe2\x81\x9f", "\xc2\x85\xe1\x9a\x80" "123456\xe2\x80\x8a\xe2\x80\xaf"}) {
    // A new Host for each PIN, because its state is used up by sealing.
    Host host("123456");
    auto started = pairing_start_join(joiner, pin);
    ASSERT_TRUE(started.ok()) << pin;
    // The password was the six digits alone: the keys agree and the hand-over opens.
    ASSERT_TRUE(pairing_derive_session(joiner, token_of(*started), host.msg_b_hex()).ok());
    std::string blob = host.seal_for(*started, HostHandover{"c", SecretBytes(std::string_view("p"))});
    EXPECT_TRUE(pairing_decrypt_key(joiner, token_of(*started), blob).ok()) << pin;
  }
  // The refusals include digits from other scripts. Three two-byte characters add up to six bytes,
  // so a bare length check would let them through. White space inside the PIN is not trimmed.
  for (std::string pin : {"12345", "1234567", "123 456", "12345a", "", "   ", "\xd9\xa1\xd9\xa2\xd9\xa3",
                          "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6",
                          "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", "12\xe2\x80\x83" "3456"}) {
    auto started = pairing_start_join(joiner, pin);
    ASSERT_FALSE(started.ok()) << pin;
    EXPECT_EQ(started.error(), kPinFormatText);
  }
}

TEST_F(JoinerCommands, StartGivesATokenAndMessageAndLogs) {
  StdoutCapture capture;
  // Leading zeros count, as the PIN is text and not a number. The same PIN twice must still give
  // different tokens and messages.
  auto a = pairing_start_join(joiner, "000123");
  auto b = pairing_start_join(joiner, "000123");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->dump().find("{\"msg_a_hex\":"), 0u);
  // The message is 33 bytes in hex: the leading 53, then 32 bytes for the group element.
  const std::regex token_re("[0-9a-f]{32}"), msg_re("53[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(token_of(*a), token_re));
  EXPECT_TRUE(std::regex_match((*a)["msg_a_hex"].get<std::string>(), msg_re));
  EXPECT_NE(token_of(*a), token_of(*b));
  EXPECT_NE((*a)["msg_a_hex"], (*b)["msg_a_hex"]);
  EXPECT_EQ(joiner.value.sessions.size(), 2u);
  ASSERT_EQ(capture.out.size(), 2u);
  EXPECT_EQ(capture.out[0],
            "[Morvid] {\"context\":\"pairing_server\",\"action\":\"joiner_start\",\"session_token\":\"" + token_of(*a) + "\"}");
}

TEST_F(JoinerCommands, DeriveRefusalsAndTheirEffects) {
  Host host("424242");
  auto started = pairing_start_join(joiner, "424242");
  ASSERT_TRUE(started.ok());
  const std::string token = token_of(*started);
  std::string upper_token = token;
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Bad hex is refused before the session is looked up, and leaves it started.
  for (std::string bad : {"abc", "zz", "53\xc3\xa9"}) {
    EXPECT_EQ(pairing_derive_session(joiner, token, bad).error(), kMsgBHexText);
    // An unknown token with bad hex still reports the hex error, which shows the order of the two
    // checks.
    EXPECT_EQ(pairing_derive_session(joiner, "no-such", bad).error(), kMsgBHexText);
  }
  EXPECT_EQ(pairing_derive_session(joiner, upper_token, host.msg_b_hex()).error(), "session " + upper_token + " not found");
  EXPECT_EQ(pairing_derive_session(joiner, " " + token, host.msg_b_hex()).error(), "session  " + token + " not found");

  // Upper-case hex reads like lower case.
  std::string upper_msg = host.msg_b_hex();
  for (char& c : upper_msg) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Installed after the refusals, so the single expected line belongs to the successful derive.
  StdoutCapture capture;
  auto derived = pairing_derive_session(joiner, token, upper_msg);
  ASSERT_TRUE(derived.ok()) << derived.error();
  EXPECT_TRUE(derived->is_null());
  ASSERT_EQ(capture.out.size(), 1u);
  EXPECT_EQ(capture.out[0], "[Morvid] {\"context\":\"pairing_server\",\"action\":\"joiner_derive_session\",\"session_token\":\"" + token + "\"}");

  // A second derive finds no state, and the first key stays usable.
  EXPECT_EQ(pairing_derive_session(joiner, token, host.msg_b_hex()).error(), kStateConsumedText);
  // Opening a blob sealed by the host shows that the refused second derive did not overwrite or
  // drop the key.
  std::string blob = host.seal_for(*started, HostHandover{"cert", SecretBytes(std::string_view("pw"))});
  auto opened = pairing_decrypt_key(joiner, token, blob);
  ASSERT_TRUE(opened.ok()) << opened.error();
}

TEST_F(JoinerCommands, FailedFinishSpendsTheSession) {
  auto started = pairing_start_join(joiner, "424242");
  const std::string token = token_of(*started);
  // An empty string is valid hex for zero bytes, so it passes the hex check and reaches the finish
  // step. By then the state has been taken out of the session, which is why the retry finds it
  // consumed.
  EXPECT_EQ(pairing_derive_session(joiner, token, "").error(), "SPAKE2 finish failed: invalid length");
  EXPECT_EQ(pairing_derive_session(joiner, token, "").error(), kStateConsumedText);
  EXPECT_EQ(pairing_decrypt_key(joiner, token, "00").error(), kKeyNotAvailableText);

  auto other = pairing_start_join(joiner, "424242");
  // Correct length, 1 + 32 bytes, but the first byte is 41 where 53 is expected, so the side check
  // is what fails.
  std::string wrong_side = std::string("41") + std::string(64, '0');
  EXPECT_EQ(pairing_derive_session(joiner, token_of(*other), wrong_side).error(), "SPAKE2 finish failed: bad side");
  auto third = pairing_start_join(joiner, "424242");
  // Right side and right length, but the element's first byte is 2 and the rest zero, a point that
  // is not on the curve.
  std::string off_curve = "5302" + std::string(62, '0');
  EXPECT_EQ(pairing_derive_session(joiner, token_of(*third), off_curve).error(), "SPAKE2 finish failed: corrupt message");
}

TEST_F(JoinerCommands, DecryptKeyStateMachine) {
  Host host("777777");
  auto started = pairing_start_join(joiner, "777777");
  const std::string token = token_of(*started);
  // No key before the derive; the session stays started.
  EXPECT_EQ(pairing_decrypt_key(joiner, token, "00").error(), kKeyNotAvailableText);
  ASSERT_TRUE(pairing_derive_session(joiner, token, host.msg_b_hex()).ok());
  std::string blob = host.seal_for(*started, HostHandover{"0011", SecretBytes(std::string_view("the clinic password"))});

  // A corrupted blob spends the key; the right blob afterwards cannot be opened any more.
  std::string corrupted = blob;
  // Digit 40 falls in byte 20, behind the 12-byte nonce, so authentication fails while the hex
  // stays valid.
  corrupted[40] = corrupted[40] == 'a' ? 'b' : 'a';
  EXPECT_EQ(pairing_decrypt_key(joiner, token, corrupted).error(), kDecryptFailedText);
  EXPECT_EQ(pairing_decrypt_key(joiner, token, blob).error(), kKeyNotAvailableText);
  EXPECT_EQ(joiner.value.sessions.count(token), 1u);  // spent, still there

  // A fresh pairing opens, removes its session and logs.
  Host host2("777777");
  auto again = pairing_start_join(joiner, "777777");
  const std::string token2 = token_of(*again);
  ASSERT_TRUE(pairing_derive_session(joiner, token2, host2.msg_b_hex()).ok());
  std::string blob2 = host2.seal_for(*again, HostHandover{"0011", SecretBytes(std::string_view("the clinic password"))});
  std::string upper_token = token2;
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token in the wrong case finds no session and so spends nothing; the same blob opens just
  // below with the exact token.
  EXPECT_EQ(pairing_decrypt_key(joiner, upper_token, blob2).error(), "session " + upper_token + " not found");

  StdoutCapture capture;
  auto opened = pairing_decrypt_key(joiner, token2, blob2);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->dump(), R"({"certificate":"0011","db_password":"the clinic password"})");
  // Success removes the session, whereas a failed decrypt leaves it behind without its key. A
  // repeated call therefore reports "not found" here and "key not available" there.
  EXPECT_EQ(joiner.value.sessions.count(token2), 0u);
  ASSERT_EQ(capture.out.size(), 1u);
  EXPECT_EQ(capture.out[0], "[Morvid] {\"context\":\"pairing_server\",\"action\":\"joiner_decrypt_key_ok\",\"session_token\":\"" + token2 + "\"}");
  EXPECT_EQ(pairing_decrypt_key(joiner, token2, blob2).error(), "session " + token2 + " not found");
}

TEST(KeyProof, KnownAnswerAndItsCheck) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string id = "0123456789abcdef0123456789abcdef";
  // hmac.new(bytes(range(32)), b"morvid-pair-proof-v1" + id, sha256).hexdigest()
  const std::string expected = "7df0ff6816f9f139a77ae550ae551b93fdcca7c49f32742cba544ba70b49720b";
  EXPECT_EQ(joiner_key_proof(key, id), expected);
  EXPECT_TRUE(key_proof_matches(key, id, expected));
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The proof is compared as decoded bytes, so the case of its hex digits does not matter.
  EXPECT_TRUE(key_proof_matches(key, id, upper));
  EXPECT_FALSE(key_proof_matches(key, id + "0", expected));
  // 62 digits are 31 bytes, a correct but truncated proof. Length has to match exactly, so neither
  // a prefix nor the longer text below passes.
  EXPECT_FALSE(key_proof_matches(key, id, expected.substr(0, 62)));
  EXPECT_FALSE(key_proof_matches(key, id, expected + "00"));
  EXPECT_FALSE(key_proof_matches(key, id, ""));
  // 64 characters long, so the final g is what makes it fail.
  EXPECT_FALSE(key_proof_matches(key, id, std::string(63, '0') + "g"));
  // A key shorter than 32 bytes gives a mismatch, not an error.
  EXPECT_FALSE(key_proof_matches(std::span<const std::uint8_t>(key).first(31), id, expected));
}

TEST_F(JoinerCommands, SessionProofComesFromTheDerivedKeyAndLeavesIt) {
  Host host("424242");
  auto started = pairing_start_join(joiner, "424242");
  const std::string token = token_of(*started);
  // Before the derive there is no key to prove; the attempt leaves the session able to derive
  // afterwards.
  EXPECT_EQ(pairing_session_proof(joiner, token, "s1").error(), kKeyNotAvailableText);
  EXPECT_EQ(pairing_session_proof(joiner, "nope", "s1").error(), "session nope not found");
  ASSERT_TRUE(pairing_derive_session(joiner, token, host.msg_b_hex()).ok());
  auto proof = pairing_session_proof(joiner, token, "s1");
  ASSERT_TRUE(proof.ok()) << proof.error();
  // The hub, with its own side of the exchange, checks it.
  auto key = spake2_finish(std::move(host.start.state), *hex_decode((*started)["msg_a_hex"].get<std::string>()));
  ASSERT_TRUE(key.ok());
  const std::span<const std::uint8_t> hub_key(key->data(), key->size());
  EXPECT_TRUE(key_proof_matches(hub_key, "s1", (*proof)["proof"].get<std::string>()));
  // The proof covers the session id, so one made for s1 does not pass for s2.
  EXPECT_FALSE(key_proof_matches(hub_key, "s2", (*proof)["proof"].get<std::string>()));
  // The key stays for the hand-over.
  auto blob = seal_host_handover(hub_key, HostHandover{"c", SecretBytes(std::string_view("p"))});
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(pairing_decrypt_key(joiner, token, *blob).ok());
}

TEST_F(JoinerCommands, HandoverWithoutCertificateIsVersionSkewAfterTheKeyIsSpent) {
  Host host("101010");
  auto started = pairing_start_join(joiner, "101010");
  const std::string token = token_of(*started);
  ASSERT_TRUE(pairing_derive_session(joiner, token, host.msg_b_hex()).ok());
  auto key = spake2_finish(std::move(host.start.state), *hex_decode((*started)["msg_a_hex"].get<std::string>()));
  // An older host's hand-over: the password alone, sealed the same way.
  const std::string plain = R"({"db_password":"pw"})";
  std::array<std::uint8_t, 12> nonce{};
  // The blob is the nonce followed by the ciphertext and its tag, the layout that opening expects.
  crypto::Bytes blob(nonce.begin(), nonce.end());
  crypto::Bytes out = crypto::aes256gcm_seal(crypto::ByteView(key->data(), 32), nonce, crypto::as_bytes(plain));
  blob.insert(blob.end(), out.begin(), out.end());
  const std::string sealed = hex_encode(blob);
  EXPECT_EQ(pairing_decrypt_key(joiner, token, sealed).error(), kVersionSkewText);
  // Decryption itself succeeded and just the parsing failed, yet the key is gone: it is taken
  // before the contents are examined, and a new pairing is needed.
  EXPECT_EQ(pairing_decrypt_key(joiner, token, sealed).error(), kKeyNotAvailableText);
}

TEST_F(JoinerCommands, OverlappingDecryptsLetOnlyOneHaveTheKey) {
  Host host("246810");
  auto started = pairing_start_join(joiner, "246810");
  const std::string token = token_of(*started);
  ASSERT_TRUE(pairing_derive_session(joiner, token, host.msg_b_hex()).ok());
  std::string blob = host.seal_for(*started, HostHandover{"c", SecretBytes(std::string_view("p"))});
  std::vector<std::thread> threads;
  // The losers may see either error. A thread that arrives while the winner is still decrypting
  // finds the session without its key; one that arrives after the winner has finished finds no
  // session.
  std::atomic<int> ok{0}, no_key{0}, not_found{0};
  for (int i = 0; i < 4; ++i) {
    // Captures by reference, which holds because the threads are joined before the locals go out
    // of scope.
    threads.emplace_back([&] {
      auto r = pairing_decrypt_key(joiner, token, blob);
      if (r.ok()) ++ok;
      else if (r.error() == kKeyNotAvailableText) ++no_key;
      else if (r.error() == "session " + token + " not found") ++not_found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // One winner and three losers make four. A thread that failed with some other text would be
  // counted nowhere and leave this sum short.
  EXPECT_EQ(no_key.load() + not_found.load(), 3);
}
