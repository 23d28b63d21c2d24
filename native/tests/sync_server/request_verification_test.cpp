// The request verification layer and the application's routing and cross-origin answers, on a
// running hub, with a device that signs like the sync client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "common/http/router.h"
#include "device_auth/replay_guard.h"
#include "device_auth/request_verification.h"
#include "sync_server/app_state.h"
#include "sync_server/clinic_keys.h"
#include "sync_server/hub_fixture.h"

namespace morvid::sync_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::get;

// The hub is started with this clinic id and password, and the test device makes its certificate
// and signatures from the same pair. A signed request therefore passes unless a test changes one
// of the two or alters the request after signing.
constexpr const char* kClinic = "mv-AAAA-BBBB-CCCC";
constexpr const char* kPassword = "clinic password";

// Runs a hub on a free port for the life of one test and signs requests for it. The hub's instance
// id and epoch come from its own start reply, because a signature is bound to both.
struct KeyedHub : test::HubApp {
  std::uint16_t port = test::free_port();
  test::IoThreads client_io{2};
  test::TestDevice device{kPassword, kClinic, "dev-1"};
  std::string hub_id;
  std::string epoch;
  // fresh() raises this before use, so its first request has counter 101 and session "s-101". No
  // two requests share a session, which keeps the replay check of one from touching another.
  std::uint64_t counter = 100;

  // Without keyed the password is left out of the arguments. The hub still starts, but has no
  // clinic keys to verify with.
  explicit KeyedHub(bool keyed = true) {
    json args{{"port", port}, {"clinicId", kClinic}, {"deviceId", "hub-dev"}};
    if (keyed) args["dbPassword"] = kPassword;
    auto r = call("start_sync_hub", args);
    EXPECT_TRUE(r.ok()) << r.error();
    // The boot nonce is the instance id that device.sign() takes and that refusals return as
    // hubInstanceId.
    hub_id = (*r)["bootNonce"];
    // This is the epoch at start. Each new session rotates it, so fresh() asks /status for the
    // current one instead.
    epoch = (*r)["requestEpoch"];
  }
  // The hub is stopped in the destructor body, while client_io and the other members still exist.
  ~KeyedHub() { command("stop_sync_hub"); }

  Result<http::ClientResponse> send(http::ClientRequest req) {
    return test::fetch(client_io.io, port, std::move(req));
  }
  // /status needs no signature and adds nothing to refusalTotal, so tests can read the epoch and
  // the total without disturbing what they measure.
  json status() { return json::parse(send(get("/status"))->body); }
  // A request of a session registered now with the current epoch.
  test::TestDevice::Signed fresh(const std::string& method, const std::string& target, std::string body = "") {
    ++counter;
    const std::string session = "s-" + std::to_string(counter);
    return device.sign(method, target, std::move(body), hub_id, session, status()["requestEpoch"], counter);
  }
};

// Checks the one shape that every refusal has, whatever its cause: the client gets only
// "unauthorized", while the cause is read from the hub's capture. hostKeyless appears only when
// the hub has no password.
void expect_refusal_body(const http::ClientResponse& r, const std::string& hub_id, bool keyless) {
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(r.headers.find("x-morvid-resp-sig"), nullptr);
  const std::string prefix = keyless ? R"({"error":"unauthorized","hostKeyless":true,"hubInstanceId":")"
                                     : R"({"error":"unauthorized","hubInstanceId":")";
  // Comparing raw text rather than parsed JSON also fixes the order of the fields. The next check
  // requires requestEpoch directly after the instance id and leaves its value open, since it
  // changes.
  EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
  EXPECT_NE(r.body.find(hub_id + R"(","requestEpoch":")"), std::string::npos) << r.body;
}

TEST(RequestVerification, KeylessHubRefusesEveryCollectionRoute) {
  KeyedHub hub(false);
  // The last pair uses a method that its path may not support, yet it must get the same 401: a
  // caller that is not verified learns nothing about methods.
  const char* routes[][2] = {{"GET", "/patients/pull"},   {"POST", "/patients/push"}, {"GET", "/patients/pull/stream"},
                             {"GET", "/patients/count"},  {"GET", "/patients/digest"}, {"POST", "/patients/pull"}};
  for (auto& [method, target] : routes) {
    http::ClientRequest r = get(target);
    r.method = method;
    auto reply = hub.send(r);
    ASSERT_TRUE(reply.ok());
    expect_refusal_body(*reply, hub.hub_id, true);
  }
  // Even correctly signed requests.
  auto signed_req = hub.fresh("GET", "/patients/count");
  expect_refusal_body(*hub.send(signed_req.request), hub.hub_id, true);
  // Six unsigned requests and one signed one make 7. The /status reads, here and inside fresh(),
  // are not counted.
  EXPECT_EQ(hub.status()["refusalTotal"], 7);
  EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>(7, "no_clinic_password"));
  // /health lies outside the verification layer and works without keys.
  EXPECT_EQ(hub.send(get("/health"))->status, 200u);
}

TEST(RequestVerification, RoutingAnswers) {
  KeyedHub hub;
  // A path that matches no route is answered before verification, with a plain 404 and no refusal
  // body.
  auto missing = hub.send(get("/nothing/here"));
  EXPECT_EQ(missing->status, 404u);
  EXPECT_TRUE(missing->body.empty());
  auto unsigned_count = hub.send(get("/patients/count"));
  expect_refusal_body(*unsigned_count, hub.hub_id, false);
  EXPECT_EQ(hub.status()["refusalTotal"], 1);  // the 404 counted nothing

  // A signed request with another method on a collection path: 405, signed.
  auto wrong = hub.fresh("GET", "/patients/push");
  // Compare the unsigned requests of the keyless test: the method is judged only after the
  // signature has passed, so this 405 is an answer to a known device and carries a signature.
  auto reply = hub.send(wrong.request);
  EXPECT_EQ(reply->status, 405u);
  EXPECT_EQ(*reply->headers.find("allow"), "POST");
  // The reply's signature is checked together with the request's own signature, which ties the
  // answer to this one request.
  EXPECT_TRUE(hub.device.reply_verifies(*reply, wrong.signature));
}

TEST(RequestVerification, CorsLayer) {
  KeyedHub hub;
  // A collection route, an unknown path and an open route must give the same preflight answer.
  // That holds only if the cross-origin layer answers before routing and verification; otherwise
  // the first would be 401 and the second 404.
  for (const char* path : {"/patients/push", "/no/such/path", "/status"}) {
    http::ClientRequest pre = get(path);
    pre.method = "OPTIONS";
    pre.headers.add("Origin", "morvid://localhost");
    pre.headers.add("Access-Control-Request-Private-Network", "true");
    auto r = hub.send(pre);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200u) << path;
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(*r->headers.find("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(*r->headers.find("access-control-allow-headers"), "content-type,x-morvid-clinicid");
    EXPECT_EQ(*r->headers.find("access-control-allow-origin"), "morvid://localhost");
    EXPECT_EQ(*r->headers.find("access-control-allow-private-network"), "true");
    EXPECT_EQ(*r->headers.find("vary"), "origin, access-control-request-method, access-control-request-headers");
    // The exact set of headers matters, so those that a preflight must not carry are checked too.
    for (const char* absent : {"access-control-allow-credentials", "access-control-expose-headers",
                               "access-control-max-age"}) {
      EXPECT_EQ(r->headers.find(absent), nullptr) << absent;
    }
  }
  // None of the three preflights reached the verification layer, although none was signed.
  EXPECT_EQ(hub.status()["refusalTotal"], 0);

  struct Case {
    const char* origin;
    bool echoed;
  };
  // Origins are compared as exact text. A trailing slash, an upper-case scheme or an explicit port
  // 80 is enough to lose the header, even where a browser would treat the two forms as one origin.
  for (const Case& c : {Case{"morvid://localhost", true}, Case{"http://morvid.localhost", true},
                        Case{"morvid://localhost/", false}, Case{"MORVID://localhost", false},
                        Case{"http://morvid.localhost:80", false}, Case{"http://localhost", false}}) {
    http::ClientRequest r = get("/patients/count");  // a 401 carries the headers too
    r.headers.add("Origin", c.origin);
    auto reply = hub.send(r);
    const std::string* allowed = reply->headers.find("access-control-allow-origin");
    EXPECT_EQ(allowed != nullptr, c.echoed) << c.origin;
    if (allowed) {
      EXPECT_EQ(*allowed, c.origin);
    }
    // The private network header answers a preflight that asks for it, and these requests are
    // plain GETs that do not ask.
    EXPECT_EQ(reply->headers.find("access-control-allow-private-network"), nullptr);
  }
  // A request without an Origin header gets no allow-origin header.
  auto plain = hub.send(get("/health"));
  EXPECT_EQ(plain->headers.find("access-control-allow-origin"), nullptr);
}

// Sends requests that are correct except for one header. Each header is replaced after signing, so
// a malformed_headers cause also shows that the format is checked before the signature, which
// would no longer match either.
TEST(RequestVerification, HeaderRules) {
  KeyedHub hub;
  const std::string epoch = hub.status()["requestEpoch"];
  // A known session, so that later requests of it are judged by their counter alone.
  auto known = hub.device.sign("GET", "/patients/count", "", hub.hub_id, std::string(64, 's'), epoch, 1);
  // This registers the session with counter 1. Its id is 64 bytes long, the longest accepted; the
  // table below shows 65 being refused.
  auto first = hub.send(known.request);
  ASSERT_NE(first->status, 401u) << first->body;

  struct Case {
    const char* name;
    const char* header;
    std::string value;
    const char* cause;  // null: accepted
  };
  const std::string session64(64, 's');
  // The order counts for the accepted rows of the shared session: "+42" comes first, while counter
  // 1 is the highest one seen. A signature is 64 bytes, so 126 and 130 hex digits have the wrong
  // length, while 128 times "z" has the right length but does not decode.
  const std::vector<Case> cases{
      {"plus sign", "X-Morvid-Counter", "+42", nullptr},
      {"largest counter", "X-Morvid-Counter", "18446744073709551615", nullptr},
      {"minus", "X-Morvid-Counter", "-1", "malformed_headers"},
      // (" 1" never reaches the layer: HTTP drops white space around a value; see CounterParsing.)
      {"space between digits", "X-Morvid-Counter", "1 2", "malformed_headers"},
      {"empty counter", "X-Morvid-Counter", "", "malformed_headers"},
      {"2^64", "X-Morvid-Counter", "18446744073709551616", "malformed_headers"},
      {"epoch of 64 bytes", "X-Morvid-Epoch", std::string(64, 'e'), nullptr},
      {"epoch of 65 bytes", "X-Morvid-Epoch", std::string(65, 'e'), "malformed_headers"},
      {"empty epoch", "X-Morvid-Epoch", "", "malformed_headers"},
      {"session of 65 bytes", "X-Morvid-Session", std::string(65, 's'), "malformed_headers"},
      {"empty session", "X-Morvid-Session", "", "malformed_headers"},
      {"signature of 63 bytes", "X-Morvid-Sig", std::string(126, 'a'), "malformed_headers"},
      {"signature of 65 bytes", "X-Morvid-Sig", std::string(130, 'a'), "malformed_headers"},
      {"signature not hex", "X-Morvid-Sig", std::string(128, 'z'), "malformed_headers"},
      {"certificate not hex", "X-Morvid-Cert", "zz", "malformed_headers"},
  };
  // Starting at 1000 keeps the later counters above both 1 and 42, so no row is refused as a
  // replay.
  std::uint64_t counter = 1000;
  for (const Case& c : cases) {
    // The capture is emptied for each row, so the list compared below holds just this row's
    // refusal.
    hub.capture.clear();
    std::uint64_t signed_counter = ++counter;
    std::string epoch_text = epoch;
    if (std::string(c.header) == "X-Morvid-Counter" && c.cause == nullptr) {
      // The signature covers the number, not its spelling: "+42" is signed as 42 and must verify
      // after the hub has parsed the header.
      signed_counter = std::stoull(c.value.substr(c.value[0] == '+' ? 1 : 0));
    }
    // The epoch is signed as text, so the accepted one must be signed exactly as sent. 64 times
    // "e" was never issued by the hub, and passes only because a known session is not checked
    // against the epochs again.
    if (std::string(c.header) == "X-Morvid-Epoch" && c.cause == nullptr) epoch_text = c.value;
    // The largest counter gets a session of its own, so that the window of session64 stays low.
    const bool own_session = std::string(c.name) == "largest counter";
    // Session "big" is new to the hub, so unlike the known session it needs an epoch that the hub
    // has issued recently.
    if (own_session) epoch_text = hub.status()["requestEpoch"];
    auto s = hub.device.sign("GET", "/patients/count", "", hub.hub_id, own_session ? "big" : session64, epoch_text,
                             signed_counter);
    // For accepted rows this writes a value equal to what was signed, so the signature still
    // holds. For the others it breaks the one header under test.
    s.request.headers.set(c.header, c.value);
    auto reply = hub.send(s.request);
    ASSERT_TRUE(reply.ok()) << c.name;
    if (c.cause == nullptr) {
      // The test asks only that verification passed; the status that the count handler gives is
      // not its concern.
      EXPECT_NE(reply->status, 401u) << c.name << " " << reply->body;
      EXPECT_TRUE(hub.device.reply_verifies(*reply, s.signature)) << c.name;
    } else {
      EXPECT_EQ(reply->status, 401u) << c.name;
      EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>{c.cause}) << c.name;
    }
  }

  // Each header missing; a missing certificate wins over a malformed counter.
  for (const char* header : {"X-Morvid-Cert", "X-Morvid-Counter", "X-Morvid-Sig", "X-Morvid-Session", "X-Morvid-Epoch"}) {
    hub.capture.clear();
    // The counter goes on rising in the same session, so the missing header is the one reason left
    // for a refusal.
    auto s = hub.device.sign("GET", "/patients/count", "", hub.hub_id, session64, epoch, ++counter);
    s.request.headers.erase(header);
    if (std::string(header) == "X-Morvid-Cert") s.request.headers.set("X-Morvid-Counter", "-1");
    EXPECT_EQ(hub.send(s.request)->status, 401u);
    EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>{"missing_headers"}) << header;
  }

  // Upper-case hex signatures decode; a byte above 0x7E makes the header absent.
  {
    auto s = hub.device.sign("GET", "/patients/count", "", hub.hub_id, session64, epoch, ++counter);
    std::string upper = *s.request.headers.find("X-Morvid-Sig");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    s.request.headers.set("X-Morvid-Sig", upper);
    // The same signature bytes come out of either case of hex, so changing the case after signing
    // does no harm.
    EXPECT_NE(hub.send(s.request)->status, 401u);
    hub.capture.clear();
    auto t = hub.device.sign("GET", "/patients/count", "", hub.hub_id, session64, epoch, ++counter);
    // The two bytes appended are no hex digits and also make the value too long. The cause is
    // still missing_headers and not malformed_headers, because the header counts as absent before
    // its content is looked at.
    t.request.headers.set("X-Morvid-Sig", *t.request.headers.find("X-Morvid-Sig") + "\xc3\xa9");
    EXPECT_EQ(hub.send(t.request)->status, 401u);
    EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>{"missing_headers"});
  }
}

TEST(RequestVerification, CertificatesSignaturesReplaysAndEpochs) {
  KeyedHub hub;
  // Sends a request that must be refused and returns its cause. Unless exactly one cause was
  // recorded it returns "?", which matches no expected cause, so a refusal reported twice fails as
  // well.
  auto cause_of = [&](const http::ClientRequest& r) {
    hub.capture.clear();
    auto reply = hub.send(r);
    EXPECT_EQ(reply->status, 401u);
    auto causes = hub.capture.refusal_causes();
    return causes.size() == 1 ? causes[0] : std::string("?");
  };

  // Another clinic's certificate, validly signed by that clinic: clinic_mismatch.
  test::TestDevice stranger("another password", "mv-OTHER", "dev-9");
  // The stranger's certificate also fails against this hub's key. That the cause is
  // clinic_mismatch shows that the clinic id is compared before the certificate's signature.
  EXPECT_EQ(cause_of(stranger.sign("GET", "/patients/count", "", hub.hub_id, "s-x", hub.status()["requestEpoch"], 5)
                         .request),
            "clinic_mismatch");
  // Our clinic id, signed with another key: bad_cert_signature.
  test::TestDevice forged("another password", kClinic, "dev-8");
  // With the right clinic id the check goes one step further and stops at the certificate, since
  // the key comes from another password.
  EXPECT_EQ(cause_of(forged.sign("GET", "/patients/count", "", hub.hub_id, "s-y", hub.status()["requestEpoch"], 5)
                         .request),
            "bad_cert_signature");

  // One byte of the query, or a signature for another hub instance: bad_request_signature.
  auto s = hub.fresh("GET", "/patients/pull?seq=1");
  // The target is changed after signing. The certificate is good, so only the request signature
  // can tell.
  s.request.target = "/patients/pull?seq=2";
  EXPECT_EQ(cause_of(s.request), "bad_request_signature");
  // The id of 32 times "a" stands for another hub instance. A request captured for one instance is
  // thereby useless on another, even within the same clinic.
  auto other_instance =
      hub.device.sign("GET", "/patients/count", "", std::string(32, 'a'), "s-z", hub.status()["requestEpoch"], 9);
  EXPECT_EQ(cause_of(other_instance.request), "bad_request_signature");

  // A replay.
  auto once = hub.fresh("GET", "/patients/count");
  auto accepted = hub.send(once.request);
  EXPECT_NE(accepted->status, 401u);
  EXPECT_TRUE(hub.device.reply_verifies(*accepted, once.signature));
  hub.capture.clear();
  // The identical bytes are sent again. Session and signature are still good, and the counter
  // already used is the only objection.
  auto replayed = hub.send(once.request);
  EXPECT_EQ(replayed->status, 401u);
  EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>{"replayed_counter"});
  // The refusal hands out the current epoch, so a client can sign again without asking /status
  // first.
  EXPECT_EQ(json::parse(replayed->body)["requestEpoch"], hub.status()["requestEpoch"]);

  // An epoch is good for new sessions while it is among the 64 most recent: every new session
  // rotates once, so 64 sessions that read it at one moment all register, a 65th does not.
  const std::string old_epoch = hub.status()["requestEpoch"];
  // At session i the hub has issued i - 1 newer epochs. For i = 64 that is 63, so the old one is
  // still the 64th most recent; for "e-65" there are 64 newer ones and it has dropped out.
  for (int i = 1; i <= 64; ++i) {
    const std::string session = "e-" + std::to_string(i);
    EXPECT_NE(hub.send(hub.device.sign("GET", "/patients/count", "", hub.hub_id, session, old_epoch, 1).request)->status,
              401u)
        << i;
  }
  EXPECT_EQ(cause_of(hub.device.sign("GET", "/patients/count", "", hub.hub_id, "e-65", old_epoch, 1).request),
            "stale_epoch");
}

TEST(RequestVerification, BodyLimitAndSignedReplies) {
  KeyedHub hub;
  // Signs and sends a push whose body is size spaces. The capture is cleared after fresh(), just
  // before sending, so it holds only what this push caused. The signature is returned too, because
  // checking the reply needs it.
  auto push = [&](std::size_t size) {
    auto s = hub.fresh("POST", "/patients/push", std::string(size, ' '));
    s.request.headers.add("content-type", "application/json");
    hub.capture.clear();
    return std::pair{hub.send(s.request), s.signature};
  };
  // 2'097'152 is 2 * 1024 * 1024, the largest body that the layer accepts. Spaces alone are not
  // JSON, so the test asks only that the request passed verification and that its answer is
  // signed.
  auto [fits, fits_sig] = push(2'097'152);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_NE(fits->status, 401u);
  EXPECT_TRUE(hub.device.reply_verifies(*fits, fits_sig));
  // One byte more is refused in the layer itself, with its usual 401 and cause malformed_headers
  // rather than a status for bodies that are too large.
  auto [over, over_sig] = push(2'097'153);
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->status, 401u);
  EXPECT_EQ(hub.capture.refusal_causes(), std::vector<std::string>{"malformed_headers"});

  // Every answer that passed is signed, handler errors included; /health and /status are not.
  for (const char* target : {"/patients/pull", "/patients/count", "/patients/digest?minUpdatedAt=1"}) {
    auto s = hub.fresh("GET", target);
    auto reply = hub.send(s.request);
    EXPECT_TRUE(hub.device.reply_verifies(*reply, s.signature)) << target;
  }
  EXPECT_EQ(hub.send(get("/status"))->headers.find("x-morvid-resp-sig"), nullptr);
  EXPECT_EQ(hub.send(get("/health"))->headers.find("x-morvid-resp-sig"), nullptr);
}

// A collection handler that throws is answered like any failing handler, a JSON 500, inside the
// verification layer, which signs it as it signs every reply of the handlers (not an unsigned,
// empty 500 from the HTTP layer).
TEST(RequestVerification, AHandlerThatThrowsGetsASignedError) {
  // The state is put together by hand, without a running hub, so that a handler that throws can
  // stand in the place of a collection route. It holds what the layer needs: clinic id, keys,
  // store, replay guard and refusal counter.
  SyncAppState state;
  state.store = std::make_shared<HubDocumentStore>(StoreStartValues{"127.0.0.1", std::string(32, 'b')});
  state.clinic_id = kClinic;
  state.clinic_keys = std::make_shared<ClinicKeysSlot>();
  state.clinic_keys->keys = derive_clinic_keys(std::string_view(kPassword)).keys;
  state.replay_guard = std::make_shared<device_auth::ReplayGuard>();
  state.refusals = std::make_shared<std::atomic<std::uint64_t>>(0);
  http::Router router;
  router.route("GET", "/:collection/count", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    throw std::runtime_error("store broke");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
    // would leave the call itself instead of the awaited result.
    co_return http::Response::empty(200);
  });
  router.route_layer(device_auth::make_device_auth_layer(state));
  const http::Handler app = std::move(router).build();

  const test::TestDevice device{kPassword, kClinic, "dev-1"};
  // There is no /status here, so the instance id and the epoch are read straight from the store
  // and the replay guard.
  const auto signed_request = device.sign("GET", "/patients/count", "", state.store->boot_nonce(), "s-1",
                                          state.replay_guard->read_request_epoch(), 1);
  http::Request request;
  request.method = "GET";
  request.target = "/patients/count";
  for (const auto& h : signed_request.request.headers) request.headers.add(h.name, h.value);
  boost::asio::io_context io;
  auto answering = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<http::Response> { co_return co_await app(request); },
      boost::asio::use_future);
  // run() returns once the coroutine has finished, so get() below does not wait. An exception that
  // escaped the application would be thrown again there and fail the test.
  io.run();
  const http::Response reply = answering.get();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error":"internal error"})");
  ASSERT_NE(reply.headers.find("content-type"), nullptr);
  EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
  const std::string* sig = reply.headers.find("x-morvid-resp-sig");
  ASSERT_NE(sig, nullptr);
  // The signature covers status 500 and the exact body, so the error must be built before the
  // reply is signed.
  EXPECT_TRUE(device_auth::verify_response_signature(device.clinic_key.verifying_key(), signed_request.signature, 500,
                                                     crypto::as_bytes(reply.body), *sig));
  // The request passed verification, so a failing handler does not count as a refusal.
  EXPECT_EQ(state.refusals->load(), 0u);
}

// Calls the parser directly, since HTTP trims the outer spaces that two of these cases are about.
TEST(RequestVerification, CounterParsing) {
  using device_auth::parse_request_counter;
  EXPECT_EQ(parse_request_counter("+42"), 42u);
  EXPECT_EQ(parse_request_counter("007"), 7u);
  EXPECT_EQ(parse_request_counter("18446744073709551615"), UINT64_MAX);
  // One leading plus is allowed and leading zeros are harmless, but spaces, a second sign or a
  // fraction are not. The last two values exceed 18446744073709551615 and must fail rather than
  // wrap around.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1.0", "++1", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_FALSE(parse_request_counter(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morvid::sync_server
