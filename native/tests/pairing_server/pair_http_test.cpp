// The pairing routes through the real HTTP layer: the body readers' refusals come first, then the
// routes' own answers, with their exact statuses, content types and texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "common/log.h"
#include "http/test_support.h"
#include "manual_clock.h"
#include "pairing_server/host_commands.h"
#include "pairing_server/joiner_commands.h"
#include "pairing_server/pair_http.h"
#include "sync_server/rate_limiter.h"

using namespace morvid;
using namespace morvid::pairing_server;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Sends requests over loopback to a server built from the pairing router and compares status,
// content type and body with expected answers. The fixture plays both sides: the host's session
// map is shared with the routes, so a test can approve a session directly, while the joiner's
// state makes the messages and proofs sent over HTTP. A pairing runs start, derive, prove,
// approve, confirm, and the later steps need the earlier ones. Limiter and sessions read a clock
// that the tests advance by hand, so budgets and expiry can be counted exactly.
const std::string kClinic = "default";
// 64 hex digits pass the route's check of device_pubkey; the start table shows that null does not.
const std::string kPubkey = std::string(64, 'b');
const std::string kJson = "application/json";
const std::string kText = "text/plain; charset=utf-8";
const std::string k415 = "Expected request with `Content-Type: application/json`";

// A failed fetch gives a value-initialised Reply, whose status 0 matches no expected answer. An
// absent content-type header becomes an empty string.
struct Reply {
  unsigned status;
  std::string content_type;
  std::string body;
};

}  // namespace

// GoogleTest builds a new fixture for each test, so sessions, budget and clock offset do not carry
// over from one test to the next.
class PairHttp : public ::testing::Test {
 protected:
  PairHttp() {
    previous_sink = log::set_stream_sink([](bool, std::string_view) {});
    serve(kMaxLiveSessionsPerAddress);
  }
  ~PairHttp() override { log::set_stream_sink(previous_sink); }

  // Replaces the server with one that has a full budget and the given limit per address. The
  // session map is kept, because the new routes receive the same handle.
  void serve(std::size_t live_sessions_per_address) {
    // The old server goes first: its routes read the pairing clock, and restart() below writes the
    // clock's base, which is not atomic.
    server.reset();
    PairingRouteState state;
    state.live_sessions_per_address = live_sessions_per_address;
    state.pairing = pairing;
    state.clinic_id = kClinic;
    state.db_password = SecretBytes(std::string_view("secret"));
    // The hub's limiter kind, read on the pairing clock so the test can hold time still.
    auto limiter = std::make_shared<sync_server::GcraLimiter>(200ms, 10);
    // The lambda shares ownership of the limiter, which therefore lives as long as the router that
    // calls it. At a standing clock ten starts pass, then one more for each 200 ms advanced.
    state.admit_start = [limiter] { return limiter->try_acquire_at(pairing_now()); };
    clock.restart();  // not before the limiter's own origin
    state.current_pin = [] { return std::string("112233"); };
    // These tables are about the live sessions and the shared budget: an address may start as
    // often as it likes, and no budget is kept for new ones (pair_routes_test has those).
    state.admission = std::make_shared<PairStartAdmission>(PairStartLimits{1s, 1000, 1s, 0});
    server.emplace(std::move(build_pairing_router(std::move(state))).build());
  }

  // Passing nullopt for content_type or clinic leaves that header out altogether, which the routes
  // may answer differently from a wrong value.
  Reply send(std::string method, std::string target, std::string body, std::optional<std::string> content_type = kJson,
             std::optional<std::string> clinic = kClinic) {
    http::ClientRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (content_type) r.headers.add("content-type", *content_type);
    if (clinic) r.headers.add("x-morvid-clinicid", *clinic);
    auto out = test::fetch(client_io.io, server->port, std::move(r));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    // The failure is already recorded above; returning here keeps the code below from reading a
    // response that does not exist.
    if (!out.ok()) return {};
    const std::string* ct = out->headers.find("content-type");
    return Reply{out->status, ct ? *ct : "", out->body};
  }
  Reply start(const Json& body, std::optional<std::string> clinic = kClinic) {
    return send("POST", "/pair/start", body.dump(), kJson, clinic);
  }
  // Sends neither a content type nor a clinic header, as the status route asks for neither.
  Reply status(const std::string& query) { return send("GET", "/pair/status" + query, "", std::nullopt, std::nullopt); }
  Reply prove(const std::string& body, std::optional<std::string> content_type = kJson,
              std::optional<std::string> clinic = kClinic) {
    return send("POST", "/pair/prove", body, content_type, clinic);
  }
  // The joiner's proof body for its session (after pairing_derive_session).
  std::string proof_body(const std::string& id) {
    // Uses the token of the latest start_body() call, so the proof for a session has to be made
    // before another start_body() replaces that token.
    auto proof = pairing_session_proof(joiner, token, id);
    EXPECT_TRUE(proof.ok()) << proof.error();
    return Json{{"session_id", id}, {"proof", (*proof)["proof"]}}.dump();
  }
  Reply confirm(const std::string& body, std::optional<std::string> content_type = kJson,
                std::optional<std::string> clinic = kClinic) {
    return send("POST", "/pair/confirm", body, content_type, clinic);
  }
  // Begins a new join on the joiner's side and overwrites token. The body itself may be posted
  // repeatedly: each accepted post opens another session with the same msg_a.
  Json start_body() {
    // The same PIN that current_pin gives the routes; with another one the later proof would not
    // match.
    auto joined = pairing_start_join(joiner, "112233");
    token = (*joined)["session_token"].get<std::string>();
    return Json{{"msg_a", (*joined)["msg_a_hex"]}, {"device_id", "dev-1"}, {"device_name", "Desk"},
                {"device_pubkey", kPubkey}};
  }

  log::StreamSink previous_sink;
  // Declared before server, hence destroyed after it: the clock hook stays in place until the
  // routes that read it are gone.
  pairing_test::ManualClock clock;
  // The routes hold this same handle, so a test can call pairing_approve on it as the host's user
  // would and see the effect over HTTP.
  PairingInnerHandle pairing = std::make_shared<shell::Locked<PairingInner>>();
  shell::Locked<JoinerInner> joiner;
  std::string token;
  // Optional so that serve() can destroy the running server before it builds the next.
  std::optional<test::TestServer> server;
  test::IoThreads client_io{1};
};

TEST_F(PairHttp, StartAnswerTable) {
  // All requests come from one address here; the table is about the shared budget.
  serve(kMaxLiveHostSessions);
  const Json good = start_body();
  Json no_name = good;
  no_name.erase("device_name");
  Json extra = good;
  extra["unexpected"] = {1, 2};
  Json null_key = good;
  // The field is present but null, so the route's own check answers 400 with a JSON error, whereas
  // a missing field gets 422 from the body reader.
  null_key["device_pubkey"] = nullptr;
  Json bad_id = good;
  bad_id["device_id"] = "dev_1";
  Json bad_msg = good;
  // Fails later than the bad device_id: this one is refused after the limiter has given out a
  // cell, which the count below the table relies on.
  bad_msg["msg_a"] = "xyz";

  struct Case {
    std::string body;
    std::optional<std::string> content_type, clinic;
    unsigned status;
    std::string content_type_out;
    std::string answer;  // exact, or a prefix when it ends in "…"
  };
  const std::string p422 = "Failed to deserialize the JSON body into the target type: ";
  // The rows also fix the order of the checks. A wrong content type wins over a wrong clinic, and
  // so does unparsable JSON. The clinic comparison is case-sensitive, unknown fields are ignored,
  // and a +json media type is accepted. The body of 2'097'153 bytes is 2 MiB plus one.
  const std::vector<Case> cases = {
      {good.dump(), "text/plain", "wrong", 415, kText, k415},
      {good.dump(), std::nullopt, kClinic, 415, kText, k415},
      {std::string(2'097'153, ' '), kJson, kClinic, 413, kText, "Failed to buffer the request body: length limit exceeded"},
      // The pairing routes' own limit: a body of exactly that length is read, one byte more is not.
      {std::string(kPairingBodyLimit, ' '), kJson, kClinic, 400, kText, "Failed to parse the request body as JSON: …"},
      {std::string(kPairingBodyLimit + 1, ' '), kJson, kClinic, 413, kText,
       "Failed to buffer the request body: length limit exceeded"},
      {"", kJson, kClinic, 400, kText, "Failed to parse the request body as JSON: …"},
      {"{", kJson, "wrong", 400, kText, "Failed to parse the request body as JSON: …"},
      {"{}", kJson, kClinic, 422, kText, p422 + "missing field `msg_a`…"},
      {no_name.dump(), kJson, kClinic, 422, kText, p422 + "missing field `device_name`…"},
      {good.dump(), kJson, std::nullopt, 403, kJson, "null"},
      {good.dump(), kJson, "DEFAULT", 403, kJson, "null"},
      {bad_id.dump(), kJson, kClinic, 400, kJson, R"({"error":"invalid device_id"})"},
      {null_key.dump(), kJson, kClinic, 400, kJson, R"({"error":"invalid device_pubkey"})"},
      {bad_msg.dump(), kJson, kClinic, 400, kJson, R"({"error":"invalid msg_a encoding"})"},
      {extra.dump(), "application/json; charset=utf-8", kClinic, 200, kJson, "{\"msg_b\":\"53…"},
      {good.dump(), "application/pairing+json", kClinic, 200, kJson, "{\"msg_b\":\"53…"},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", "/pair/start", c.body, c.content_type, c.clinic);
    // Cut to 60 characters so that a failing row with a huge body does not flood the test output.
    const std::string label = c.body.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << label << " -> " << r.body;
    EXPECT_EQ(r.content_type, c.content_type_out) << label;
    // The ellipsis character takes three bytes in UTF-8, hence the 3 in the comparison and in the
    // cut.
    if (c.answer.size() >= 3 && c.answer.compare(c.answer.size() - 3, 3, "…") == 0) {
      const std::string prefix = c.answer.substr(0, c.answer.size() - 3);
      EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << label;
    } else {
      EXPECT_EQ(r.body, c.answer) << label;
    }
  }
  // Only bad_msg and the two successes used a limiter cell: seven more are left at this instant.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(start(good).status, 200u) << i;
  // The eleventh request to reach the limiter at this instant: 3 from the table, 7 from the loop,
  // and this one finds no cell.
  Reply limited = start(good);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  clock.advance(200ms);
  // 200 ms give back exactly one cell, so one start passes and the next is refused.
  EXPECT_EQ(start(good).status, 200u);
  EXPECT_EQ(start(good).status, 429u);
  EXPECT_EQ(send("GET", "/pair/start", "").status, 405u);
}

// The status of a POST /pair/start sent from a source address of the loopback network.
unsigned start_from(std::uint16_t port, const char* source, const Json& body) {
  const std::string text = body.dump();
  int fd = test::connect_raw(port, source);
  test::send_all(fd, "POST /pair/start HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\nx-morvid-clinicid: " +
                         kClinic + "\r\nconnection: close\r\ncontent-length: " + std::to_string(text.size()) +
                         "\r\n\r\n" + text);
  const auto reply = test::read_raw(fd, 5s);
  ::close(fd);
  // The status digits begin after the nine characters of "HTTP/1.1 ". No reply, or one that starts
  // otherwise, gives 0, which equals none of the expected statuses.
  return reply.data.rfind("HTTP/1.1 ", 0) == 0 ? static_cast<unsigned>(std::atoi(reply.data.c_str() + 9)) : 0u;
}

// Runs with the limit per address set by the fixture's constructor, which admits four live
// sessions here.
TEST_F(PairHttp, OneAddressHoldsAFewLiveSessionsAndSpendsNoBudgetBeyond) {
  const Json good = start_body();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start_from(server->port, "127.0.0.7", good), 200u) << i;
  // Refused before the budget: the ten cells go 4 + 4 + 2 to the three addresses.
  EXPECT_EQ(start_from(server->port, "127.0.0.7", good), 429u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start_from(server->port, "127.0.0.8", good), 200u) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start_from(server->port, "127.0.0.9", good), 200u) << i;
  EXPECT_EQ(start_from(server->port, "127.0.0.9", good), 429u);  // now the shared budget is spent
  // Once its sessions have expired the address may start again.
  clock.advance(kHostSessionLifetime);
  // The one advance has to do two things for this to pass: end the four sessions of this address
  // and refill the shared budget.
  EXPECT_EQ(start_from(server->port, "127.0.0.7", good), 200u);
}

TEST_F(PairHttp, StatusAnswerTable) {
  Reply started = start(start_body());
  ASSERT_EQ(started.status, 200u);
  const std::string id = Json::parse(started.body)["session_id"].get<std::string>();
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string encoded;
  // Percent-encodes each byte, high half first: 'a' is 0x61 and becomes "%61".
  for (char c : id) encoded += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xf]) + "0123456789ABCDEF"[c & 0xf];

  const std::string pending = R"({"approved":false,"denied":false,"expired":false})";
  const std::string missing = "Failed to deserialize query string: missing field `session_id`";
  const std::string duplicate = "Failed to deserialize query string: duplicate field `session_id`";
  const std::string not_found = R"({"error":"session not found"})";
  struct Case {
    std::string query;
    unsigned status;
    std::string content_type, body;
  };
  // An empty session_id counts as present: alone it is looked up and gives 404, and followed by a
  // second one it is a duplicate. Other names are skipped, so sessionId leaves the field missing.
  // Ids are compared exactly after percent-decoding, which is why the upper-case form is not
  // found.
  const std::vector<Case> cases = {
      {"", 400, kText, missing},
      {"?", 400, kText, missing},
      {"?sessionId=" + id, 400, kText, missing},
      {"?session_id=" + id + "&session_id=" + id, 400, kText, duplicate},
      {"?session_id=&session_id=x", 400, kText, duplicate},
      {"?session_id=" + id, 200, kJson, pending},
      {"?x=1&session_id=" + id + "&y", 200, kJson, pending},
      {"?session_id=" + encoded, 200, kJson, pending},
      {"?session_id=" + upper, 404, kJson, not_found},
      {"?session_id=", 404, kJson, not_found},
      {"?session_id=+" + id, 404, kJson, not_found},
  };
  for (const Case& c : cases) {
    Reply r = status(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.content_type, c.content_type) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // A clinic header, right or wrong, changes nothing.
  EXPECT_EQ(send("GET", "/pair/status?session_id=" + id, "", std::nullopt, "other").body, pending);
  EXPECT_EQ(send("POST", "/pair/status?session_id=" + id, "{}").status, 405u);
  clock.advance(60s);
  // An expired session is still found, and reports itself as denied as well as expired.
  EXPECT_EQ(status("?session_id=" + id).body, R"({"approved":false,"denied":true,"expired":true})");
}

TEST_F(PairHttp, ProveAnswerTable) {
  Reply started = start(start_body());
  const Json reply = Json::parse(started.body);
  const std::string id = reply["session_id"].get<std::string>();
  // The joiner needs the host's msg_b to derive its key, and the proof below is made from that
  // derived session.
  ASSERT_TRUE(pairing_derive_session(joiner, token, reply["msg_b"].get<std::string>()).ok());
  const std::string body = proof_body(id);
  const std::string p422 = "Failed to deserialize the JSON body into the target type: ";

  EXPECT_EQ(prove(body, "text/plain").body, k415);
  EXPECT_EQ(prove("").status, 400u);
  Reply shape = prove(Json{{"session_id", id}}.dump());
  EXPECT_EQ(shape.status, 422u);
  EXPECT_EQ(shape.body.rfind(p422 + "missing field `proof`", 0), 0u) << shape.body;
  // A proof of the wrong JSON type is refused by the body reader, like a missing one.
  EXPECT_EQ(prove(Json{{"session_id", id}, {"proof", 7}}.dump()).status, 422u);
  EXPECT_EQ(prove(std::string(kPairingBodyLimit + 1, ' ')).status, 413u);
  EXPECT_EQ(prove(body, kJson, "wrong").body, "null");
  EXPECT_EQ(prove(Json{{"session_id", "nope"}, {"proof", "00"}}.dump()).body, R"({"error":"session not found"})");
  EXPECT_EQ(send("GET", "/pair/prove", "").status, 405u);

  // The same session succeeds after all the refusals above, so none of them counted as a failed
  // proof.
  Reply ok = prove(body);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.content_type, kJson);
  EXPECT_EQ(ok.body, R"({"proven":true})");
  EXPECT_TRUE(pairing_approve(*pairing, id).ok());

  // Another session, a wrong proof: refused at once, and for good.
  Reply other = start(start_body());
  const Json other_reply = Json::parse(other.body);
  const std::string other_id = other_reply["session_id"].get<std::string>();
  // No derivation is needed for an invented proof. It is 64 hex digits, and the answer is about
  // the PIN, not the encoding.
  Reply wrong = prove(Json{{"session_id", other_id}, {"proof", std::string(64, 'a')}}.dump());
  EXPECT_EQ(wrong.status, 403u);
  EXPECT_EQ(wrong.body, R"({"error":"pin mismatch"})");
  EXPECT_EQ(status("?session_id=" + other_id).body, R"({"approved":false,"denied":true,"expired":false})");
}

TEST_F(PairHttp, ConfirmAnswerTable) {
  Reply started = start(start_body());
  const Json reply = Json::parse(started.body);
  const std::string id = reply["session_id"].get<std::string>();
  ASSERT_TRUE(pairing_derive_session(joiner, token, reply["msg_b"].get<std::string>()).ok());
  const std::string body = Json{{"session_id", id}}.dump();
  const std::string p422 = "Failed to deserialize the JSON body into the target type: ";
  // Before the joiner's proof nothing is confirmed.
  EXPECT_EQ(confirm(body).body, R"({"error":"not approved or session expired"})");
  ASSERT_EQ(prove(proof_body(id)).body, R"({"proven":true})");

  // Both the content type and the clinic are wrong, and the content type decides.
  EXPECT_EQ(confirm(body, "text/plain", "wrong").status, 415u);
  EXPECT_EQ(confirm(body, "text/plain", "wrong").body, k415);
  Reply empty = confirm("");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << empty.body;
  // The body's shape is checked before the clinic: the wrong clinic alone would give 403 and null.
  Reply shape = confirm("{}", kJson, "wrong");
  EXPECT_EQ(shape.status, 422u);
  EXPECT_EQ(shape.content_type, kText);
  EXPECT_EQ(shape.body.rfind(p422, 0), 0u) << shape.body;
  EXPECT_EQ(confirm(R"({"session_id":7})").status, 422u);
  EXPECT_EQ(confirm(std::string(2'097'153, ' ')).status, 413u);
  Reply wrong_clinic = confirm(body, kJson, "defaulT");
  EXPECT_EQ(wrong_clinic.status, 403u);
  EXPECT_EQ(wrong_clinic.content_type, kJson);
  EXPECT_EQ(wrong_clinic.body, "null");
  EXPECT_EQ(confirm(body, kJson, std::nullopt).body, "null");
  EXPECT_EQ(confirm(R"({"session_id":""})").body, R"({"error":"session not found"})");
  // The session is proven by now but not approved. The answer is the same as before the proof, so
  // the joiner cannot tell the two states apart from it.
  Reply early = confirm(body);
  EXPECT_EQ(early.status, 403u);
  EXPECT_EQ(early.body, R"({"error":"not approved or session expired"})");

  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  Reply ok = confirm(Json{{"session_id", id}, {"extra", true}}.dump());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.content_type, kJson);
  const std::string blob = Json::parse(ok.body)["encrypted_key"].get<std::string>();
  // Whole bytes in lower-case hex, at least one of them.
  EXPECT_TRUE(std::regex_match(blob, std::regex("([0-9a-f]{2})+")));
  // Opens the blob with the key derived under token, which still belongs to this session because
  // start_body() was called once in this test.
  auto opened = pairing_decrypt_key(joiner, token, blob);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["db_password"], "secret");

  // The hand-over happens once. A repeat gets 410, distinct from the 403 of a session that is not
  // approved.
  Reply again = confirm(body);
  EXPECT_EQ(again.status, 410u);
  EXPECT_EQ(again.body, R"({"error":"session already consumed"})");
  EXPECT_EQ(send("GET", "/pair/confirm", "").status, 405u);
}
