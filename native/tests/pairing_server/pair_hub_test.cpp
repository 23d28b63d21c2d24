// Pairing against the real hub in this process: start_sync_hub through the dispatcher (test mode,
// loopback address), the joiner's commands on the same dispatcher, and HTTP requests carrying
// what the joining web UI would send. Runs in its own network namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "common/log.h"
#include "http/test_support.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"

using namespace morvid;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Runs the hub and the joining device in one process, with one app and one dispatcher, and lets
// them talk over HTTP on a fixed port. Host turns dispatcher commands into blocking calls.
// begin_pairing takes a session up to its proof, the test then approves or denies it, and
// finish_pairing collects and decrypts the hand-over; Joining carries the two ids between them.
// Because the port is fixed, one Host must have stopped its hub before the next starts one.
constexpr std::uint16_t kPort = 4242;
// Given to start_sync_hub and sent as the clinic header; the two must be equal for the routes to
// accept a request.
const std::string kClinic = "mv-7K3M-Q9XW-2HJD";

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Owns the app state, so sessions last as long as the Host and not merely as long as one run of
// the hub.
class Host {
 public:
  Host() {
    ::setenv("MORVID_TEST", "1", 1);
    // The device key file goes to a directory of this test, not the user's.
    static std::string data_dir = [] {
      // mkdtemp replaces the X characters in place and returns a pointer into this array, so the
      // name is copied into a string before the array goes out of scope. Being static, the
      // directory is made once and shared by all Hosts of the process.
      char templ[] = "/tmp/morvid-pair-hub-XXXXXX";
      return std::string(::mkdtemp(templ));
    }();
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
    previous_sink_ = log::set_stream_sink([](bool, std::string_view) {});
    lib::register_shared_state(app.states());
  }
  ~Host() {
    (void)call("stop_sync_hub", Json::object());
    log::set_stream_sink(previous_sink_);
  }

  Result<Json> call(const std::string& name, Json args) {
    std::promise<lib::CommandOutput> done;
    lib::Invocation invocation;
    invocation.name = name;
    invocation.payload = std::move(args);
    // Capturing the promise by reference works because call() does not return before the answer
    // has arrived. A command must respond exactly once: a second set_value would throw.
    invocation.respond = [&done](lib::CommandOutput out) { done.set_value(std::move(out)); };
    dispatcher.invoke(app, std::move(invocation));
    // Waits without a time limit, so a command that does not respond holds the test here.
    return done.get_future().get();
  }
  Json ok(const std::string& name, Json args) {
    Result<Json> out = call(name, std::move(args));
    EXPECT_TRUE(out.ok()) << name << ": " << (out.ok() ? "" : out.error());
    // A failed command is recorded and yields a null Json, and the test goes on.
    return out.ok() ? *out : Json();
  }

  // with_headers is false for the status route, which is asked without content type and clinic.
  Reply send(const std::string& method, const std::string& target, const std::string& body,
             bool with_headers = true) {
    http::ClientRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (with_headers) {
      r.headers.add("content-type", "application/json");
      r.headers.add("x-morvid-clinicid", kClinic);
    }
    auto out = test::fetch(client.io, kPort, std::move(r));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    if (!out.ok()) return {};
    const std::string* ct = out->headers.find("content-type");
    return Reply{out->status, ct ? *ct : "", out->body};
  }

  // What the joining web UI does first: start the exchange, POST /pair/start, derive the key, and
  // prove it to the hub with POST /pair/prove (expected to answer `proved`).
  struct Joining {
    // The token names the session in the joiner's state, session_id names it at the hub. Both are
    // empty if the start was refused.
    std::string token, session_id;
  };
  // proved is the status expected from /pair/prove: 200 for the right PIN, 403 for a wrong one.
  Joining begin_pairing(const Json& pin, const std::string& device_id, const Json& pubkey,
                        unsigned proved = 200) {
    const Json joined = ok("pairing_start_join", Json{{"pin", pin}});
    Reply start = send("POST", "/pair/start",
                       Json{{"msg_a", joined["msg_a_hex"]}, {"device_id", device_id}, {"device_name", "Tablet"},
                            {"device_pubkey", pubkey}}
                           .dump());
    EXPECT_EQ(start.status, 200u) << start.body;
    if (start.status != 200) return {};
    const Json reply = Json::parse(start.body);
    // Has to come before the proof, which is made from the derived session. It succeeds with a
    // wrong PIN too; the mismatch shows when the hub checks the proof.
    const Json derived =
        ok("pairing_derive_session", Json{{"sessionToken", joined["session_token"]}, {"msgBHex", reply["msg_b"]}});
    EXPECT_TRUE(derived.is_null());
    const Json proof =
        ok("pairing_session_proof", Json{{"sessionToken", joined["session_token"]}, {"sessionId", reply["session_id"]}});
    Reply proven = send("POST", "/pair/prove", Json{{"session_id", reply["session_id"]}, {"proof", proof["proof"]}}.dump());
    EXPECT_EQ(proven.status, proved) << proven.body;
    // Returned after a refused proof as well, so that a test can look at what became of the
    // session.
    return Joining{joined["session_token"].get<std::string>(), reply["session_id"].get<std::string>()};
  }
  // And last: POST /pair/confirm and open the answer.
  Json finish_pairing(const Joining& joining) {
    Reply confirmed = send("POST", "/pair/confirm", Json{{"session_id", joining.session_id}}.dump());
    EXPECT_EQ(confirmed.status, 200u) << confirmed.body;
    // A refusal has no encrypted_key to open, so the null Json stands for it.
    if (confirmed.status != 200) return Json();
    return ok("pairing_decrypt_key", Json{{"sessionToken", joining.token},
                                          {"encryptedKeyHex", Json::parse(confirmed.body)["encrypted_key"]}});
  }
  Reply status_of(const std::string& session_id) {
    return send("GET", "/pair/status?session_id=" + session_id, "", false);
  }

  // The event of a session (pairing-request, pairing-joined), once it arrived.
  Json wait_for_event(const std::string& event, const std::string& session_id) {
    // Up to 200 rounds of 10 ms, about two seconds. The events are read without being removed, so
    // count_events still sees them afterwards.
    for (int i = 0; i < 200; ++i) {
      for (auto& [name, payload] : app.events()) {
        // The name is compared first, so session_id is looked up just in payloads of the wanted
        // event; one without the field counts as an empty id.
        if (name == event && payload.value("session_id", "") == session_id) return payload;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << event << " for " << session_id;
    return Json();
  }
  // Counts what has arrived so far and does not wait. To make a count meaningful, wait for a later
  // event first.
  std::size_t count_events(const std::string& event) {
    std::size_t n = 0;
    for (auto& [name, payload] : app.events()) n += name == event ? 1 : 0;
    return n;
  }

  shell::HeadlessApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  test::IoThreads client{1};

 private:
  log::StreamSink previous_sink_;
};

}  // namespace

TEST(PairHub, JoinerCommandsAgainstTheHubRoutesReturnTheHubsPassword) {
  Host host;
  // The spaces at both ends are deliberate: the joiner must receive the password untrimmed.
  const std::string password = " the clinic's password ";
  Json started = host.ok("start_sync_hub", Json{{"port", kPort}, {"clinicId", kClinic}, {"dbPassword", password},
                                                {"deviceId", "hub-1"}});
  ASSERT_EQ(started.value("running", false), true) << started.dump();
  const Json pin = host.ok("get_pairing_pin", Json::object());
  ASSERT_TRUE(pin.is_string());

  // Host and joiner share this process, so the joining tablet presents the device key of the same
  // app.
  const Json pubkey = host.ok("device_public_key", Json::object());
  const Host::Joining joining = host.begin_pairing(pin, "tablet-7", pubkey);
  const std::string& session_id = joining.session_id;
  // A proven session still reads as pending; the proof alone does not approve it.
  EXPECT_EQ(host.status_of(session_id).body, R"({"approved":false,"denied":false,"expired":false})");
  const Json request = host.wait_for_event("pairing-request", session_id);
  // Compares the whole payload, so an additional field in the event would fail here too.
  EXPECT_EQ(request, (Json{{"session_id", session_id}, {"device_name", "Tablet"}, {"device_id", "tablet-7"}}));
  EXPECT_TRUE(host.ok("pairing_approve", Json{{"sessionId", session_id}}).is_null());
  EXPECT_EQ(host.status_of(session_id).body, R"({"approved":true,"denied":false,"expired":false})");
  // Approval does not announce the device. That event belongs to the confirm step below.
  EXPECT_EQ(host.count_events("pairing-joined"), 0u);

  const Json opened = host.finish_pairing(joining);
  EXPECT_EQ(opened["db_password"], password);
  EXPECT_TRUE(opened["certificate"].is_string());
  // The host's web UI learns that the device holds the hand-over: only now may its roster list it.
  EXPECT_EQ(host.wait_for_event("pairing-joined", session_id), request);
  // The password has been handed over, so the same session cannot fetch it again.
  EXPECT_EQ(host.send("POST", "/pair/confirm", Json{{"session_id", session_id}}.dump()).status, 410u);

  // Denial through the command reaches the status route.
  const std::string id2 = host.begin_pairing(pin, "tablet-8", pubkey).session_id;
  EXPECT_TRUE(host.ok("pairing_deny", Json{{"sessionId", id2}}).is_null());
  EXPECT_EQ(host.status_of(id2).body, R"({"approved":false,"denied":true,"expired":false})");
  // The proof was accepted for this session too, yet the denial keeps the password from being
  // handed out.
  EXPECT_EQ(host.send("POST", "/pair/confirm", Json{{"session_id", id2}}.dump()).body,
            R"({"error":"not approved or session expired"})");
}

TEST(PairHub, AJoinerWithTheWrongPinIsRefusedAndTheHostIsNeverAsked) {
  Host host;
  Json started = host.ok("start_sync_hub", Json{{"port", kPort}, {"clinicId", kClinic}, {"dbPassword", "pw"},
                                                {"deviceId", "hub-1"}});
  ASSERT_EQ(started.value("running", false), true) << started.dump();
  const std::string pin = host.ok("get_pairing_pin", Json::object()).get<std::string>();
  // Picks a PIN sure to differ: "000000", or "111111" if the hub happens to have drawn "000000".
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  const Host::Joining joining = host.begin_pairing(wrong, "tablet-5", std::string(64, 'd'), 403);
  EXPECT_EQ(host.status_of(joining.session_id).body, R"({"approved":false,"denied":true,"expired":false})");
  // The host cannot override the failed proof: approval is refused for this session as well.
  EXPECT_EQ(host.call("pairing_approve", Json{{"sessionId", joining.session_id}}).error(),
            "the joining device has not proven the PIN");
  EXPECT_EQ(host.send("POST", "/pair/confirm", Json{{"session_id", joining.session_id}}.dump()).status, 403u);
  // The right PIN right after pairs, and is the only request the host's user sees.
  const Host::Joining second = host.begin_pairing(pin, "tablet-5", std::string(64, 'd'));
  // Waiting for the second session's event makes the count below meaningful: by then the request
  // of the right PIN has arrived, and a total of one leaves none for the wrong PIN.
  host.wait_for_event("pairing-request", second.session_id);
  EXPECT_EQ(host.count_events("pairing-request"), 1u);
}

TEST(PairHub, WithoutAPasswordThePairingPathsAreNotServed) {
  // Two forms of having no password: the empty string stands for leaving the argument out, the
  // other is made of blanks.
  for (const char* password : {"", "   \t"}) {
    Host host;
    Json args{{"port", kPort}, {"clinicId", kClinic}, {"deviceId", "hub-1"}};
    // The empty case sends no dbPassword key at all; the blank one sends its spaces and tab.
    if (*password) args["dbPassword"] = password;
    Json started = host.ok("start_sync_hub", args);
    ASSERT_EQ(started.value("running", false), true) << started.dump();
    // The hub runs, but without a password to hand over there is no PIN to show.
    EXPECT_TRUE(host.ok("get_pairing_pin", Json::object()).is_null());
    for (auto [method, target] : {std::pair{"POST", "/pair/start"}, std::pair{"POST", "/pair/prove"},
                                  std::pair{"GET", "/pair/status?session_id=x"}, std::pair{"POST", "/pair/confirm"}}) {
      Reply r = host.send(method, target, R"({"session_id":"x"})");
      EXPECT_EQ(r.status, 404u) << target;
      // The empty body tells an unserved path from the status route's own 404, which carries a
      // JSON error.
      EXPECT_EQ(r.body, "") << target;
    }
    // The approval commands still answer for the (empty) session map.
    EXPECT_EQ(host.call("pairing_approve", Json{{"sessionId", "x"}}).error(), "session x not found");
  }
}

// The session map belongs to the app's shared state, so stopping the hub ends the server but not
// the pairing in progress.
TEST(PairHub, SessionsOutliveAHubRestart) {
  Host host;
  Json args{{"port", kPort}, {"clinicId", kClinic}, {"dbPassword", "first"}, {"deviceId", "hub-1"}};
  ASSERT_EQ(host.ok("start_sync_hub", args).value("running", false), true);
  const Json pin = host.ok("get_pairing_pin", Json::object());
  const Host::Joining joining = host.begin_pairing(pin, "tablet-9", std::string(64, 'c'));
  const std::string& id = joining.session_id;

  ASSERT_TRUE(host.ok("stop_sync_hub", Json::object()).is_null());
  args["dbPassword"] = "second";
  ASSERT_EQ(host.ok("start_sync_hub", args).value("running", false), true);
  // The proof was given to the first hub, and approval accepts it after the restart without a new
  // one.
  EXPECT_TRUE(host.ok("pairing_approve", Json{{"sessionId", id}}).is_null());
  EXPECT_EQ(host.status_of(id).body, R"({"approved":true,"denied":false,"expired":false})");
  // The password comes from the hub that answers the confirm, hence "second" and not "first". The
  // joiner opens it with the key derived before the restart, so the session's key was kept too.
  EXPECT_EQ(host.finish_pairing(joining)["db_password"], "second");
}
