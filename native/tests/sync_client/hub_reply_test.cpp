// The pure parts of the hub request client: the failure texts, the reply judgement (the response
// check, the binding rule, the signed non-2xx rule), JSON reading, request composition and the
// sync-perf line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/log.h"
#include "device_auth/client_state.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"
#include "sync_client/hub_reply.h"
#include "sync_client/hub_request.h"
#include "sync_client/reason_phrase.h"
#include "sync_client/sync_http_client.h"
#include "sync_client/sync_perf.h"

namespace morvid::sync_client {
namespace {

using device_auth::SigningKey;

// Derivation from a fixed password gives the same key on each call, so the verifying key installed
// in SetUp matches the replies signed later in a test.
SigningKey clinic_key() { return device_auth::derive_clinic_signing_key(std::string_view("clinic password")); }

// A fixed byte pattern stands for the signature of the request being answered. Values wrap at 256,
// so index 37 gives 260 and is stored as 4. Nothing here verifies it as a signature; it only has
// to be the same bytes when a reply is signed and when it is judged.
crypto::Ed25519Signature some_request_signature() {
  crypto::Ed25519Signature sig{};
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return sig;
}

// Without a signature argument the header is absent altogether, which is how the table produces
// its missing-header cases.
http::ClientResponse reply(unsigned status, std::string body, std::optional<std::string> resp_sig = {}) {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  if (resp_sig) r.headers.add("x-morvid-resp-sig", *resp_sig);
  return r;
}

// The response signature covers the request signature, the status and the body together, so a
// reply that differs from what was signed in any of the three fails verification.
std::string signed_by(const SigningKey& key, unsigned status, const std::string& body) {
  return device_auth::sign_response(key, some_request_signature(), static_cast<std::uint16_t>(status),
                                    crypto::as_bytes(body));
}

// The verifying key and the log sink are process-wide state, so the fixture sets both up for each
// test and puts them back afterwards. Tests that judge signed replies need it; the pure text tests
// do not.
class ReplyJudgementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before the key is installed, since it clears the key as well.
    device_auth::reset_client_state_for_tests();
    device_auth::set_client_verifying_key(clinic_key().verifying_key());
    // set_sink hands back the sink it replaces. The empty one keeps log lines from these tests out
    // of the output until TearDown restores the old one.
    previous_ = log::set_sink([](log::Level, std::string_view, std::string_view) {});
  }
  void TearDown() override {
    log::set_sink(previous_);
    device_auth::reset_client_state_for_tests();
  }
  log::Sink previous_;
};

TEST(ReasonPhrase, StandardAndUnknown) {
  EXPECT_EQ(standard_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(standard_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(standard_reason_phrase(409), "Conflict");
  EXPECT_EQ(standard_reason_phrase(404), "Not Found");
  EXPECT_EQ(standard_reason_phrase(429), "Too Many Requests");
  // A code without a registered phrase gives a fixed placeholder, even when it falls in the
  // success range as 299 does.
  EXPECT_EQ(standard_reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(standard_reason_phrase(299), "<unknown status code>");
}

TEST(FailureTexts, Forms) {
  // The separator after the phrase is written even when the body is empty, hence the trailing
  // space.
  EXPECT_EQ(failing_status_text(HubOperation::Digest, 500, ""), "Hub digest failed: 500 Internal Server Error ");
  EXPECT_EQ(failing_status_text(HubOperation::Digest, 599, "x"), "Hub digest failed: 599 <unknown status code> x");
  EXPECT_EQ(failing_status_text(HubOperation::BackfillPull, 404, "nope"),
            "Hub backfill pull failed: 404 Not Found nope");
  // This form has 401 built in and goes straight on to the body, without the reason phrase that
  // failing_status_text would insert.
  EXPECT_EQ(declined_refusal_text(HubOperation::Pull, "{\"error\":\"unauthorized\"}"),
            "Hub pull failed: 401 {\"error\":\"unauthorized\"}");
  // The invalid byte FF is replaced by U+FFFD, the three bytes EF BF BD. The literals are split
  // because a following b would be read as another digit of the hex escape.
  EXPECT_EQ(declined_refusal_text(HubOperation::Get, "a\xFF" "b"), "Hub GET failed: 401 a\xEF\xBF\xBD" "b");
  EXPECT_EQ(failing_status_text(HubOperation::Push, 409, "{}"), "Hub push failed: 409 Conflict {}");
  for (auto op : {HubOperation::Get, HubOperation::Digest, HubOperation::Pull, HubOperation::BackfillPull,
                  HubOperation::Push}) {
    EXPECT_NE(unbound_reply_text(op).find("morvid_response_signature_invalid"), std::string::npos);
  }
  EXPECT_EQ(unbound_reply_text(HubOperation::Push),
            "lan_sync_push_inner: no request signature to bind the hub's ACK to (morvid_response_signature_invalid) "
            "\u2014 refusing to treat an unverifiable push response as success");
}

// Each row gives one request and reply with the expected outcome. With a request signature, a 2xx
// must carry a valid response signature. Without one, a 2xx is refused unless it is on the status
// path, while a non-2xx is reported as an ordinary failure.
TEST_F(ReplyJudgementTest, Table) {
  const auto key = clinic_key();
  const auto other = device_auth::derive_clinic_signing_key(std::string_view("another clinic"));
  // An engaged optional means the request went out signed, an empty one that it did not. That
  // choice decides which rule judge_reply applies.
  const std::optional<crypto::Ed25519Signature> sig = some_request_signature();
  const std::optional<crypto::Ed25519Signature> none;
  const std::string body = "{\"count\":3}";
  const std::string demoted = "{\"deviceId\":\"d\",\"error\":\"demoted\",\"ip\":\"10.0.0.9\",\"port\":4242}";
  struct Case {
    const char* name;
    HubOperation op;
    bool status_path;
    std::optional<crypto::Ed25519Signature> sig;
    http::ClientResponse reply;
    bool ok;
    std::string text;  // the body, or the failure text
    bool verified;
  };
  // For signed requests, 401 and 429 are reported without a response signature, but 409 and 599
  // must verify before their text is passed on. In the status mismatch row the signature was made
  // for 200 and the reply arrives as 201, so it fails although key and body are right.
  const std::vector<Case> cases = {
      {"signed 2xx verifies", HubOperation::Get, false, sig, reply(200, body, signed_by(key, 200, body)), true, body,
       true},
      {"signed 2xx other key", HubOperation::Pull, false, sig, reply(200, body, signed_by(other, 200, body)), false,
       "Hub response rejected (morvid_response_signature_invalid): response signature verification failed", false},
      {"signed 2xx status mismatch", HubOperation::Pull, false, sig, reply(201, body, signed_by(key, 200, body)), false,
       "Hub response rejected (morvid_response_signature_invalid): response signature verification failed", false},
      {"signed 2xx no header", HubOperation::Digest, false, sig, reply(200, body), false,
       "Hub response rejected (morvid_response_signature_invalid): missing response-signature header", false},
      {"unsigned 2xx collection path", HubOperation::Pull, false, none, reply(200, body), false,
       unbound_reply_text(HubOperation::Pull), false},
      {"unsigned 2xx push", HubOperation::Push, false, none, reply(200, "[]"), false,
       std::string(kPushUnboundReplyText), false},
      {"unsigned 2xx status path", HubOperation::Get, true, none, reply(200, body), true, body, false},
      {"unsigned 500", HubOperation::Digest, false, none, reply(500, ""), false,
       "Hub digest failed: 500 Internal Server Error ", false},
      {"unsigned 401", HubOperation::Pull, false, none, reply(401, "{\"error\":\"unauthorized\"}"), false,
       "Hub pull failed: 401 Unauthorized {\"error\":\"unauthorized\"}", false},
      {"401 to a signed retry", HubOperation::Pull, false, sig, reply(401, "{}"), false,
       "Hub pull failed: 401 Unauthorized {}", false},
      {"unsigned 429 to a signed request", HubOperation::Digest, false, sig, reply(429, "{\"error\":\"rate limited\"}"),
       false, "Hub digest failed: 429 Too Many Requests {\"error\":\"rate limited\"}", false},
      {"signed 409 verified", HubOperation::Push, false, sig, reply(409, demoted, signed_by(key, 409, demoted)), false,
       "Hub push failed: 409 Conflict " + demoted, true},
      {"signed 409 unverified", HubOperation::Push, false, sig, reply(409, demoted), false,
       "Hub response rejected (morvid_response_signature_invalid): missing response-signature header", false},
      {"signed 409 forged", HubOperation::Push, false, sig, reply(409, demoted, signed_by(other, 409, demoted)), false,
       "Hub response rejected (morvid_response_signature_invalid): response signature verification failed", false},
      {"signed 599 verified", HubOperation::Digest, false, sig, reply(599, "x", signed_by(key, 599, "x")), false,
       "Hub digest failed: 599 <unknown status code> x", true},
  };
  for (const auto& c : cases) {
    ReplyJudgement j = judge_reply(c.op, c.status_path, c.sig, c.reply);
    EXPECT_EQ(j.outcome.ok(), c.ok) << c.name;
    // The outcome holds either the body or the failure text, and the condition makes sure only the
    // one present is read.
    EXPECT_EQ(j.outcome.ok() ? *j.outcome : j.outcome.error(), c.text) << c.name;
    // Verified is separate from success: a properly signed 409 is a verified failure, and an
    // unsigned status reply is accepted but unverified.
    EXPECT_EQ(j.verified, c.verified) << c.name;
  }
}

TEST_F(ReplyJudgementTest, NoVerifyingKey) {
  // This drops the key that SetUp installed. The reply below is correctly signed, so the missing
  // key is the only reason left for the refusal.
  device_auth::reset_client_state_for_tests();
  const std::string body = "{}";
  ReplyJudgement j = judge_reply(HubOperation::Get, false, some_request_signature(),
                                 reply(200, body, signed_by(clinic_key(), 200, body)));
  ASSERT_FALSE(j.outcome.ok());
  EXPECT_EQ(j.outcome.error(),
            "Hub response rejected (morvid_response_signature_invalid): client has no derived verifying key");
}

TEST(ReplyJson, ReaderMessages) {
  auto v = parse_reply_json(" {\"b\":1,\"a\":[true,null]} ");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), "{\"b\":1,\"a\":[true,null]}");  // members in the order the hub wrote them
  auto bad = parse_reply_json("not json");
  ASSERT_FALSE(bad.ok());
  // The n starts a match for null, and the o at column 2 is where it breaks off.
  EXPECT_EQ(bad.error(), "expected ident at line 1 column 2");
  auto empty = parse_reply_json("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "EOF while parsing a value at line 1 column 0");
  auto trailing = parse_reply_json("{} x");
  ASSERT_FALSE(trailing.ok());
  // The first value ends after two characters; the space is skipped and the x at column 4 is
  // reported.
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

TEST(RequestComposition, TargetsAndHeaderOrder) {
  auto t = request_target("http://127.0.0.1:4242", "/patients/digest?");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->endpoint.host, "127.0.0.1");
  EXPECT_EQ(t->endpoint.port, 4242);
  EXPECT_EQ(t->target, "/patients/digest?");
  auto slash = request_target("http://127.0.0.1:4242/", "/status");
  ASSERT_TRUE(slash.ok());
  // Base and path are joined as they are, so a slash at the end of the base gives a double slash
  // in the target.
  EXPECT_EQ(slash->target, "//status");
  // Building a target fails on a space or line break in the path, a port above 65535, or the ftp
  // scheme.
  EXPECT_FALSE(request_target("http://127.0.0.1:4242", "/a b").ok());
  EXPECT_FALSE(request_target("http://127.0.0.1:4242", "/a\r\nX: y").ok());
  EXPECT_FALSE(request_target("http://127.0.0.1:99999", "/status").ok());
  EXPECT_FALSE(request_target("ftp://127.0.0.1:4242", "/status").ok());
  EXPECT_EQ(request_target("http://127.0.0.1:4242", "/status").ok(), true);

  HubRequest push;
  push.op = HubOperation::Push;
  push.method = "POST";
  push.hub_base_url = "http://127.0.0.1:4242";
  push.path_and_query = "/visits/push";
  push.clinic_id = "mv-AAAA-BBBB-CCCC";
  push.body = "[]";
  // The order of these members is not the order on the wire: the counter comes last here but
  // fourth among the headers, where it is written as decimal text.
  device_auth::SignedRequestHeaders h{"ce", "5e", "e0", std::string(128, 'a'), 77};
  auto built = build_hub_request(push, "/visits/push", &h);
  ASSERT_TRUE(built.ok());
  std::vector<std::string> names, values;
  for (const auto& f : built->headers) {
    names.push_back(f.name);
    values.push_back(f.value);
  }
  // Comparing whole vectors pins the order of the headers as well as their presence.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Morvid-ClinicId", "X-Morvid-Cert", "X-Morvid-Counter",
                                             "X-Morvid-Sig", "X-Morvid-Session", "X-Morvid-Epoch"}));
  EXPECT_EQ(values[0], "application/json");
  EXPECT_EQ(values[3], "77");
  EXPECT_EQ(built->body, "[]");

  HubRequest get = push;
  get.method = "GET";
  get.body.clear();
  // A null pointer means an unsigned request. With a GET and an empty body, one header remains of
  // the seven the signed push had.
  auto unsigned_get = build_hub_request(get, "/status", nullptr);
  ASSERT_TRUE(unsigned_get.ok());
  ASSERT_EQ(unsigned_get->headers.size(), 1u);
  // A line break in the clinic id would start a second header line, so building fails instead of
  // sending it.
  get.clinic_id = "x\r\nX-Evil: 1";
  EXPECT_FALSE(build_hub_request(get, "/status", nullptr).ok());
}

// Numbers are written in plain decimal with the fewest digits that read back to the same double:
// 8.0 loses its fraction, 0.000001 gets no exponent, and 0.1 + 0.2 needs all 17 digits.
TEST(SyncPerf, LineAndNumbers) {
  EXPECT_EQ(format_sync_perf_ms(8.0), "8");
  EXPECT_EQ(format_sync_perf_ms(12.5), "12.5");
  EXPECT_EQ(format_sync_perf_ms(0.25), "0.25");
  EXPECT_EQ(format_sync_perf_ms(0.000001), "0.000001");
  EXPECT_EQ(format_sync_perf_ms(123456789.0), "123456789");
  EXPECT_EQ(format_sync_perf_ms(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(sync_perf_line("lan_sync_pull_inner", "patients", SyncMode::Backfill, 50, 8.0),
            "[Morvid] {\"context\":\"sync-perf\",\"label\":\"lan_sync_pull_inner\",\"collection\":\"patients\","
            "\"mode\":\"backfill\",\"docs\":50,\"ms\":8}");
  // Values are escaped by the JSON writer.
  EXPECT_EQ(sync_perf_line("l", "a\"b", SyncMode::Live, 0, 0.5),
            "[Morvid] {\"context\":\"sync-perf\",\"label\":\"l\",\"collection\":\"a\\\"b\",\"mode\":\"live\","
            "\"docs\":0,\"ms\":0.5}");
  // Only a page size of exactly 50 counts as backfill; 49 and 51 on either side are live.
  EXPECT_EQ(mode_for_page_size(50), SyncMode::Backfill);
  EXPECT_EQ(mode_for_page_size(49), SyncMode::Live);
  EXPECT_EQ(mode_for_page_size(51), SyncMode::Live);
  // Fixed time points keep the real clock out of the test. 2500 microseconds give 2.5, so
  // fractions survive, and an end before the start gives 0 rather than a negative time.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::milliseconds(8)), 8.0);
  EXPECT_EQ(elapsed_ms(t0, t0 + std::chrono::microseconds(2500)), 2.5);
  EXPECT_EQ(elapsed_ms(t0 + std::chrono::seconds(1), t0), 0.0);
}

TEST(SyncHttpClients, DeadlinesOverTheWholeExchange) {
  // Signed GETs have their own, shorter limit of 3 seconds, against 15 for the sync client.
  EXPECT_EQ(sync_http_client_options().timeout, std::chrono::milliseconds(15'000));
  EXPECT_EQ(signed_get_client_options().timeout, std::chrono::milliseconds(3'000));
  // One shared client for the process, whoever asks first.
  EXPECT_EQ(&sync_http_client(), &sync_http_client());
}

}  // namespace
}  // namespace morvid::sync_client
