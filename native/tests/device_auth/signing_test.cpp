// The clinic signing key, the request and response transcripts, the process-wide request counter
// and client session id, sign_request and sign_response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/random.h"
#include "device_auth/device_cert.h"
#include "device_auth/header_rules.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"
#include "device_auth/transcripts.h"

namespace morvid::device_auth {
namespace {

// Pins the exact bytes of the signing scheme and shows that each signed field matters. The layout
// cases check transcripts field by field in hex. The signing cases rebuild a transcript from the
// returned headers, verify it, then alter one field at a time and expect the check to fail. The
// request counter and the session id last as long as the process, so cases compare counters with
// each other. The one case that needs a known first counter runs in a process of its own.
const std::string kHub = "00112233445566778899aabbccddeeff";
const std::string kEpoch = "0123456789abcdef0123456789abcdef";

// Built once from a fixed seed. Initialising a function-local static is thread-safe, so several
// threads may ask for the key at once, as the concurrent signing test does.
const SigningKey& device_key() {
  static const SigningKey key = SigningKey::from_seed(crypto::Bytes(32, 0x17));
  return key;
}
// The clinic key is derived once, but the certificate is issued again on each call. Comparing
// a.cert with a second cert() therefore also needs issuing to give the same bytes for the same
// inputs.
DeviceCert cert() {
  static const SigningKey clinic = derive_clinic_signing_key("pw");
  return issue_device_cert(clinic, "clinic-001", "dev", device_key().public_key());
}

// A fatal assertion cannot be used in a function that returns a value, so bad hex or a wrong
// length records a failure and yields 64 zero bytes. The length is tested again before the copy,
// because EXPECT_TRUE does not stop the function.
crypto::Ed25519Signature sig_bytes(const std::string& hex) {
  auto b = hex_decode(hex);
  crypto::Ed25519Signature s{};
  EXPECT_TRUE(b && b->size() == 64);
  if (b && b->size() == 64) std::copy(b->begin(), b->end(), s.begin());
  return s;
}

// Every byte value at every place of values long enough for the word-at-a-time pass and its
// tail, alone and beside a tab (which passes but sends its word through the byte-by-byte look).
TEST(HeaderRules, EveryByteAtEveryPlaceAsTheRuleSays) {
  const auto rule = [](unsigned char b) { return b == 0x09 || (b >= 0x20 && b <= 0x7e); };
  // The lengths stand on both sides of multiples of eight: 7 is a tail alone, 8 a full eight bytes
  // with no tail, 9 leaves one byte over, and 31 is 3 * 8 + 7.
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u, 24u, 31u}) {
    for (std::size_t place = 0; place < length; ++place) {
      for (int b = 0; b < 256; ++b) {
        std::string value(length, 'a');
        value[place] = static_cast<char>(b);
        EXPECT_EQ(is_visible_header_value(value), rule(static_cast<unsigned char>(b)))
            << "byte " << b << " at " << place << " of " << length;
        // With length 1 the neighbour index is (0 + 1) % 1 = 0, so the tab would overwrite the
        // byte under test. Otherwise the index wraps: for place 7 of 8 the tab goes to place 0.
        if (length > 1) {
          value[(place + 1) % length] = '\t';
          EXPECT_EQ(is_visible_header_value(value), rule(static_cast<unsigned char>(b)))
              << "byte " << b << " at " << place << " of " << length << " beside a tab";
        }
      }
    }
  }
  EXPECT_TRUE(is_visible_header_value(""));
  EXPECT_TRUE(is_visible_header_value(std::string(300, '~')));
  // A null pointer gives no value at all, which is a different result from the empty string
  // accepted above.
  EXPECT_FALSE(visible_header_value(nullptr).has_value());
}

// The password counts byte for byte: a trailing space or a capital letter gives another key, so
// trimming or case folding before derivation would break this. The empty password still gives a
// key that signs and verifies.
TEST(ClinicKey, DerivationIsDeterministicAndExact) {
  EXPECT_EQ(derive_clinic_signing_key("secret").seed(), derive_clinic_signing_key("secret").seed());
  EXPECT_EQ(derive_clinic_signing_key("secret").public_key(), derive_clinic_signing_key("secret").public_key());
  EXPECT_NE(derive_clinic_signing_key("secret ").public_key(), derive_clinic_signing_key("secret").public_key());
  EXPECT_NE(derive_clinic_signing_key("Secret").public_key(), derive_clinic_signing_key("secret").public_key());
  SigningKey empty = derive_clinic_signing_key("");
  auto sig = empty.sign(crypto::as_bytes("m"));
  EXPECT_TRUE(empty.verifying_key().verify_strict(crypto::as_bytes("m"), sig));
  EXPECT_EQ(kClinicKeyLabel.size(), 21u);
}

TEST(Transcripts, RequestLayout) {
  const auto hash = sha256_bytes("");
  EXPECT_EQ(hex_encode(hash), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The counter has eight different bytes, so a swapped byte order would show in the last field.
  crypto::Bytes t = request_transcript("GET", "/a?b", hash, "h", "s", "e", 0x0102030405060708ULL);
  // Each field is a four-byte big-endian length followed by its bytes. The fixed part is 21 for
  // the label, 36 for the hash, 12 for the counter and 4 for each of the five texts, 89 in all;
  // the texts add 3 + 4 + 1 + 1 + 1, giving 99.
  ASSERT_EQ(t.size(), 89u + 3 + 4 + 1 + 1 + 1);
  EXPECT_EQ(hex_encode(crypto::ByteView(t).first(21)), "000000116d6f727669642d726571756573742d7633");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(21, 7)), "00000003474554");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(28, 8)), "000000042f613f62");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(36, 4)), "00000020");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(40, 32)), hex_encode(hash));
  // Three five-byte fields in a row: hub id, session, epoch. Their order is part of the signed
  // bytes.
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(72, 15)), "000000016800000001730000000165");
  EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(87)), "000000080102030405060708");
}

TEST(Transcripts, ResponseLayout) {
  crypto::Ed25519Signature rs{};
  rs.fill(0xaa);
  for (auto [status, body] : {std::pair<std::uint16_t, std::string>{200, ""}, {500, std::string(10000, 'x')}}) {
    crypto::Bytes t = response_transcript(rs, status, sha256_bytes(body));
    // The size does not depend on the body, which enters only as its hash: (4 + 18) + (4 + 64) +
    // (4 + 2) + (4 + 32) = 132. The empty and the 10000-byte body both give it.
    ASSERT_EQ(t.size(), 132u);
    EXPECT_EQ(hex_encode(crypto::ByteView(t).first(26)), "000000126d6f727669642d726573706f6e73652d763100000040");
    // The status is two bytes, high byte first: 200 is 00c8 and 500 is 01f4. The 00000020 after it
    // is the length of the body hash.
    EXPECT_EQ(hex_encode(crypto::ByteView(t).subspan(90, 10)),
              status == 200 ? "0000000200c800000020" : "0000000201f400000020");
  }
}

TEST(SignRequest, SignsTheTranscriptWithCountersInSequence) {
  const SignedRequestHeaders a = sign_request(cert(), device_key(), "GET", "/patients/pull", {}, kHub, kEpoch);
  const SignedRequestHeaders b =
      sign_request(cert(), device_key(), "POST", "/patients/push", crypto::as_bytes("[]"), "other hub", "e2");
  // Exact succession holds because nothing else in the process signs between the two calls. The
  // method, path, hub and epoch all differ here, so one sequence serves every destination.
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_EQ(a.session, b.session);
  EXPECT_EQ(a.session, client_session_id());
  EXPECT_EQ(a.session.size(), 32u);
  EXPECT_TRUE(std::all_of(a.session.begin(), a.session.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(a.cert, encode_device_cert(cert()));
  EXPECT_EQ(a.epoch, kEpoch);
  EXPECT_EQ(a.sig.size(), 128u);

  const crypto::Bytes t = request_transcript("GET", "/patients/pull", sha256_bytes(""), kHub, a.session, kEpoch, a.counter);
  EXPECT_TRUE(device_key().verifying_key().verify_strict(t, sig_bytes(a.sig)));

  // Each input is covered by the signature.
  const auto sig = sig_bytes(a.sig);
  const auto h = sha256_bytes("");
  // Each entry changes one of the seven fields and keeps the other six as signed, so a check that
  // passes points at the field left out of the signature.
  const crypto::Bytes changed[] = {
      request_transcript("POST", "/patients/pull", h, kHub, a.session, kEpoch, a.counter),
      request_transcript("GET", "/patients/pull?x", h, kHub, a.session, kEpoch, a.counter),
      request_transcript("GET", "/patients/pull", sha256_bytes("x"), kHub, a.session, kEpoch, a.counter),
      request_transcript("GET", "/patients/pull", h, kHub + "0", a.session, kEpoch, a.counter),
      request_transcript("GET", "/patients/pull", h, kHub, a.session + "0", kEpoch, a.counter),
      request_transcript("GET", "/patients/pull", h, kHub, a.session, kEpoch + "0", a.counter),
      request_transcript("GET", "/patients/pull", h, kHub, a.session, kEpoch, a.counter + 1),
  };
  for (const auto& t2 : changed) EXPECT_FALSE(device_key().verifying_key().verify_strict(t2, sig));
}

TEST(SignRequest, ConcurrentSigningNeverRepeatsACounter) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // Sized before the threads start, so the outer vector does not move and each worker appends only
  // to its own element without a lock. The index t is captured by value because the loop goes on
  // changing it.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  const DeviceCert c = cert();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        seen[t].push_back(sign_request(c, device_key(), "GET", "/x", {}, kHub, kEpoch).counter);
      }
    });
  }
  // Joining comes before the reading below; until then the workers may still be appending.
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // 1600 distinct values whose largest and smallest differ by 1599 leave no room for a gap, so no
  // number is skipped either.
  EXPECT_EQ(*all.rbegin() - *all.begin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
}

// Runs in a fresh process (the threadsafe death-test style re-executes the binary), so the counter
// is created here for the first time: from random bytes all 0xff, it must start at 2^63 - 1.
TEST(RequestCounterDeathTest, FirstCounterHasItsTopBitClear) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The random source is replaced inside the child only, and the exit code carries the result
  // back. The second value, 2^63, shows that only the starting value has its top bit cleared;
  // later ones count on normally, leaving 2^63 steps from the highest start before a wrap.
  EXPECT_EXIT(
      {
        set_random_source_for_tests([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xff); });
        const std::uint64_t first = next_request_counter();
        const std::uint64_t second = next_request_counter();
        std::exit(first == 0x7fffffffffffffffULL && second == 0x8000000000000000ULL ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignResponse, VerifiesAndCoversStatusBodyAndRequest) {
  const SigningKey clinic = derive_clinic_signing_key("pw");
  crypto::Ed25519Signature rs{};
  // Signing a response takes the request signature simply as 64 bytes to bind to, so filler is
  // enough here.
  rs.fill(0x11);
  const std::string body = "{\"ok\":true}";
  const std::string sig = sign_response(clinic, rs, 200, crypto::as_bytes(body));
  EXPECT_EQ(sig.size(), 128u);
  const auto& vk = clinic.verifying_key();
  EXPECT_TRUE(vk.verify_strict(response_transcript(rs, 200, sha256_bytes(body)), sig_bytes(sig)));
  EXPECT_FALSE(vk.verify_strict(response_transcript(rs, 201, sha256_bytes(body)), sig_bytes(sig)));
  EXPECT_FALSE(vk.verify_strict(response_transcript(rs, 200, sha256_bytes(body + " ")), sig_bytes(sig)));
  crypto::Ed25519Signature other = rs;
  // Flips a single bit of the request signature, which must be enough to make the response belong
  // to another request.
  other[5] ^= 1;
  EXPECT_FALSE(vk.verify_strict(response_transcript(other, 200, sha256_bytes(body)), sig_bytes(sig)));
}

}  // namespace
}  // namespace morvid::device_auth
