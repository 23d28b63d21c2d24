#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/log.h"
#include "device_auth/device_cert.h"
#include "manual_clock.h"
#include "pairing_server/handover.h"
#include "pairing_server/host_commands.h"
#include "pairing_server/joiner_commands.h"
#include "pairing_server/pair_routes.h"
#include "shell/headless/headless_app.h"

using namespace morvid;
using namespace morvid::pairing_server;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string kClinic = "mv-ABCD-EFGH-JKMN";
const std::string kPassword = "  the clinic password ";  // handed over exactly, spaces and all
const std::string kPubkey = std::string(64, 'a');

class FailingEmitApp : public shell::HeadlessApp {
 public:
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return make_error("no web view to deliver to"); }
};

}  // namespace

class PairRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stream_sink([this](bool is_stderr, std::string_view line) {
      std::lock_guard lock(lines_mutex);
      (is_stderr ? err_lines : out_lines).emplace_back(line);
    });
  }
  void TearDown() override { log::set_stream_sink(nullptr); }

  PairingRouteState state(shell::AppHandle* with_app = nullptr) {
    PairingRouteState s;
    s.pairing = pairing;
    s.clinic_id = kClinic;
    s.db_password = SecretBytes(std::string_view(kPassword));
    s.admit_start = [this] {
      ++cells_used;
      return cells_left.fetch_sub(1) > 0;
    };
    s.current_pin = [this] { return pin; };
    s.app = with_app ? with_app : &app;
    return s;
  }

  static sync_server::PairStartRequest request(std::string msg_a, std::string device_id = "dev-1",
                                               std::optional<std::string> pubkey = kPubkey) {
    return sync_server::PairStartRequest{std::move(msg_a), std::move(device_id), "Reception PC", std::move(pubkey)};
  }

  // A joining device: its own commands, its own PIN.
  struct Joiner {
    shell::Locked<JoinerInner> inner;
    std::string token, msg_a;
    explicit Joiner(std::string_view pin) {
      auto started = pairing_start_join(inner, pin);
      token = (*started)["session_token"].get<std::string>();
      msg_a = (*started)["msg_a_hex"].get<std::string>();
    }
  };

  // POST /pair/start for the joiner; returns the session id.
  std::string start_for(Joiner& joiner) {
    PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
    EXPECT_EQ(a.status, 200u) << a.body.dump();
    EXPECT_TRUE(pairing_derive_session(joiner.inner, joiner.token, a.body["msg_b"].get<std::string>()).ok());
    return a.body["session_id"].get<std::string>();
  }

  std::string status_of(const std::string& id) { return pair_status(state(), id).body.dump(); }

  pairing_test::ManualClock clock;
  PairingInnerHandle pairing = std::make_shared<shell::Locked<PairingInner>>();
  std::atomic<int> cells_used{0};
  std::atomic<int> cells_left{1000};
  std::string pin = "135790";
  shell::HeadlessApp app;
  std::mutex lines_mutex;
  std::vector<std::string> out_lines, err_lines;
};

TEST_F(PairRoutes, StartAnswersInTheirOrder) {
  Joiner joiner(pin);
  struct Case {
    std::optional<std::string> clinic;
    sync_server::PairStartRequest body;
    unsigned status;
    std::string answer;
    bool uses_cell;
  };
  const std::string bad = "invalid device_id";
  const std::string bad_key = "invalid device_pubkey";
  const std::vector<Case> cases = {
      {std::nullopt, request(joiner.msg_a), 403, "null", false},
      {"mv-abcd-EFGH-JKMN", request(joiner.msg_a), 403, "null", false},
      {kClinic + " ", request(joiner.msg_a), 403, "null", false},
      {kClinic, request(joiner.msg_a, ""), 400, bad, false},
      {kClinic, request(joiner.msg_a, std::string(65, 'a')), 400, bad, false},
      {kClinic, request(joiner.msg_a, " "), 400, bad, false},
      {kClinic, request(joiner.msg_a, "dev_1"), 400, bad, false},
      {kClinic, request(joiner.msg_a, "dev.1"), 400, bad, false},
      {kClinic, request(joiner.msg_a, "d\xc3\xa9v"), 400, bad, false},
      {kClinic, request(joiner.msg_a, "dev_1", std::nullopt), 400, bad, false},  // device_id decides first
      {kClinic, request(joiner.msg_a, "dev-1", std::nullopt), 400, bad_key, false},
      {kClinic, request(joiner.msg_a, "dev-1", std::string(62, 'a')), 400, bad_key, false},
      {kClinic, request(joiner.msg_a, "dev-1", std::string(66, 'a')), 400, bad_key, false},
      {kClinic, request(joiner.msg_a, "dev-1", std::string(63, 'a') + "g"), 400, bad_key, false},
      {kClinic, request("xyz"), 400, "invalid msg_a encoding", true},
      {kClinic, request("5"), 400, "invalid msg_a encoding", true},
      {kClinic, request(joiner.msg_a, std::string(63, 'Z') + "-", std::string(64, 'F')), 200, "", true},
      {kClinic, request(joiner.msg_a, "x", std::string(64, 'f')), 200, "", true},
  };
  for (const Case& c : cases) {
    const int before = cells_used;
    PairRouteAnswer a = pair_start(state(), c.clinic, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.device_id;
    if (c.status == 403) {
      EXPECT_TRUE(a.body.is_null());
    } else if (c.status != 200) {
      EXPECT_EQ(a.body.dump(), (Json{{"error", c.answer}}.dump())) << c.body.device_id;
    }
    EXPECT_EQ(cells_used - before, c.uses_cell ? 1 : 0) << c.body.device_id;
  }
  EXPECT_EQ(pairing->value.sessions.size(), 2u);
}

TEST_F(PairRoutes, StartStoresASessionEmitsTheEventAndAnswers) {
  Joiner joiner(pin);
  const std::size_t lines_before = out_lines.size();
  PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
  ASSERT_EQ(a.status, 200u);
  const std::string dumped = a.body.dump();
  EXPECT_EQ(dumped.find("{\"msg_b\":\"53"), 0u) << dumped;
  const std::string id = a.body["session_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(a.body["msg_b"].get<std::string>(), std::regex("53[0-9a-f]{64}")));

  const HostPairingSession& s = pairing->value.sessions.at(id);
  EXPECT_TRUE(s.spake2.has_value());
  EXPECT_EQ(hex_encode(s.msg_a), joiner.msg_a);
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.device_name, "Reception PC");
  EXPECT_EQ(s.expires_at, clock.now() + 60s);
  EXPECT_EQ(hex_encode(s.device_pubkey), kPubkey);
  EXPECT_FALSE(s.approved || s.denied);
  EXPECT_EQ(status_of(id), R"({"approved":false,"denied":false,"expired":false})");

  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "pairing-request");
  // Members in the record's order.
  EXPECT_EQ(events[0].second.dump(),
            R"({"session_id":")" + id + R"(","device_name":"Reception PC","device_id":"dev-1"})");
  EXPECT_EQ(out_lines.size(), lines_before);  // the route logs nothing on success

  // The same device again: a second, independent session.
  PairRouteAnswer b = pair_start(state(), kClinic, request(joiner.msg_a));
  ASSERT_EQ(b.status, 200u);
  EXPECT_NE(b.body["session_id"], a.body["session_id"]);
  EXPECT_EQ(pair_status(state(), b.body["session_id"].get<std::string>()).status, 200u);
}

TEST_F(PairRoutes, AnUndeliveredEventIsLoggedAndTheSessionStays) {
  FailingEmitApp failing;
  Joiner joiner(pin);
  PairRouteAnswer a = pair_start(state(&failing), kClinic, request(joiner.msg_a));
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(pairing->value.sessions.count(a.body["session_id"].get<std::string>()), 1u);
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_EQ(err_lines[0],
            "[Morvid] {\"context\":\"pairing_server\",\"action\":\"emit_error\",\"error\":\"no web view to deliver to\"}");
}

TEST_F(PairRoutes, RateLimitRefusesAfterTheValidChecks) {
  cells_left = 0;
  Joiner joiner(pin);
  PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.body.dump(), R"({"error":"rate limited"})");
  // Refusals decided earlier keep their own answers.
  EXPECT_EQ(pair_start(state(), kClinic, request(joiner.msg_a, "")).status, 400u);
  EXPECT_EQ(pair_start(state(), std::nullopt, request(joiner.msg_a)).status, 403u);
  EXPECT_TRUE(pairing->value.sessions.empty());
}

TEST_F(PairRoutes, LiveSessionsAreBoundedAndExpiredOnesReclaimed) {
  Joiner joiner(pin);
  for (std::size_t i = 0; i < kMaxLiveHostSessions; ++i) {
    ASSERT_EQ(pair_start(state(), kClinic, request(joiner.msg_a)).status, 200u) << i;
  }
  PairRouteAnswer full = pair_start(state(), kClinic, request(joiner.msg_a));
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(full.body.dump(), R"({"error":"rate limited"})");
  const std::string old_id = pairing->value.sessions.begin()->first;

  // Expired sessions no longer count, but still answer as expired.
  clock.advance(60s);
  PairRouteAnswer again = pair_start(state(), kClinic, request(joiner.msg_a));
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(status_of(old_id), R"({"approved":false,"denied":true,"expired":true})");
  EXPECT_EQ(pair_confirm(state(), kClinic, old_id).body.dump(), R"({"error":"not approved or session expired"})");

  // Ten minutes after expiry they are forgotten.
  clock.advance(10min);
  ASSERT_EQ(pair_start(state(), kClinic, request(joiner.msg_a)).status, 200u);
  EXPECT_EQ(pair_status(state(), old_id).status, 404u);
  EXPECT_EQ(pairing->value.sessions.size(), 2u);
}

TEST_F(PairRoutes, StoredNameAndMessageAreCapped) {
  Joiner joiner(pin);
  sync_server::PairStartRequest r = request(joiner.msg_a + std::string(200, 'a'));
  r.device_name = std::string(255, 'n') + "\xd8\xa8" + std::string(1000, 'x');  // a two-byte letter across the cap
  PairRouteAnswer a = pair_start(state(), kClinic, r);
  ASSERT_EQ(a.status, 200u);
  const std::string id = a.body["session_id"].get<std::string>();
  const HostPairingSession& s = pairing->value.sessions.at(id);
  EXPECT_EQ(s.device_name, std::string(255, 'n'));
  EXPECT_EQ(s.msg_a.size(), kStoredMsgACap);
  EXPECT_EQ(app.events().back().second["device_name"], std::string(255, 'n'));
  // The over-long message still fails where a full one would.
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  EXPECT_EQ(pair_confirm(state(), kClinic, id).body.dump(), R"({"error":"SPAKE2 finish failed"})");
}

TEST_F(PairRoutes, StatusAnswers) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& unknown : {std::string(), upper, " " + id, std::string("nope")}) {
    PairRouteAnswer a = pair_status(state(), unknown);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body.dump(), R"({"error":"session not found"})");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(id), R"({"approved":false,"denied":false,"expired":false})");
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  EXPECT_EQ(status_of(id), R"({"approved":true,"denied":false,"expired":false})");
  ASSERT_TRUE(pairing_deny(*pairing, id).ok());
  EXPECT_EQ(status_of(id), R"({"approved":true,"denied":true,"expired":false})");
  clock.advance(60s);
  EXPECT_EQ(status_of(id), R"({"approved":false,"denied":true,"expired":true})");

  Joiner denied(pin);
  const std::string id2 = start_for(denied);
  ASSERT_TRUE(pairing_deny(*pairing, id2).ok());
  EXPECT_EQ(status_of(id2), R"({"approved":false,"denied":true,"expired":false})");
  // Polling changes nothing: the session can still be approved and confirmed.
  Joiner later(pin);
  const std::string id3 = start_for(later);
  for (int i = 0; i < 3; ++i) status_of(id3);
  ASSERT_TRUE(pairing_approve(*pairing, id3).ok());
  EXPECT_EQ(pair_confirm(state(), kClinic, id3).status, 200u);
  EXPECT_EQ(status_of(id3), R"({"approved":true,"denied":false,"expired":false})");
}

TEST_F(PairRoutes, ConfirmAnswersInTheirOrder) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);

  EXPECT_TRUE(pair_confirm(state(), std::nullopt, id).body.is_null());
  EXPECT_EQ(pair_confirm(state(), "MV-ABCD-EFGH-JKMN", id).status, 403u);
  EXPECT_EQ(pair_confirm(state(), kClinic, "").body.dump(), R"({"error":"session not found"})");
  EXPECT_EQ(pair_confirm(state(), kClinic, "unknown").status, 404u);

  // Too early: refused, and the exchange state goes back into the session.
  PairRouteAnswer early = pair_confirm(state(), kClinic, id);
  EXPECT_EQ(early.status, 403u);
  EXPECT_EQ(early.body.dump(), R"({"error":"not approved or session expired"})");
  EXPECT_TRUE(pairing->value.sessions.at(id).spake2.has_value());

  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  clock.advance(59s);
  PairRouteAnswer ok = pair_confirm(state(), kClinic, id);
  ASSERT_EQ(ok.status, 200u) << ok.body.dump();
  const std::string blob = ok.body["encrypted_key"].get<std::string>();
  EXPECT_TRUE(std::regex_match(blob, std::regex("([0-9a-f]{2})+")));

  PairRouteAnswer second = pair_confirm(state(), kClinic, id);
  EXPECT_EQ(second.status, 410u);
  EXPECT_EQ(second.body.dump(), R"({"error":"session already consumed"})");
  clock.advance(1s);
  EXPECT_EQ(pair_confirm(state(), kClinic, id).status, 403u);

  // The joiner opens it: the exact password, and a certificate first.
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token, blob);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ((*opened)["db_password"], kPassword);
  // Issued for the session's device under the clinic key of that exact password.
  auto cert = device_auth::decode_device_cert((*opened)["certificate"].get<std::string>());
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(hex_encode(cert->public_key), kPubkey);
  const auto clinic_key = device_auth::derive_clinic_signing_key(kPassword);
  auto verified = device_auth::verify_device_cert(clinic_key.verifying_key(), *cert, kClinic);
  ASSERT_TRUE(std::holds_alternative<std::string>(verified));
  EXPECT_EQ(std::get<std::string>(verified), "dev-1");
  const auto trimmed_key = device_auth::derive_clinic_signing_key(std::string_view("the clinic password"));
  EXPECT_FALSE(std::holds_alternative<std::string>(device_auth::verify_device_cert(trimmed_key.verifying_key(), *cert, kClinic)));
  const std::string handover = build_host_handover(kPassword, (*opened)["certificate"].get<std::string>()).dump();
  EXPECT_EQ(blob.size(), 56 + 2 * handover.size());
}

TEST_F(PairRoutes, ConfirmRefusesDeniedAndLateSessions) {
  Joiner a(pin), b(pin), c(pin);
  const std::string denied_only = start_for(a);
  const std::string approved_then_denied = start_for(b);
  const std::string late = start_for(c);
  ASSERT_TRUE(pairing_deny(*pairing, denied_only).ok());
  ASSERT_TRUE(pairing_approve(*pairing, approved_then_denied).ok());
  ASSERT_TRUE(pairing_deny(*pairing, approved_then_denied).ok());
  ASSERT_TRUE(pairing_approve(*pairing, late).ok());
  for (const auto& id : {denied_only, approved_then_denied}) {
    EXPECT_EQ(pair_confirm(state(), kClinic, id).status, 403u);
    EXPECT_TRUE(pairing->value.sessions.at(id).spake2.has_value());
  }
  clock.advance(60s);  // exactly the deadline
  EXPECT_EQ(pair_confirm(state(), kClinic, late).body.dump(), R"({"error":"not approved or session expired"})");
}

TEST_F(PairRoutes, MalformedStoredMessageSpendsTheSession) {
  PairRouteAnswer a = pair_start(state(), kClinic, request(""));  // an empty message is stored
  ASSERT_EQ(a.status, 200u);
  const std::string id = a.body["session_id"].get<std::string>();
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  PairRouteAnswer failed = pair_confirm(state(), kClinic, id);
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body.dump(), R"({"error":"SPAKE2 finish failed"})");
  EXPECT_EQ(pair_confirm(state(), kClinic, id).status, 410u);
}

TEST_F(PairRoutes, WrongPinGetsTwoHundredsAndFailsOnlyAtOpening) {
  Joiner joiner("000000");  // the hub's PIN is another one
  const std::string id = start_for(joiner);
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  PairRouteAnswer ok = pair_confirm(state(), kClinic, id);
  ASSERT_EQ(ok.status, 200u);
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token, ok.body["encrypted_key"].get<std::string>());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "decrypt failed (AEAD tag mismatch or corrupted blob)");
}

TEST_F(PairRoutes, PinRotationLeavesStartedSessionsAlone) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  pin = "246802";  // rotated after the start
  Joiner late_joiner("135790");  // still typing the old PIN
  const std::string late_id = start_for(late_joiner);
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  ASSERT_TRUE(pairing_approve(*pairing, late_id).ok());
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token,
                                    pair_confirm(state(), kClinic, id).body["encrypted_key"].get<std::string>());
  EXPECT_TRUE(opened.ok());
  auto late_opened = pairing_decrypt_key(late_joiner.inner, late_joiner.token,
                                         pair_confirm(state(), kClinic, late_id).body["encrypted_key"].get<std::string>());
  EXPECT_EQ(late_opened.error(), kDecryptFailedText);
}

TEST_F(PairRoutes, SessionsOutliveAHubRestart) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  // A new hub run shares the application's session map, with its own password.
  PairingRouteState next_run = state();
  next_run.db_password = SecretBytes(std::string_view("new password"));
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  EXPECT_EQ(pair_status(next_run, id).status, 200u);
  PairRouteAnswer ok = pair_confirm(next_run, kClinic, id);
  ASSERT_EQ(ok.status, 200u);
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token, ok.body["encrypted_key"].get<std::string>());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)["db_password"], "new password");
}

TEST_F(PairRoutes, ParallelConfirmsLetExactlyOneThrough) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  std::atomic<int> ok{0}, consumed{0}, other{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      PairRouteAnswer a = pair_confirm(state(), kClinic, id);
      if (a.status == 200) ++ok;
      else if (a.status == 410) ++consumed;
      else ++other;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(consumed.load(), 7);
  EXPECT_EQ(other.load(), 0);
}
