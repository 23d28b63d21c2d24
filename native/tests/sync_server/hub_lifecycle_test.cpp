// The hub as the web UI drives it: start, status, refusals, events, PIN, keys, stop and restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "common/random.h"
#include "mdns/mdns_state.h"
#include "pairing_server/pairing_pin.h"
#include "sync_server/hub_commands.h"
#include "sync_server/hub_start.h"
#include "sync_server/hub_status.h"
#include "sync_server/lan_address.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/server_thread.h"
#include "sync_server/hub_fixture.h"

namespace morvid::sync_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::fetch;
using test::get;

// Compared as exact text, so a member added, renamed or moved in the status record has to be
// changed here and in kStatusOrder too.
constexpr const char* kZeroStatus =
    R"({"running":false,"port":0,"clientCount":0,"uptimeSeconds":0,"ip":"","bootNonce":"","causalityGuard":false,)"
    R"("serverTimeMs":0,"deviceId":"","primary":false,"refusalTotal":0,"requestEpoch":"","schemaVersionsDeclared":false})";
// Fixes the order of the members and the shape of the values that differ between runs: both
// bootNonce and requestEpoch must be 32 lowercase hex digits, while ports, counts and times may be
// any digits.
const std::regex kStatusOrder(
    R"re(^\{"running":true,"port":\d+,"clientCount":\d+,"uptimeSeconds":\d+,"ip":"127\.0\.0\.1","bootNonce":"[0-9a-f]{32}",)re"
    R"re("causalityGuard":true,"serverTimeMs":\d+,"deviceId":"[^"]*","primary":(true|false),"refusalTotal":\d+,)re"
    R"re("requestEpoch":"[0-9a-f]{32}","schemaVersionsDeclared":(true|false)\}$)re");

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 6s) {
  // The condition is tested before the deadline, so done runs at least once even with a limit of
  // zero. It runs on the caller's thread, and the wait may pass the limit by one sleep and one
  // call of done.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Picks one port per test and keeps it, so a restart has to bind the same port that the stopped
// hub used. The client threads are members of the derived part and so end before the app does.
struct Hub : test::HubApp {
  std::uint16_t port = test::free_port();
  test::IoThreads client_io{2};

  json start(json args) {
    // Overwrites any port the caller gave. With start({}) args is null, and this assignment turns
    // it into an object.
    args["port"] = port;
    auto r = call("start_sync_hub", args);
    EXPECT_TRUE(r.ok()) << r.error();
    // The conversion to json sorts the members by name, so tests of the member order use the
    // command's own answer or the raw text and not this value.
    return r.ok() ? json(*r) : json();
  }
  Result<http::ClientResponse> send(http::ClientRequest req) { return fetch(client_io.io, port, std::move(req)); }
};

TEST(HubStatusRecord, AllZeroBeforeAnyStart) {
  Hub hub;
  EXPECT_EQ(serialize_hub_status(hub_status_snapshot(hub.app)), kZeroStatus);
  auto status = hub.call("get_hub_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->dump(), kZeroStatus);  // the members in the record's order
  auto pin = hub.call("get_pairing_pin");
  ASSERT_TRUE(pin.ok());
  // Without a hub the answer is a successful null, not an error.
  EXPECT_TRUE(pin->is_null());
}

TEST(HubLifecycle, StartAnswersStatusAndServesIt) {
  Hub hub;
  const json started = hub.start({{"clinicId", "mv-TEST"}, {"deviceId", "dev-1"}, {"dbPassword", "secret"}});
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["port"], hub.port);
  EXPECT_EQ(started["ip"], "127.0.0.1");
  EXPECT_EQ(started["clientCount"], 0);
  EXPECT_EQ(started["refusalTotal"], 0);
  EXPECT_EQ(started["causalityGuard"], true);
  EXPECT_EQ(started["deviceId"], "dev-1");
  EXPECT_EQ(started["schemaVersionsDeclared"], false);

  // The snapshot and GET /status write the thirteen members in order.
  const std::string snapshot = serialize_hub_status(hub_status_snapshot(hub.app));
  EXPECT_TRUE(std::regex_match(snapshot, kStatusOrder)) << snapshot;
  // Fetches the status with an outside client, to see the text as it goes over the wire. If curl
  // cannot run, the output does not match the pattern and the test fails here.
  const std::string curl = test::run_command("curl -s http://127.0.0.1:" + std::to_string(hub.port) + "/status");
  EXPECT_TRUE(std::regex_match(curl, kStatusOrder)) << curl;
  // The served record and the start answer must name the same instance, since clients sign their
  // requests with these two values.
  EXPECT_EQ(json::parse(curl)["bootNonce"], started["bootNonce"]);
  EXPECT_EQ(json::parse(curl)["requestEpoch"], started["requestEpoch"]);

  const auto events = hub.events_named("hub-started");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, json({{"message", "Sync hub started on port " + std::to_string(hub.port)}}));
  const auto out = hub.capture.out();
  // Counted instead of searched for, so a line printed twice fails as well.
  EXPECT_EQ(std::count(out.begin(), out.end(), "[Morvid] Sync hub started on 127.0.0.1:" + std::to_string(hub.port)), 1);

  // A second start is refused and leaves the hub as it was; no event.
  auto again = hub.call("start_sync_hub", {{"port", hub.port}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Sync hub is already running");
  EXPECT_TRUE(hub.events_named("hub-error").empty());

  // Stop: null, "hub-stopped", all zero again; a new start has a new instance id.
  auto stopped = hub.call("stop_sync_hub");
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->is_null());
  ASSERT_EQ(hub.events_named("hub-stopped").size(), 1u);
  EXPECT_EQ(hub.events_named("hub-stopped")[0].second, json({{"message", "Sync hub stopped"}}));
  EXPECT_EQ(serialize_hub_status(hub_status_snapshot(hub.app)), kZeroStatus);
  // Starts on the same port right after the stop has answered, so the stop must have given the
  // port back by then. The device id of the first start must not carry over to this one.
  const json restarted = hub.start({{"clinicId", "mv-TEST"}});
  EXPECT_NE(restarted["bootNonce"], started["bootNonce"]);
  EXPECT_EQ(restarted["deviceId"], "");
  hub.command("stop_sync_hub");
}

TEST(HubLifecycle, PortInUseIsRefusedWithTheBindError) {
  Hub hub;
  // Stays in scope to the end of the test and keeps the port busy during the start.
  auto taken = http::ListenSocket::bind("127.0.0.1", hub.port);
  ASSERT_TRUE(taken.ok());
  auto r = hub.call("start_sync_hub", {{"port", hub.port}});
  ASSERT_FALSE(r.ok());
  // 98 is Linux's number for EADDRINUSE, so this text holds on Linux alone.
  const std::string text =
      "Failed to bind sync server on 127.0.0.1:" + std::to_string(hub.port) + ": Address already in use (os error 98)";
  EXPECT_EQ(r.error(), text);
  // A failed bind sends "hub-error", unlike the refusal of a second start, which sends no event.
  ASSERT_EQ(hub.events_named("hub-error").size(), 1u);
  EXPECT_EQ(hub.events_named("hub-error")[0].second, json({{"message", text}}));
  EXPECT_EQ(hub.call("get_hub_status").value()["running"], false);
}

TEST(HubLifecycle, HubStartedIsSentOnlyOnceTheServerServes) {
  Hub hub;
  // Atomic because the sink may run on another thread than the test's.
  std::atomic<bool> answered{false};
  // The request is made inside the event sink, so the server must answer while the event is still
  // being delivered. A socket that is bound but not yet served would take the connection and run
  // into the 2 s limit. The sink stays set for the later stop and ignores that event by its name.
  hub.app.set_event_sink([&](std::string_view name, const json&) {
    if (name != "hub-started") return;
    test::IoThreads io(1);
    auto r = fetch(io.io, hub.port, get("/health"), nullptr, 2s);
    answered = r.ok() && r->status == 200;
  });
  hub.start({});
  // Read without waiting: the event must have been delivered before the start command answers.
  EXPECT_TRUE(answered.load());
  // A start without arguments: no keys, no pairing, no device id.
  const auto out = hub.capture.out();
  EXPECT_NE(std::find(out.begin(), out.end(),
                      R"([Morvid] {"context":"start_sync_hub","action":"pairing-disabled-no-password"})"),
            out.end());
  const auto log = hub.capture.log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      std::string("morvid_lib::sync_server ") +
                          R"([Morvid] {"context":"sync-hub","action":"advertising-without-device-id","detail":"hub claims primary=1 but is unarbitrable — no peer election can see it"})"),
            log.end());
  hub.command("stop_sync_hub");
}

TEST(HubLifecycle, HealthAndMigratingFlag) {
  Hub hub;
  hub.command("set_hub_migrating", {{"migrating", true}});  // no hub: the noop line
  hub.start({});
  auto health = hub.send(get("/health"));
  ASSERT_TRUE(health.ok());
  // The flag set before the start left nothing behind, so a new hub begins as Ready.
  EXPECT_EQ(health->body, R"({"status":"Ready"})");
  hub.command("set_hub_migrating", {{"migrating", true}});
  EXPECT_EQ(hub.send(get("/health"))->body, R"({"status":"Migrating"})");
  hub.command("set_hub_migrating", {{"migrating", false}});
  EXPECT_EQ(hub.send(get("/health"))->body, R"({"status":"Ready"})");
  const auto out = hub.capture.out();
  EXPECT_NE(std::find(out.begin(), out.end(),
                      R"([Morvid] {"context":"set_hub_migrating","migrating":true,"hub_running":false,"action":"noop"})"),
            out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), R"([Morvid] {"context":"set_hub_migrating","migrating":true})"),
            out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), R"([Morvid] {"context":"handle_health","status":"Migrating"})"),
            out.end());
  hub.command("stop_sync_hub");
}

TEST(HubLifecycle, PairingPinFollowsThePassword) {
  Hub hub;
  // A password of nothing but spaces counts as no password, so the hub starts without a PIN.
  hub.start({{"dbPassword", "   "}});
  EXPECT_TRUE(hub.call("get_pairing_pin")->is_null());
  auto pair = hub.send([] {
    http::ClientRequest r;
    r.method = "POST";
    r.target = "/pair/start";
    return r;
  }());
  // Without a password the pairing route does not exist, hence 404. With one, the wrong method on
  // the same path gives 405 further down.
  EXPECT_EQ(pair->status, 404u);
  hub.command("stop_sync_hub");

  // With a password: six digits, and a rotation on a short period with its event.
  StartHubArgs args;
  args.port = hub.port;
  args.db_password = " secret ";
  StartHubOptions options;
  options.pin_rotation_period = 150ms;
  // Called directly and not through the dispatcher, in order to pass options with a 150 ms
  // rotation period.
  auto started = start_sync_hub_inner(hub.app, args, options);
  ASSERT_TRUE(started.ok()) << started.error();
  auto first = hub.call("get_pairing_pin");
  ASSERT_TRUE(first->is_string());
  // The PIN travels as a string, which keeps its leading zeros.
  EXPECT_TRUE(std::regex_match(first->get<std::string>(), std::regex("^[0-9]{6}$")));
  ASSERT_TRUE(wait_until([&] { return !hub.events_named("pairing-pin-rotated").empty(); }));
  const json rotated = hub.events_named("pairing-pin-rotated").front().second;
  ASSERT_TRUE(rotated["pin"].is_string());
  EXPECT_EQ(rotated.size(), 1u);
  // A second event shows that the rotation repeats and is not a single timer.
  ASSERT_TRUE(wait_until([&] { return hub.events_named("pairing-pin-rotated").size() >= 2; }));
  auto allow = hub.send(get("/pair/start"));
  EXPECT_EQ(allow->status, 405u);
  EXPECT_EQ(*allow->headers.find("allow"), "POST");
  hub.command("stop_sync_hub");
  const std::size_t seen = hub.events_named("pairing-pin-rotated").size();
  // 400 ms covers more than two periods of 150 ms, so a rotation still running would add events to
  // the count taken after the stop.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hub.events_named("pairing-pin-rotated").size(), seen);  // the rotation ended with the hub
  EXPECT_TRUE(hub.call("get_pairing_pin")->is_null());
}

TEST(PairingPin, SixDigitsFromUniformDraws) {
  EXPECT_EQ(pairing_server::pin_from_draw(42), "000042");
  // The PIN is the draw modulo 1,000,000, padded to six digits. 4,294,000,000 is the largest
  // multiple of a million that fits in 32 bits; keeping the 967,296 draws from there up would make
  // low PINs slightly more likely.
  EXPECT_EQ(pairing_server::pin_from_draw(4'293'999'999u), "999999");
  // A draw of exactly 4,294,000,000 is drawn again.
  std::vector<std::uint32_t> draws{4'294'000'000u, 123'456'789u};
  std::size_t next = 0;
  // Each call takes the next draw and writes it lowest byte first, so four bytes read as a
  // little-endian number give the draw back. The first is rejected, and the second, 123,456,789,
  // leaves 456789.
  set_random_source_for_tests([&](std::span<std::uint8_t> out) {
    const std::uint32_t v = draws[next++];
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 4)));
  });
  EXPECT_EQ(pairing_server::generate_pairing_pin(), "456789");
  EXPECT_EQ(next, 2u);
  // The source refers to locals of this test and has to be removed before they go.
  set_random_source_for_tests(nullptr);
}

TEST(HubLifecycle, SupplyClinicKeysOutcomes) {
  Hub hub;
  auto line = [](bool present, const char* outcome) {
    return std::string(R"([Morvid] {"context":"supply_clinic_keys","key_present":)") + (present ? "true" : "false") +
           R"(,"outcome":")" + outcome + "\"}";
  };
  // Reads the newest line on standard output, so each command must print its outcome before it
  // answers, and nothing else may print in between.
  auto last_out = [&] { return hub.capture.out().back(); };

  EXPECT_TRUE(hub.call("supply_clinic_keys", {{"dbPassword", "pw"}})->is_null());
  // key_present tells whether the hub holds keys, not whether a password was sent, so it is false
  // here although "pw" was given.
  EXPECT_EQ(last_out(), line(false, "hub-not-running"));
  EXPECT_FALSE(hub.call("supply_clinic_keys", json::object()).ok());  // the shell's argument error

  hub.start({{"clinicId", "mv-TEST"}, {"deviceId", "dev-1"}});  // keyless
  // A reference to the live flag, so the later checks see what the commands change.
  auto& keyless = *mdns::mdns_state(hub.app).value.keyless;
  EXPECT_TRUE(keyless.load());
  hub.command("supply_clinic_keys", {{"dbPassword", "  "}});
  EXPECT_EQ(last_out(), line(false, "noop"));
  hub.command("supply_clinic_keys", {{"dbPassword", "pw"}});
  EXPECT_EQ(last_out(), line(true, "populated"));
  EXPECT_FALSE(keyless.load());
  hub.command("supply_clinic_keys", {{"dbPassword", "pw"}});
  EXPECT_EQ(last_out(), line(true, "noop"));
  // The password counts byte for byte: surrounding white space makes other keys.
  hub.command("supply_clinic_keys", {{"dbPassword", " pw\t"}});
  EXPECT_EQ(last_out(), line(true, "restarted"));
  hub.command("supply_clinic_keys", {{"dbPassword", "other"}});
  EXPECT_EQ(last_out(), line(true, "restarted"));
  hub.command("supply_clinic_keys", {{"dbPassword", "  "}});
  // A blank password does not clear the keys: the hub still holds those made from "other".
  EXPECT_EQ(last_out(), line(true, "noop"));
  const auto supplied = hub.events_named("clinic-keys-supplied");
  // One event for "populated" and one for each of the two "restarted" outcomes; the noops send
  // none.
  ASSERT_EQ(supplied.size(), 3u);
  EXPECT_EQ(supplied[0].second, json({{"message", "Clinic keys supplied to the running hub"}}));

  // The keys work: a device of the clinic with the new password passes the layer.
  const json status = json::parse(test::run_command("curl -s http://127.0.0.1:" + std::to_string(hub.port) + "/status"));
  test::TestDevice device("other", "mv-TEST", "dev-2");
  auto s = device.sign("GET", "/patients/count", "", status["bootNonce"], "sess-a", status["requestEpoch"], 1);
  auto reply = hub.send(s.request);
  ASSERT_TRUE(reply.ok());
  // Any status but 401 will do, as the test is about the signature layer and not about what the
  // route finds.
  EXPECT_NE(reply->status, 401u) << reply->body;
  EXPECT_TRUE(device.reply_verifies(*reply, s.signature));
  hub.command("stop_sync_hub");
}

TEST(HubLifecycle, StopThenStartOnTheSamePortWithOpenConnectionAndStream) {
  Hub hub;
  const json started = hub.start({{"clinicId", "mv-TEST"}, {"dbPassword", "pw"}, {"deviceId", "dev-1"}});
  const std::string thread_name = os_thread_name(kServerThreadName);
  // The thread's name cut to the 15 characters Linux keeps; threads_named compares against this
  // short form.
  EXPECT_EQ(thread_name, "morvid-sync-ser");
  EXPECT_GE(test::threads_named(thread_name), 1);

  // A kept-alive connection and an open change stream.
  int idle = test::connect_raw(hub.port);
  test::send_all(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads up to the end of the first reply, so the connection is idle but still open when the hub
  // stops.
  test::read_raw(idle, 2s, "Ready");
  test::TestDevice device("pw", "mv-TEST", "dev-2");
  auto s = device.sign("GET", "/patients/pull/stream?clinicId=mv-TEST&deviceId=dev-2", "", started["bootNonce"],
                       "sess-s", started["requestEpoch"], 7);
  int stream = test::connect_raw(hub.port);
  std::string raw = "GET " + s.request.target + " HTTP/1.1\r\nHost: x\r\n";
  // The signed headers are written out by hand because the stream needs a raw socket that stays
  // open. The target must go out exactly as signed, with its query.
  for (const auto& h : s.request.headers) raw += h.name + ": " + h.value + "\r\n";
  test::send_all(stream, raw + "\r\n");
  const auto head = test::read_raw(stream, 2s, "\r\n\r\n");
  EXPECT_NE(head.data.find("HTTP/1.1 200"), std::string::npos) << head.data;
  EXPECT_EQ(head.data.find("x-morvid-resp-sig"), std::string::npos);  // streams are not signed

  hub.command("stop_sync_hub");
  // Both client sockets are still open here, and the new start must bind the port all the same.
  const json again = hub.start({{"clinicId", "mv-TEST"}});
  EXPECT_EQ(again["port"], hub.port);
  EXPECT_NE(again["bootNonce"], started["bootNonce"]);
  EXPECT_TRUE(test::read_raw(stream, 6s).closed);  // the old stream was ended
  EXPECT_TRUE(test::read_raw(idle, 6s).closed);
  ::close(stream);
  ::close(idle);
  hub.command("stop_sync_hub");
  // Polled because the server thread may finish a little after the stop has answered. Zero means
  // that neither of the two hubs left a thread behind.
  EXPECT_TRUE(wait_until([&] { return test::threads_named(thread_name) == 0; }, 8s));
  const auto out = hub.capture.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), "[Morvid] Sync hub shutting down"), 2);
}

// Whether something on ip:port takes a TCP connection.
bool accepts(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // The kernel completes the handshake for a listening socket before the server accepts it, so
  // true shows a listener and not a server that answers.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(LanListener, FollowsTheMachinesAddress) {
  test::Capture capture;
  const std::uint16_t port = test::free_port();
  // What the machine's LAN address is at each look (127.0.0.2 stands for a LAN address here).
  auto machine = std::make_shared<mdns::HubLanCell>();
  std::vector<std::string> changes;
  std::mutex changes_mutex;
  LanFollowOptions follow;
  follow.period = 20ms;
  // Called from the server's follow loop while the test changes the address, hence the lock. The
  // cell serves here as a string with its own mutex, and the shared pointer keeps it alive for the
  // loop.
  follow.find = [machine](std::uint16_t p) {
    std::lock_guard lock(machine->mutex);
    return machine->value.empty() ? LanAddress{"127.0.0.1", p, true} : LanAddress{machine->value, p};
  };
  // Holds references to the test's locals, so the server thread must have ended before they go;
  // the wait at the end of the test sees to that.
  follow.on_change = [&](const std::string& ip) {
    std::lock_guard lock(changes_mutex);
    changes.push_back(ip);
  };
  auto set_machine = [&](std::string ip) {
    std::lock_guard lock(machine->mutex);
    machine->value = std::move(ip);
  };
  auto served = std::make_shared<mdns::HubLanCell>();
  auto serving_at = [&] {
    std::lock_guard lock(served->mutex);
    return served->value;
  };
  auto app = std::make_shared<const http::Handler>([](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response{};
  });
  auto started = start_sync_server(port, app, {}, {}, follow, served);
  ASSERT_TRUE(started.ok()) << started.error();
  // No LAN address at the start: 127.0.0.1 alone (MORVID_TEST names it the LAN address).
  set_machine("");
  ASSERT_TRUE(wait_until([&] { return serving_at().empty(); }));
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("127.0.0.2", port));
  // The link comes up: the hub listens there and says so.
  set_machine("127.0.0.2");
  ASSERT_TRUE(wait_until([&] { return serving_at() == "127.0.0.2"; }));
  EXPECT_TRUE(accepts("127.0.0.2", port));
  EXPECT_TRUE(accepts("127.0.0.1", port));
  // DHCP moves it: the listener moves with it.
  set_machine("127.0.0.3");
  ASSERT_TRUE(wait_until([&] { return serving_at() == "127.0.0.3"; }));
  // Waited for, since the old listener may close a little after the new address is published.
  EXPECT_TRUE(wait_until([&] { return !accepts("127.0.0.2", port); }));
  EXPECT_TRUE(accepts("127.0.0.3", port));
  // An address the machine cannot bind is said once and tried again; the old listener stays.
  set_machine("10.255.255.1");
  ASSERT_TRUE(wait_until([&] {
    const auto log = capture.log();
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& l) { return l.find("lan-listener-bind-failed") != std::string::npos; });
  }));
  // About five more looks at a period of 20 ms. If each failed try were logged, the count below
  // would be above 1.
  std::this_thread::sleep_for(100ms);
  const auto log = capture.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("lan-listener-bind-failed") != std::string::npos; }),
            1);
  EXPECT_EQ(serving_at(), "127.0.0.3");
  // The cable is out: the LAN listener closes, 127.0.0.1 still serves.
  set_machine("");
  ASSERT_TRUE(wait_until([&] { return serving_at().empty(); }));
  EXPECT_TRUE(wait_until([&] { return !accepts("127.0.0.3", port); }));
  EXPECT_TRUE(accepts("127.0.0.1", port));
  {
    std::lock_guard lock(changes_mutex);
    EXPECT_EQ(changes, (std::vector<std::string>{"", "127.0.0.2", "127.0.0.3", ""}));
  }
  started->shutdown.fire();
  EXPECT_TRUE(started->thread_ended->wait_blocking(8s));
  // Checked after the thread has ended, so the loopback listener must be closed by then too.
  EXPECT_FALSE(accepts("127.0.0.1", port));
}

TEST(LanAddress, DefaultRouteRule) {
  EXPECT_EQ(detect_lan_ip(4242).text(), "127.0.0.1:4242");  // MORVID_TEST is set
  const std::vector<AdapterAddresses> adapters{{"lo", {"127.0.0.1"}}, {"eth0", {"10.0.0.5", "10.0.0.6"}},
                                               {"wlan0", {"192.168.1.20"}}};
  // The adapter of the default route wins even when another one comes first in the list.
  EXPECT_EQ(choose_lan_ip({"wlan0"}, adapters), "192.168.1.20");
  EXPECT_EQ(choose_lan_ip({"wlan0", "eth0"}, adapters), "10.0.0.5");  // adapter order, not route order
  // Without a default route there is no LAN address, although the adapters have some. A route
  // through an adapter that is not in the list gives the same empty result.
  EXPECT_EQ(choose_lan_ip({}, adapters), "");
  EXPECT_EQ(choose_lan_ip({"tun0"}, adapters), "");
}

}  // namespace
}  // namespace morvid::sync_server
