// The client's credential and verifying-key slots, the per-hub caches, sign_hub_request,
// refusal_identity_drift and the check of hub response signatures.
#include "device_auth/client_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "device_auth/response_verification.h"
#include "device_auth/transcripts.h"

namespace morvid::device_auth {
namespace {

// Drives the client's shared device-auth state through its setters and checks what request signing
// and reply verification then do. That state lives outside the fixture, so the fixture resets it
// before and after each test and collects log lines through its own sink. Signing needs a
// credential set first, and reply verification needs a verifying key; the tests run both with the
// slot empty and with it filled. Clinic and device keys come from fixed inputs, so a test can
// rebuild the signed transcript and compare.
const std::string kHub = "00112233445566778899aabbccddeeff";
const std::string kEpoch = "0123456789abcdef0123456789abcdef";

class ClientState : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client_state_for_tests();
    // The sink receives views, so both texts are copied into strings that can still be read after
    // the log call returns.
    previous_ = log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  void TearDown() override {
    // The installed sink holds `this`. It must be replaced before the fixture is destroyed, or a
    // later log call would write into a dead `lines_`.
    log::set_sink(previous_);
    reset_client_state_for_tests();
  }
  struct Line {
    log::Level level;
    std::string target, message;
  };
  std::vector<Line> lines_;
  log::Sink previous_;

  // Declaration order matters: members initialise from top to bottom, and `cert_` is made from
  // both `clinic_` and `device_`.
  const SigningKey clinic_ = derive_clinic_signing_key("clinic password");
  const SigningKey device_ = SigningKey::from_seed(crypto::Bytes(32, 5));
  DeviceCert cert_ = issue_device_cert(clinic_, "clinic-001", "dev-1", device_.public_key());
};


TEST_F(ClientState, NoCredentialSignsNothingAndTakesNoCounter) {
  // Takes one number as a baseline. The first successful signing must then give n + 1, which shows
  // that the refused call in between used up none.
  const std::uint64_t n = next_request_counter();
  EXPECT_FALSE(sign_hub_request("GET", "/patients/pull", {}, kHub, kEpoch).has_value());
  set_client_credential(cert_, device_);
  auto a = sign_hub_request("GET", "/patients/pull", {}, kHub, kEpoch);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->counter, n + 1);
  // The hub id and epoch here are plain words rather than hex, so signing is shown to take them as
  // given.
  auto b = sign_hub_request("POST", "/visits/push", crypto::as_bytes("[]"), "another hub", "other epoch");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->counter, n + 2);
  EXPECT_EQ(a->cert, encode_device_cert(cert_));
  // Rebuilds the signed bytes from the call's arguments plus the session and counter that the
  // signer chose. The body enters only as its SHA-256 hash, and the signature must verify under
  // the device key, not the clinic key.
  const auto t = request_transcript("POST", "/visits/push", sha256_bytes("[]"), "another hub", b->session,
                                    "other epoch", b->counter);
  EXPECT_TRUE(device_.verifying_key().verify_strict(t, request_signature_bytes(*b)));
}

TEST_F(ClientState, ANewCredentialReplacesTheOld) {
  set_client_credential(cert_, device_);
  const SigningKey other = SigningKey::from_seed(crypto::Bytes(32, 6));
  DeviceCert other_cert = issue_device_cert(clinic_, "clinic-001", "dev-2", other.public_key());
  // Both certificates come from the same clinic, so only the device differs; the slot holds one
  // credential and the last call wins.
  set_client_credential(other_cert, other);
  auto h = sign_hub_request("GET", "/x", {}, kHub, kEpoch);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->cert, encode_device_cert(other_cert));
}

TEST_F(ClientState, VerifyingKeySlot) {
  EXPECT_FALSE(client_verifying_key().has_value());
  set_client_verifying_key(clinic_.verifying_key());
  ASSERT_TRUE(client_verifying_key().has_value());
  EXPECT_EQ(client_verifying_key()->bytes(), clinic_.public_key());
}

TEST_F(ClientState, CachesAreKeyedByTheExactBaseUrl) {
  EXPECT_FALSE(cached_request_epoch("http://10.0.0.2:4242").has_value());
  cache_request_epoch("http://10.0.0.2:4242", "e1");
  // A second write for the same URL overwrites the first, so "e2" is read back.
  cache_request_epoch("http://10.0.0.2:4242", "e2");
  EXPECT_EQ(cached_request_epoch("http://10.0.0.2:4242"), "e2");
  // No URL normalisation takes place: a trailing slash makes a different key, and callers must use
  // one spelling throughout.
  EXPECT_FALSE(cached_request_epoch("http://10.0.0.2:4242/").has_value());
  cache_hub_instance_id("http://10.0.0.2:4242", "h1");
  cache_hub_instance_id("http://10.0.0.2:4242/", "h2");
  EXPECT_EQ(cached_hub_instance_id("http://10.0.0.2:4242"), "h1");
  EXPECT_EQ(cached_hub_instance_id("http://10.0.0.2:4242/"), "h2");
  EXPECT_FALSE(cached_request_epoch("http://10.0.0.3:4242").has_value());
}

TEST_F(ClientState, SignedHeaderFieldsInOrder) {
  // The fields initialise as cert, session, epoch, signature, counter, which is not the order in
  // which the headers are listed below. Distinct values expose any swap, and comparing vectors
  // fixes the order too.
  SignedRequestHeaders h{"c", "s", "e", "sig", 1234567};
  const std::vector<std::pair<std::string, std::string>> want = {{"X-Morvid-Cert", "c"},
                                                                 {"X-Morvid-Counter", "1234567"},
                                                                 {"X-Morvid-Sig", "sig"},
                                                                 {"X-Morvid-Session", "s"},
                                                                 {"X-Morvid-Epoch", "e"}};
  EXPECT_EQ(signed_header_fields(h), want);
}

TEST_F(ClientState, RefusalIdentityDrift) {
  // `want` is empty when there is nothing to report: the body names the known pair, or it is not
  // an object with both members as strings. One changed member is enough for a drift, and the
  // result then carries both values from the body.
  struct Row {
    std::string body;
    std::optional<HubIdentity> want;
  };
  const Row rows[] = {
      {R"({"error":"unauthorized","hubInstanceId":"h1","requestEpoch":"e1"})", std::nullopt},
      {R"({"error":"unauthorized","hubInstanceId":"h1","requestEpoch":"e2"})", HubIdentity{"h1", "e2"}},
      {R"({"hostKeyless":true,"hubInstanceId":"h2","requestEpoch":"e1"})", HubIdentity{"h2", "e1"}},
      {"not json", std::nullopt},
      {R"(["h1","e2"])", std::nullopt},
      {R"({"hubInstanceId":"h1","requestEpoch":null})", std::nullopt},
      {R"({"hubInstanceId":7,"requestEpoch":"e2"})", std::nullopt},
      {R"({"requestEpoch":"e2"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(refusal_identity_drift(row.body, "h1", "e1"), row.want) << row.body;
}

TEST_F(ClientState, HubResponsePassesWithAValidSignature) {
  set_client_verifying_key(clinic_.verifying_key());
  // Stands for the signature of the request being answered. The reply's signature covers it, which
  // ties a reply to one request.
  crypto::Ed25519Signature rs = device_.sign(crypto::as_bytes("request"));
  // An empty body is signed and verified like any other, and comes back as an empty string rather
  // than an error.
  for (const std::string& body : {std::string("{\"ok\":true}"), std::string()}) {
    const std::string header = sign_response(clinic_, rs, 200, crypto::as_bytes(body));
    auto r = verify_hub_response(200, header, body, rs);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, body);
    // Hex case carries no meaning, so the same signature in capitals must pass as well.
    std::string upper = header;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(verify_hub_response(200, upper, body, rs).ok());
  }
  // Accepted replies log nothing; only refusals leave a line.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ClientState, HubResponseRejections) {
  crypto::Ed25519Signature rs = device_.sign(crypto::as_bytes("request"));
  crypto::Ed25519Signature other_rs = device_.sign(crypto::as_bytes("another request"));
  const std::string body = "{\"rows\":[]}";
  const std::string good = sign_response(clinic_, rs, 200, crypto::as_bytes(body));
  const std::string log_prefix =
      R"([Morvid] {"context":"response_verification","marker":"morvid_response_signature_invalid","reason":")";

  // Empty slot: this reason whatever the header says.
  for (std::optional<std::string_view> header : {std::optional<std::string_view>(good), std::optional<std::string_view>()}) {
    auto r = verify_hub_response(200, header, body, rs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNoClientVerifyingKeyText);
  }
  // One line per refusal: the loop made two calls, with and without a header.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].message, log_prefix + "no_client_verifying_key\"}");
  EXPECT_EQ(lines_[0].target, "morvid_lib::device_auth");
  EXPECT_EQ(lines_[0].level, log::Level::Warn);  // a rejected reply is a fault a log reader must find
  lines_.clear();

  // With the slot filled, the checks of the header and signature can be reached.
  set_client_verifying_key(clinic_.verifying_key());
  // `header` is empty when the reply carried none. `text` is the error the caller gets and
  // `reason` the short code in the log line; several rows share a pair.
  struct Row {
    const char* name;
    std::uint16_t status;
    std::optional<std::string> header;
    std::string body;
    crypto::Ed25519Signature request_sig;
    std::string_view text;
    const char* reason;
  };
  // Keeps the length at 128 characters, the right size for 64 bytes in hex, so the refusal comes
  // from the last byte and not from the length. Such a header counts as missing, whereas printable
  // text that is not a signature counts as invalid.
  const std::string bad_byte = good.substr(0, 127) + "\x80";
  const Row rows[] = {
      {"no header", 200, std::nullopt, body, rs, kMissingResponseSignatureText, "missing_response_signature_header"},
      {"header with a byte above 0x7e", 200, bad_byte, body, rs, kMissingResponseSignatureText,
       "missing_response_signature_header"},
      {"header with a control byte", 200, std::string("ab\x01", 3), body, rs, kMissingResponseSignatureText,
       "missing_response_signature_header"},
      {"another request's signature", 200, good, body, other_rs, kResponseSignatureFailedText, "response_signature_invalid"},
      {"body changed", 200, good, body + " ", rs, kResponseSignatureFailedText, "response_signature_invalid"},
      {"status changed", 201, good, body, rs, kResponseSignatureFailedText, "response_signature_invalid"},
      {"126 hex characters", 200, good.substr(0, 126), body, rs, kResponseSignatureFailedText,
       "response_signature_invalid"},
      {"130 hex characters", 200, good + "00", body, rs, kResponseSignatureFailedText, "response_signature_invalid"},
      {"not hex", 200, "zz" + good.substr(2), body, rs, kResponseSignatureFailedText, "response_signature_invalid"},
  };
  for (const auto& row : rows) {
    lines_.clear();
    std::optional<std::string_view> header;
    // The view points into the row's own string, which outlives the call.
    if (row.header) header = *row.header;
    auto r = verify_hub_response(row.status, header, row.body, row.request_sig);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error(), row.text) << row.name;
    // Whichever text is returned, it contains this common marker, so a caller can recognise a
    // refusal without comparing whole texts.
    EXPECT_NE(r.error().find(kResponseSignatureInvalid), std::string::npos);
    ASSERT_EQ(lines_.size(), 1u) << row.name;
    EXPECT_EQ(lines_[0].message, log_prefix + row.reason + "\"}") << row.name;
  }
}

TEST_F(ClientState, SmallOrderVerifyingKeyIsRefusedEvenWhereTheEquationHolds) {
  // Neutral key, neutral R, S = 0: [0]B - [k]A = R for every message.
  crypto::Ed25519PublicKey neutral{};
  // The neutral point has y = 1, stored little-endian, hence a first byte of 1. `from_bytes`
  // accepts it, so the refusal has to come from verification.
  neutral[0] = 1;
  auto key = VerifyingKey::from_bytes(neutral);
  ASSERT_TRUE(key.has_value());
  set_client_verifying_key(*key);
  crypto::Ed25519Signature forged{};
  // The first half of the signature is R, again the neutral point; the second half, S, stays zero.
  forged[0] = 1;
  crypto::Ed25519Signature rs{};
  auto r = verify_hub_response(200, hex_encode(forged), "{}", rs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kResponseSignatureFailedText);
}

}  // namespace
}  // namespace morvid::device_auth
