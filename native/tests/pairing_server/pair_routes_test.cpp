/*
 * Drives the pairing routes as plain function calls, with a hand-moved clock, counted budget cells
 * and a headless app in place of a network and a window. A joiner goes through start, key
 * derivation and proof; the host's user then approves or denies, and confirm hands over the
 * encrypted password and certificate. Each call gets a freshly built route state, but the session
 * map and the admission record behind it are shared, so what one call stores the next one sees.
 * The tests fix the order of the refusals, what each refusal leaves untouched, and that parallel
 * calls cannot ask the host or release the password twice.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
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

// The clinic id the routes must match character for character; other case or a trailing space gets
// a 403.
const std::string kClinic = "mv-ABCD-EFGH-JKMN";
const std::string kPassword = "  the clinic password ";  // handed over exactly, spaces and all
const std::string kPubkey = std::string(64, 'a');

// Stands in for an app whose event cannot be delivered, so a test can show that the proof still
// counts.
class FailingEmitApp : public shell::HeadlessApp {
 public:
  Status emit(std::string_view, const nlohmann::ordered_json&) override { return make_error("no web view to deliver to"); }
};

}  // namespace

class PairRoutes : public ::testing::Test {
 protected:
  // Both sinks write into members of the fixture, under one mutex because the race tests call the
  // routes from several threads.
  void SetUp() override {
    clock.restart();  // not before the admission's own origin
    log::set_stream_sink([this](bool is_stderr, std::string_view line) {
      std::lock_guard lock(lines_mutex);
      (is_stderr ? err_lines : out_lines).emplace_back(line);
    });
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(lines_mutex);
      if (level == log::Level::Warn) warnings.emplace_back(message);
    });
  }
  // The sinks hold this fixture's address, so they must be removed before it is destroyed; a later
  // log line would write into a dead object.
  void TearDown() override {
    log::set_stream_sink(nullptr);
    log::set_sink(nullptr);
  }

  // Builds a new state on each call around the same session map and admission record. Tests can
  // therefore call it inline for each request and still follow one session through start, proof
  // and confirm.
  PairingRouteState state(shell::AppHandle* with_app = nullptr) {
    PairingRouteState s;
    s.pairing = pairing;
    s.clinic_id = kClinic;
    s.db_password = SecretBytes(std::string_view(kPassword));
    // Counts each time the route asks, granted or not. fetch_sub returns the value before the
    // subtraction, so with 1 cell left the first call is admitted and the next, seeing 0, is
    // refused.
    s.admit_start = [this] {
      ++cells_used;
      return cells_left.fetch_sub(1) > 0;
    };
    // Reads the member at call time, so a test that assigns a new pin rotates it for later starts.
    s.current_pin = [this] { return pin; };
    s.app = with_app ? with_app : &app;
    s.admission = admission;
    return s;
  }

  // Valid by default in everything but the message, so a test overrides just the field it is
  // about.
  static sync_server::PairStartRequest request(std::string msg_a, std::string device_id = "dev-1",
                                               std::optional<std::string> pubkey = kPubkey) {
    return sync_server::PairStartRequest{std::move(msg_a), std::move(device_id), "Reception PC", std::move(pubkey)};
  }

  // A joining device: its own commands, its own PIN.
  struct Joiner {
    shell::Locked<JoinerInner> inner;
    std::string token, msg_a;
    // Runs the joiner's own first step and keeps the token that its later calls need. The PIN must
    // be one that pairing_start_join accepts, as the result is used directly.
    explicit Joiner(std::string_view pin) {
      auto started = pairing_start_join(inner, pin);
      token = (*started)["session_token"].get<std::string>();
      msg_a = (*started)["msg_a_hex"].get<std::string>();
    }
  };

  // POST /pair/start for the joiner and its session key; returns the session id.
  std::string started_for(Joiner& joiner) {
    // No address is passed, so the limits kept for each address stay out of the tests that use
    // this helper. The joiner's key has to be derived from msg_b here, before a proof can be made.
    PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
    EXPECT_EQ(a.status, 200u) << a.body.dump();
    EXPECT_TRUE(pairing_derive_session(joiner.inner, joiner.token, a.body["msg_b"].get<std::string>()).ok());
    return a.body["session_id"].get<std::string>();
  }

  // POST /pair/prove with the joiner's proof for session id.
  PairRouteAnswer prove(Joiner& joiner, const std::string& id, shell::AppHandle* with_app = nullptr) {
    // The proof is made for one session id; sent to another session it is answered as a PIN
    // mismatch.
    auto proof = pairing_session_proof(joiner.inner, joiner.token, id);
    EXPECT_TRUE(proof.ok()) << proof.error();
    return pair_prove(state(with_app), kClinic, sync_server::PairProveRequest{id, (*proof)["proof"].get<std::string>()});
  }

  // Started and proven, so the host's user is asked; returns the session id.
  std::string start_for(Joiner& joiner) {
    // Leaves the session where approve and deny are meaningful: approval is refused until the
    // proof has been accepted.
    const std::string id = started_for(joiner);
    PairRouteAnswer proven = prove(joiner, id);
    EXPECT_EQ(proven.status, 200u) << proven.body.dump();
    EXPECT_EQ(proven.body.dump(), R"({"proven":true})");
    return id;
  }

  // Returns the body as text, so the comparisons also cover the spelling and the set of members.
  std::string status_of(const std::string& id) { return pair_status(state(), id).body.dump(); }

  // Eight threads making the same call at once: how many got 200, 410 and anything else.
  struct Race {
    int ok = 0, consumed = 0, other = 0;
  };
  // The threads spin until go is set, so that the calls overlap instead of finishing one by one
  // while later threads are still being created.
  static Race race_of(const std::function<PairRouteAnswer()>& call) {
    std::atomic<int> ok{0}, consumed{0}, other{0};
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // The call is made once and its status picks the one counter to raise, so the three counts
        // add up to eight.
        const unsigned status = call().status;
        (status == 200 ? ok : status == 410 ? consumed : other)++;
      });
    }
    // Set after all eight threads exist. The counters are read after the joins, when no thread can
    // still change them.
    go = true;
    for (auto& t : threads) t.join();
    return Race{ok.load(), consumed.load(), other.load()};
  }

  // Moves when a test says so, which lets the tests stand exactly on a deadline.
  pairing_test::ManualClock clock;
  // Shared by each state the fixture builds, and opened directly by tests that look at stored
  // sessions.
  PairingInnerHandle pairing = std::make_shared<shell::Locked<PairingInner>>();
  // Kept across calls so that starts from one address add up; a new one for each state would
  // forget them.
  std::shared_ptr<PairStartAdmission> admission = std::make_shared<PairStartAdmission>();
  std::atomic<int> cells_used{0};
  // Large enough that the shared budget does not decide unless a test lowers it.
  std::atomic<int> cells_left{1000};
  std::string pin = "135790";
  shell::HeadlessApp app;
  // Guards the three line lists below, which the log sinks fill.
  std::mutex lines_mutex;
  std::vector<std::string> out_lines, err_lines, warnings;
};

// Each refused row breaks one rule, or two to show which is decided first. The order is clinic,
// device_id, device_pubkey, then the budget cell, then the encoding of msg_a.
TEST_F(PairRoutes, StartAnswersInTheirOrder) {
  Joiner joiner(pin);
  // The answer is the error text of a 400; the 403 and 200 rows do not compare it. uses_cell tells
  // whether the request got as far as the shared budget.
  struct Case {
    std::optional<std::string> clinic;
    sync_server::PairStartRequest body;
    unsigned status;
    std::string answer;
    bool uses_cell;
  };
  const std::string bad = "invalid device_id";
  const std::string bad_key = "invalid device_pubkey";
  // The rows sit on the edges: a device_id of 64 characters passes and 65 fails, and a key needs
  // exactly 64 hex digits in either case. A badly encoded msg_a costs a cell, because the budget
  // is asked before the message is decoded.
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
    // The counter runs on through the loop, so each row is judged by its difference.
    const int before = cells_used;
    PairRouteAnswer a = pair_start(state(), c.clinic, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.device_id;
    // A wrong clinic gets a null body with no error text, unlike the other refusals.
    if (c.status == 403) {
      EXPECT_TRUE(a.body.is_null());
    } else if (c.status != 200) {
      EXPECT_EQ(a.body.dump(), (Json{{"error", c.answer}}.dump())) << c.body.device_id;
    }
    EXPECT_EQ(cells_used - before, c.uses_cell ? 1 : 0) << c.body.device_id;
  }
  // Two rows were accepted. The two that failed on msg_a had spent a cell but stored nothing.
  EXPECT_EQ(pairing->value.sessions.size(), 2u);
}

// Follows one session from start to approval, looking at what is stored and what the host's user
// sees at each step.
TEST_F(PairRoutes, StartStoresASessionAndOnlyTheProofAsksTheHost) {
  Joiner joiner(pin);
  // Taken after the joiner was made, so that anything its own start may log is not counted against
  // the route.
  const std::size_t lines_before = out_lines.size();
  PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
  ASSERT_EQ(a.status, 200u);
  const std::string dumped = a.body.dump();
  EXPECT_EQ(dumped.find("{\"msg_b\":\"53"), 0u) << dumped;
  const std::string id = a.body["session_id"].get<std::string>();
  // 32 hex digits are a 16-byte session id.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // The message is 33 bytes: the side byte 53, then 32 bytes of curve point.
  EXPECT_TRUE(std::regex_match(a.body["msg_b"].get<std::string>(), std::regex("53[0-9a-f]{64}")));

  const HostPairingSession& s = pairing->value.sessions.at(id);
  // The exchange state waits in the session until a proof uses it up.
  EXPECT_TRUE(s.spake2.has_value());
  EXPECT_EQ(hex_encode(s.msg_a), joiner.msg_a);
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.device_name, "Reception PC");
  // A session lives for 60 seconds from its start; neither the proof nor the approval is shown to
  // extend it.
  EXPECT_EQ(s.expires_at, clock.now() + 60s);
  EXPECT_EQ(hex_encode(s.device_pubkey), kPubkey);
  EXPECT_FALSE(s.approved || s.denied || s.proven || s.refused_proof);
  EXPECT_EQ(status_of(id), R"({"approved":false,"denied":false,"expired":false})");
  EXPECT_EQ(out_lines.size(), lines_before);  // the route logs nothing on success
  // Nothing is shown to the host's user, nor approvable, before the joiner's proof.
  EXPECT_TRUE(app.events().empty());
  // Approval is tied to the proof and not to knowing the session id.
  EXPECT_EQ(pairing_approve(*pairing, id).error(), kNotProvenText);

  ASSERT_TRUE(pairing_derive_session(joiner.inner, joiner.token, a.body["msg_b"].get<std::string>()).ok());
  EXPECT_EQ(prove(joiner, id).body.dump(), R"({"proven":true})");
  EXPECT_TRUE(pairing->value.sessions.at(id).proven);
  // An accepted proof uses up the exchange, so it cannot be finished again with another guess.
  EXPECT_FALSE(pairing->value.sessions.at(id).spake2.has_value());
  auto events = app.events();
  // One event, and it comes from the proof: the list was still empty after the start.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "pairing-request");
  // Members in the record's order.
  EXPECT_EQ(events[0].second.dump(),
            R"({"session_id":")" + id + R"(","device_name":"Reception PC","device_id":"dev-1"})");
  // The same proof again (its answer lost) is answered alike, and asks nobody twice.
  EXPECT_EQ(prove(joiner, id).body.dump(), R"({"proven":true})");
  // The repeat was answered from the proven session, so a joiner that lost the answer can retry
  // without a second prompt.
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_TRUE(pairing_approve(*pairing, id).ok());

  // The same device again: a second, independent session.
  PairRouteAnswer b = pair_start(state(), kClinic, request(joiner.msg_a));
  // The message is the same as before, yet it opens a session of its own; starts are not matched
  // up by device or message.
  ASSERT_EQ(b.status, 200u);
  EXPECT_NE(b.body["session_id"], a.body["session_id"]);
  EXPECT_EQ(pair_status(state(), b.body["session_id"].get<std::string>()).status, 200u);
}

// The proof is recorded whether or not the event gets through, so the joiner gets its 200 and
// approval stays possible.
TEST_F(PairRoutes, AnUndeliveredEventIsLoggedAndTheSessionStays) {
  FailingEmitApp failing;
  Joiner joiner(pin);
  const std::string id = started_for(joiner);
  EXPECT_EQ(prove(joiner, id, &failing).status, 200u);
  EXPECT_EQ(pairing->value.sessions.count(id), 1u);
  EXPECT_TRUE(pairing_approve(*pairing, id).ok());
  // Exactly one line on the error stream, carrying the text that emit returned.
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_EQ(err_lines[0],
            "[Morvid] {\"context\":\"pairing_server\",\"action\":\"emit_error\",\"error\":\"no web view to deliver to\"}");
}

// The budget comes after the clinic and device checks, so a request that fails those keeps its own
// answer even with no cell left.
TEST_F(PairRoutes, RateLimitRefusesAfterTheValidChecks) {
  // With 0 left the first fetch_sub already returns 0, so each start that asks is refused. No
  // address is given, so the newcomers' budget does not help.
  cells_left = 0;
  Joiner joiner(pin);
  PairRouteAnswer a = pair_start(state(), kClinic, request(joiner.msg_a));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.body.dump(), R"({"error":"rate limited"})");
  // Refusals decided earlier keep their own answers.
  EXPECT_EQ(pair_start(state(), kClinic, request(joiner.msg_a, "")).status, 400u);
  EXPECT_EQ(pair_start(state(), std::nullopt, request(joiner.msg_a)).status, 403u);
  // A refused start leaves no session behind, whichever check refused it.
  EXPECT_TRUE(pairing->value.sessions.empty());
}

// Covers the three ages of a session: live and counted, expired but still answering, and
// forgotten.
TEST_F(PairRoutes, LiveSessionsAreBoundedAndExpiredOnesReclaimed) {
  Joiner joiner(pin);
  // The clock stands still, so each of these is live when the next start counts them.
  for (std::size_t i = 0; i < kMaxLiveHostSessions; ++i) {
    ASSERT_EQ(pair_start(state(), kClinic, request(joiner.msg_a)).status, 200u) << i;
  }
  PairRouteAnswer full = pair_start(state(), kClinic, request(joiner.msg_a));
  // A full list answers like a spent budget, so the joiner cannot tell the two apart.
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(full.body.dump(), R"({"error":"rate limited"})");
  // All sessions were started at the same moment, so whichever comes first in the map will do.
  const std::string old_id = pairing->value.sessions.begin()->first;

  // Expired sessions no longer count, but still answer as expired.
  clock.advance(60s);
  PairRouteAnswer again = pair_start(state(), kClinic, request(joiner.msg_a));
  // At exactly 60 seconds the earlier sessions have expired, which frees their places though they
  // are still stored.
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(status_of(old_id), R"({"approved":false,"denied":true,"expired":true})");
  EXPECT_EQ(pair_confirm(state(), kClinic, old_id).body.dump(), R"({"error":"not approved or session expired"})");

  // Ten minutes after expiry they are forgotten.
  clock.advance(10min);
  ASSERT_EQ(pair_start(state(), kClinic, request(joiner.msg_a)).status, 200u);
  EXPECT_EQ(pair_status(state(), old_id).status, 404u);
  // The first batch expired at 60 s and is dropped at 60 s + 10 min. The session started at 60 s
  // expired at 120 s and is kept for another minute, so it and the newest one remain.
  EXPECT_EQ(pairing->value.sessions.size(), 2u);
}

// Limits what a stranger can make the host store. The name is cut on a whole character and the
// message at kStoredMsgACap bytes.
TEST_F(PairRoutes, StoredNameAndMessageAreCapped) {
  Joiner joiner(pin);
  // The 200 extra digits are 100 more bytes of valid hex, so the start passes the encoding check
  // and the length comes out later.
  sync_server::PairStartRequest r = request(joiner.msg_a + std::string(200, 'a'));
  // The letter takes bytes 256 and 257. A plain cut at 256 would leave half of it and make invalid
  // UTF-8, so the stored name ends at 255.
  r.device_name = std::string(255, 'n') + "\xd8\xa8" + std::string(1000, 'x');  // a two-byte letter across the cap
  PairRouteAnswer a = pair_start(state(), kClinic, r);
  ASSERT_EQ(a.status, 200u);
  const std::string id = a.body["session_id"].get<std::string>();
  const HostPairingSession& s = pairing->value.sessions.at(id);
  EXPECT_EQ(s.device_name, std::string(255, 'n'));
  EXPECT_EQ(s.msg_a.size(), kStoredMsgACap);
  // The over-long message still fails where a full one would: at the proof, and nobody is asked.
  EXPECT_EQ(pair_prove(state(), kClinic, sync_server::PairProveRequest{id, std::string(64, '0')}).body.dump(),
            R"({"error":"SPAKE2 finish failed"})");
  EXPECT_TRUE(app.events().empty());

  // The first session cannot get past its proof, so a second joiner with a proper message is
  // needed to see the name in the event.
  Joiner named(pin);
  sync_server::PairStartRequest n = request(named.msg_a);
  n.device_name = r.device_name;
  PairRouteAnswer b = pair_start(state(), kClinic, n);
  ASSERT_EQ(b.status, 200u);
  ASSERT_TRUE(pairing_derive_session(named.inner, named.token, b.body["msg_b"].get<std::string>()).ok());
  ASSERT_EQ(prove(named, b.body["session_id"].get<std::string>()).status, 200u);
  // The host's user is shown the capped name, not the one that was sent.
  EXPECT_EQ(app.events().back().second["device_name"], std::string(255, 'n'));
}

// Walks through the flag combinations a polling joiner can see, and shows that polling itself
// changes nothing.
TEST_F(PairRoutes, StatusAnswers) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are compared exactly: the empty id, upper case and a leading space all count as unknown.
  for (const std::string& unknown : {std::string(), upper, " " + id, std::string("nope")}) {
    PairRouteAnswer a = pair_status(state(), unknown);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body.dump(), R"({"error":"session not found"})");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(id), R"({"approved":false,"denied":false,"expired":false})");
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  EXPECT_EQ(status_of(id), R"({"approved":true,"denied":false,"expired":false})");
  ASSERT_TRUE(pairing_deny(*pairing, id).ok());
  // Denying does not clear the earlier approval. Both flags are reported, and confirm refuses such
  // a session.
  EXPECT_EQ(status_of(id), R"({"approved":true,"denied":true,"expired":false})");
  clock.advance(60s);
  // Once expired, the answer is fixed: approved turns false and denied true, whatever the host's
  // user had chosen.
  EXPECT_EQ(status_of(id), R"({"approved":false,"denied":true,"expired":true})");

  Joiner denied(pin);
  const std::string id2 = start_for(denied);
  ASSERT_TRUE(pairing_deny(*pairing, id2).ok());
  EXPECT_EQ(status_of(id2), R"({"approved":false,"denied":true,"expired":false})");
  // A proof that did not check ends the session: the joiner is told it is over.
  Joiner wrong("000000");
  const std::string wrong_id = started_for(wrong);
  EXPECT_EQ(prove(wrong, wrong_id).status, 403u);
  // Nobody at the host denied it; the refused proof is reported as denied so that the joiner stops
  // waiting.
  EXPECT_EQ(status_of(wrong_id), R"({"approved":false,"denied":true,"expired":false})");
  // Polling changes nothing: the session can still be approved and confirmed.
  Joiner later(pin);
  const std::string id3 = start_for(later);
  for (int i = 0; i < 3; ++i) status_of(id3);
  ASSERT_TRUE(pairing_approve(*pairing, id3).ok());
  EXPECT_EQ(pair_confirm(state(), kClinic, id3).status, 200u);
  // Having been confirmed does not show in the status.
  EXPECT_EQ(status_of(id3), R"({"approved":true,"denied":false,"expired":false})");
}

// The clinic is checked before the session is looked up, then approval and expiry, then whether
// the key was already handed out.
TEST_F(PairRoutes, ConfirmAnswersInTheirOrder) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);

  EXPECT_TRUE(pair_confirm(state(), std::nullopt, id).body.is_null());
  EXPECT_EQ(pair_confirm(state(), "MV-ABCD-EFGH-JKMN", id).status, 403u);
  // An empty id is simply not found; it gets no error of its own.
  EXPECT_EQ(pair_confirm(state(), kClinic, "").body.dump(), R"({"error":"session not found"})");
  EXPECT_EQ(pair_confirm(state(), kClinic, "unknown").status, 404u);

  // Too early: refused, and the session key stays in the session.
  PairRouteAnswer early = pair_confirm(state(), kClinic, id);
  EXPECT_EQ(early.status, 403u);
  EXPECT_EQ(early.body.dump(), R"({"error":"not approved or session expired"})");
  // The refusal must not use up the key, or polling confirm too early would ruin the session for
  // good.
  EXPECT_TRUE(pairing->value.sessions.at(id).session_key.has_value());
  // A session whose joiner never proved the PIN is never confirmed.
  Joiner unproven(pin);
  EXPECT_EQ(pair_confirm(state(), kClinic, started_for(unproven)).body.dump(),
            R"({"error":"not approved or session expired"})");

  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  // One second before the 60-second deadline, the last whole second in which confirm still
  // succeeds.
  clock.advance(59s);
  PairRouteAnswer ok = pair_confirm(state(), kClinic, id);
  ASSERT_EQ(ok.status, 200u) << ok.body.dump();
  const std::string blob = ok.body["encrypted_key"].get<std::string>();
  // At least one byte, in lower-case hex.
  EXPECT_TRUE(std::regex_match(blob, std::regex("([0-9a-f]{2})+")));

  PairRouteAnswer second = pair_confirm(state(), kClinic, id);
  // The first confirm took the session key, so the password is handed out once.
  EXPECT_EQ(second.status, 410u);
  EXPECT_EQ(second.body.dump(), R"({"error":"session already consumed"})");
  clock.advance(1s);
  // Now at 60 s. The same session answers 403 instead of 410, because expiry is looked at before
  // consumption.
  EXPECT_EQ(pair_confirm(state(), kClinic, id).status, 403u);

  // The joiner opens it: the exact password, and a certificate first.
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token, blob);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The spaces at both ends survive; trimming anywhere on the way would change the password.
  EXPECT_EQ((*opened)["db_password"], kPassword);
  // Issued for the session's device under the clinic key of that exact password.
  auto cert = device_auth::decode_device_cert((*opened)["certificate"].get<std::string>());
  // Decoding is separate from verifying, which needs the clinic key and follows below.
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(hex_encode(cert->public_key), kPubkey);
  const auto clinic_key = device_auth::derive_clinic_signing_key(kPassword);
  // On success the result holds the device id as a string; other alternatives mean the certificate
  // was not accepted.
  auto verified = device_auth::verify_device_cert(clinic_key.verifying_key(), *cert, kClinic);
  ASSERT_TRUE(std::holds_alternative<std::string>(verified));
  EXPECT_EQ(std::get<std::string>(verified), "dev-1");
  // The counter-check: the same password without its outer spaces gives another signing key, under
  // which the certificate does not verify.
  const auto trimmed_key = device_auth::derive_clinic_signing_key(std::string_view("the clinic password"));
  EXPECT_FALSE(std::holds_alternative<std::string>(device_auth::verify_device_cert(trimmed_key.verifying_key(), *cert, kClinic)));
  const std::string handover = build_host_handover(kPassword, (*opened)["certificate"].get<std::string>()).dump();
  // Encryption adds 28 bytes, which are 56 hex digits; each byte of the handover JSON adds two
  // more. The equal length shows that nothing else is sent along.
  EXPECT_EQ(blob.size(), 56 + 2 * handover.size());
}

// Approval alone is not enough: a denial, before or after it, and the deadline each stop the
// handover.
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
    // A refused confirm leaves the key where it was, as with one that comes too early.
    EXPECT_TRUE(pairing->value.sessions.at(id).session_key.has_value());
  }
  clock.advance(60s);  // exactly the deadline
  // This one was proven and approved in time, so the clock alone refuses it. The deadline belongs
  // to the expired side: 59 s passes, 60 s does not.
  EXPECT_EQ(pair_confirm(state(), kClinic, late).body.dump(), R"({"error":"not approved or session expired"})");
}

// A message that is valid hex but no valid exchange message is found out at the proof, and that
// attempt still uses up the session.
TEST_F(PairRoutes, MalformedStoredMessageSpendsTheSession) {
  // Empty hex decodes to zero bytes, which is not an encoding error.
  PairRouteAnswer a = pair_start(state(), kClinic, request(""));  // an empty message is stored
  ASSERT_EQ(a.status, 200u);
  const std::string id = a.body["session_id"].get<std::string>();
  // The value does not matter here: the exchange fails before there is a key to compare it with.
  const sync_server::PairProveRequest proof{id, std::string(64, '0')};
  PairRouteAnswer failed = pair_prove(state(), kClinic, proof);
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body.dump(), R"({"error":"SPAKE2 finish failed"})");
  // The failed finish used up the exchange, so sending the same request again gets 410 and not the
  // 400.
  EXPECT_EQ(pair_prove(state(), kClinic, proof).status, 410u);
  EXPECT_EQ(pairing_approve(*pairing, id).error(), kNotProvenText);
  EXPECT_EQ(pair_confirm(state(), kClinic, id).status, 403u);
}

// Refusals for the clinic or an unknown id come before the exchange is touched. Denied and expired
// sessions each have their own answer.
TEST_F(PairRoutes, ProveAnswersInTheirOrder) {
  Joiner joiner(pin);
  const std::string id = started_for(joiner);
  // Made once and kept, so that the same proof can be sent with other clinics and session ids.
  const std::string proof = (*pairing_session_proof(joiner.inner, joiner.token, id))["proof"].get<std::string>();
  const auto prove_with = [&](std::optional<std::string> clinic, std::string session, std::string p) {
    return pair_prove(state(), clinic, sync_server::PairProveRequest{std::move(session), std::move(p)});
  };
  EXPECT_TRUE(prove_with(std::nullopt, id, proof).body.is_null());
  EXPECT_EQ(prove_with("MV-ABCD-EFGH-JKMN", id, proof).status, 403u);
  EXPECT_EQ(prove_with(kClinic, "unknown", proof).body.dump(), R"({"error":"session not found"})");
  // None of those spent the session's one proof.
  EXPECT_TRUE(pairing->value.sessions.at(id).spake2.has_value());

  Joiner denied(pin);
  const std::string denied_id = started_for(denied);
  // Denied before any proof arrived, which is possible although approval at this point is not.
  ASSERT_TRUE(pairing_deny(*pairing, denied_id).ok());
  EXPECT_EQ(prove(denied, denied_id).body.dump(), R"({"error":"session denied"})");

  // Upper-case hex is the same proof; a proof made for another session is not.
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Joiner other(pin);
  const std::string other_id = started_for(other);
  // The PIN is right, but the proof belongs to another session. This costs the other session its
  // one attempt and leaves the first untouched.
  EXPECT_EQ(prove_with(kClinic, other_id, proof).body.dump(), R"({"error":"pin mismatch"})");
  EXPECT_EQ(prove_with(kClinic, id, upper).body.dump(), R"({"proven":true})");

  Joiner late(pin);
  const std::string late_id = started_for(late);
  clock.advance(60s);
  // Even a correct proof comes too late at exactly 60 seconds.
  EXPECT_EQ(prove(late, late_id).body.dump(), R"({"error":"session expired"})");
  // Of all the proofs sent here one was accepted, and that one alone raised an event.
  EXPECT_EQ(app.events().size(), 1u);
}

// With a wrong PIN both sides still derive keys without an error; the difference shows when the
// proofs are compared.
TEST_F(PairRoutes, WrongPinIsRefusedAtTheProofAndNeverReachesTheHost) {
  Joiner joiner("000000");  // the hub's PIN is another one
  // The start succeeds, so the answer to it does not tell the joiner whether the PIN was right.
  const std::string id = started_for(joiner);
  PairRouteAnswer refused = prove(joiner, id);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body.dump(), R"({"error":"pin mismatch"})");
  EXPECT_TRUE(app.events().empty());
  // This flag sets a refused proof apart from a denial by the host's user, though status reports
  // both as denied.
  EXPECT_TRUE(pairing->value.sessions.at(id).refused_proof);
  EXPECT_EQ(pairing_approve(*pairing, id).error(), kNotProvenText);
  EXPECT_EQ(pair_confirm(state(), kClinic, id).body.dump(), R"({"error":"not approved or session expired"})");
  // One guess a session: a second proof finds the exchange spent, even the right one.
  EXPECT_EQ(prove(joiner, id).body.dump(), R"({"error":"session already consumed"})");
  // A refusal is a warning of the log.
  std::lock_guard lock(lines_mutex);
  // The sink keeps warnings only, so other log levels do not disturb the count.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[Morvid] {\"context\":\"pairing_server\",\"action\":\"proof_refused\",\"session_id\":\"" + id + "\"}");
  // The session no longer counts among the live ones.
  EXPECT_EQ(reclaim_and_count_live(pairing->value, clock.now()), 0u);
}

TEST_F(PairRoutes, ParallelProofsAskTheHostOnce) {
  Joiner joiner(pin);
  const std::string id = started_for(joiner);
  // Made before the race, so the threads compete over the route and not over the joiner's state.
  const std::string proof = (*pairing_session_proof(joiner.inner, joiner.token, id))["proof"].get<std::string>();
  const Race race = race_of([&] { return pair_prove(state(), kClinic, sync_server::PairProveRequest{id, proof}); });
  // How many get 200 depends on timing. A thread that arrives after the proof was accepted is
  // answered as a repeat, while one that finds the exchange taken but not yet proven gets 410.
  EXPECT_GE(race.ok, 1);
  EXPECT_EQ(race.ok + race.consumed, 8);
  EXPECT_EQ(race.other, 0);
  // However the threads interleave, the host's user is asked once.
  EXPECT_EQ(app.events().size(), 1u);
}

// Part of the session list is reserved, so addresses that already started cannot shut out those
// that have not.
TEST_F(PairRoutes, NewAddressesKeepAShareOfTheLiveSessions) {
  Joiner joiner(pin);
  // Returns the status alone; the address is the one thing that varies between the starts.
  const auto start_from = [&](const std::string& address) {
    return pair_start(state(), kClinic, request(joiner.msg_a), address).status;
  };
  // 112 addresses, two sessions each: the second start of each is from an address seen in the
  // last minute, and those may fill the list only up to the share kept for new addresses.
  const std::size_t seen_cap = kMaxLiveHostSessions - kFreshSessionShare;
  for (std::size_t i = 0; i < seen_cap / 2; ++i) {
    const std::string address = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    ASSERT_EQ(start_from(address), 200u) << address;
    ASSERT_EQ(start_from(address), 200u) << address;
  }
  EXPECT_EQ(start_from("10.0.0.7"), 429u);
  // Addresses not seen in the last minute get the rest.
  for (std::size_t i = 0; i < kFreshSessionShare; ++i) {
    // The clock has not moved, so the seen addresses remain seen and these take the reserved
    // places one each.
    ASSERT_EQ(start_from("10.1.0." + std::to_string(i)), 200u) << i;
  }
  // The reserve is used up as well, so being new no longer helps.
  EXPECT_EQ(start_from("10.1.1.1"), 429u);
  EXPECT_EQ(reclaim_and_count_live(pairing->value, clock.now()), kMaxLiveHostSessions);
}

// Three limits work together here: the shared cells, a separate budget for first starts, and a
// limit for each address.
TEST_F(PairRoutes, NewAddressesHaveABudgetOfTheirOwnAndEachAddressThreeStartsAtOnce) {
  Joiner joiner(pin);
  const auto start_from = [&](const std::string& address) {
    return pair_start(state(), kClinic, request(joiner.msg_a), address).status;
  };
  cells_left = 0;  // the budget every joining device shares is spent
  // The first start of a new address comes out of the newcomers' budget, five at once...
  int fresh_accepted = 0;
  // Addresses 0 to 4 take the five cells; 5, 6 and 7 are refused and come back further down.
  for (int i = 0; i < 8; ++i) fresh_accepted += start_from("10.2.0." + std::to_string(i)) == 200 ? 1 : 0;
  EXPECT_EQ(fresh_accepted, 5);
  // ...and an address that opened a session already needs the shared one.
  EXPECT_EQ(start_from("10.2.0.0"), 429u);
  clock.advance(210ms);  // one start every 200 ms comes back
  // 210 ms bring back one cell. This address takes it, and the next newcomer finds none.
  EXPECT_EQ(start_from("10.2.0.9"), 200u);
  EXPECT_EQ(start_from("10.2.0.10"), 429u);
  // A new address refused once is still new when it tries again (a person pressing Join again)...
  clock.advance(600ms);  // three come back
  // 600 ms later three cells are there, and the three addresses refused at the beginning get them,
  // which shows that one refusal does not end being new.
  EXPECT_EQ(start_from("10.2.0.7"), 200u);
  EXPECT_EQ(start_from("10.2.0.6"), 200u);
  EXPECT_EQ(start_from("10.2.0.5"), 200u);
  // ...but not once it starts again in quick succession.
  EXPECT_EQ(start_from("10.2.1.1"), 429u);
  // The second quick attempt is the one that costs this address its standing as a newcomer.
  EXPECT_EQ(start_from("10.2.1.1"), 429u);
  clock.advance(210ms);
  EXPECT_EQ(start_from("10.2.1.1"), 429u);
  EXPECT_EQ(start_from("10.2.1.2"), 200u);  // while a newcomer gets the cell that came back

  // An address starts three at once, then one a second, whatever the shared budget holds.
  cells_left = 1000;
  // With plenty of shared cells, the limit of the address itself is what stops it after the third
  // start.
  int address_accepted = 0;
  for (int i = 0; i < 6; ++i) address_accepted += start_from("10.3.0.1") == 200 ? 1 : 0;
  EXPECT_EQ(address_accepted, 3);
  // Just over a second gives the address one more start, not three.
  clock.advance(1100ms);
  EXPECT_EQ(start_from("10.3.0.1"), 200u);  // its fourth live session, the last it may hold
  EXPECT_EQ(start_from("10.3.0.1"), 429u);
}

// The PIN counts at the start of a session. Rotating it neither harms sessions already begun nor
// lets the old PIN open new ones.
TEST_F(PairRoutes, PinRotationLeavesStartedSessionsAlone) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  pin = "246802";  // rotated after the start
  Joiner late_joiner("135790");  // still typing the old PIN
  // The start is made under the new PIN, and the joiner's old one goes unnoticed until the proof.
  const std::string late_id = started_for(late_joiner);
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token,
                                    pair_confirm(state(), kClinic, id).body["encrypted_key"].get<std::string>());
  // The key agreed under the old PIN still opens the handover.
  EXPECT_TRUE(opened.ok());
  EXPECT_EQ(prove(late_joiner, late_id).body.dump(), R"({"error":"pin mismatch"})");
}

// Sessions live in the shared map and not in the route state, so a new state can finish what an
// earlier one began.
TEST_F(PairRoutes, SessionsOutliveAHubRestart) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  // A new hub run shares the application's session map, with its own password.
  PairingRouteState next_run = state();
  // Replaces the password in this state alone; the session itself holds none.
  next_run.db_password = SecretBytes(std::string_view("new password"));
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  EXPECT_EQ(pair_status(next_run, id).status, 200u);
  PairRouteAnswer ok = pair_confirm(next_run, kClinic, id);
  ASSERT_EQ(ok.status, 200u);
  auto opened = pairing_decrypt_key(joiner.inner, joiner.token, ok.body["encrypted_key"].get<std::string>());
  ASSERT_TRUE(opened.ok());
  // The password comes from the state that answers confirm, not from the one that took the start.
  EXPECT_EQ((*opened)["db_password"], "new password");
}

// Taking the key out of the session has to be one step, or two threads could both hand over the
// password.
TEST_F(PairRoutes, ParallelConfirmsLetExactlyOneThrough) {
  Joiner joiner(pin);
  const std::string id = start_for(joiner);
  ASSERT_TRUE(pairing_approve(*pairing, id).ok());
  const Race race = race_of([&] { return pair_confirm(state(), kClinic, id); });
  EXPECT_EQ(race.ok, 1);
  // Unlike a repeated proof, a repeated confirm is not answered alike: the seven others are told
  // that the session is consumed.
  EXPECT_EQ(race.consumed, 7);
  EXPECT_EQ(race.other, 0);
}
