// The discovery commands through the real dispatcher on a headless app, on the namespace's LAN:
// advertising and its record, the role commands, the collision check and the hub's refusal, the
// LAN self-test and liveness, the browse commands, and single passes of the heartbeat loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_runner.h"
#include "device_auth/client_state.h"
#include "device_auth/keys.h"
#include "log_capture.h"
#include "mdns/advertise.h"
#include "mdns/computer_name.h"
#include "mdns/election.h"
#include "mdns/heartbeat.h"
#include "mdns/mdns_browse.h"
#include "mdns/mdns_daemon.h"
#include "mdns/mdns_state.h"
#include "mdns/peer_proof.h"
#include "mdns/udp_announce.h"
#include "net_fixture.h"

namespace morvid::mdns {
namespace {

using namespace std::chrono_literals;
using namespace mdns_test;
using nlohmann::json;
using testing::Answer;

struct ScriptedProof;

class DiscoveryCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    ::unsetenv("MORVID_TEST");
    CommandTest::SetUp();
  }
  void TearDown() override {
    stop_advertising_locked(state());
    CommandTest::TearDown();
  }

  MdnsLock& state() { return mdns_state(app); }
  // Quick heartbeat options in o, with proof installed; advertises and yields to dev-a (primary,
  // at 10.66.0.3:4253) in one pass, then forgets what was asked.
  void yield_to_dev_a(ScriptedProof& proof, HeartbeatOptions& o);
  // The pass logged took the role back from dev-a for reason, and this hub is primary again.
  void expect_reclaimed(const LogCapture& logs, const std::string& reason) {
    EXPECT_TRUE(logs.has(action_line("election_tick_reclaim", "self=dev-m winner=dev-a winner_ip=10.66.0.3 winner_port=4253"
                                                              " reason=" + reason)));
    EXPECT_TRUE(state().value.primary->load());
    EXPECT_FALSE(state().value.primary_hint->value);
  }

  std::vector<std::pair<std::string, json>> events_named(const std::string& name) {
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : app.events()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

  // The TXT strings of this host's record as a browser sees them (the latest resolution).
  std::vector<std::string> published_txt() {
    auto b = open_hub_browse("", "");
    EXPECT_TRUE(b);
    std::optional<ResolvedService> seen;
    run_hub_browse(*b, 1500ms, 100ms, [&](const ResolvedService& s) {
      if (s.sender != ip(kHostIp)) return true;
      seen = s;
      return true;
    });
    std::vector<std::string> out;
    if (!seen) return out;
    for (const TxtProperty& p : seen->txt) out.push_back(p.key + (p.value ? "=" + *p.value : ""));
    return out;
  }

};

std::string txt_heartbeat_free(std::vector<std::string> txt) {
  std::string out;
  for (std::string& t : txt) {
    if (t.rfind("heartbeat=", 0) == 0) t = "heartbeat=*";
    out += t + ";";
  }
  return out;
}

TEST_F(DiscoveryCommands, AdvertisingPublishesTheSixTxtStringsInOrder) {
  LogCapture logs;
  const std::uint64_t before = now_unix();
  Answer a = invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-a"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json(nullptr));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[Morvid] mDNS: advertising hub on port 4242 for clinic 'mv-1' as '" +
                                                       computer_name() + "' (primary=true, device_id=dev-a)"});
  {
    std::lock_guard g(state().mutex);
    EXPECT_TRUE(state().value.advertising);
    EXPECT_TRUE(state().value.daemon);
    EXPECT_TRUE(state().value.primary->load());
    EXPECT_GE(state().value.advertised_at, before);
  }
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=1;deviceId=dev-a;hostCapable=1;");
  MdnsBrowseOptions quick;
  quick.window = 1500ms;
  quick.step = 100ms;
  auto hubs = browse_all_hubs_mdns(quick);
  ASSERT_TRUE(hubs);
  ASSERT_EQ(hubs->size(), 1u);
  const HubRecord& r = (*hubs)[0];
  EXPECT_EQ(r.clinic_id, "mv-1");
  EXPECT_EQ(r.port, 4242);
  EXPECT_EQ(r.hostname, "morvid-hub._morvid._tcp.local.");
  EXPECT_EQ(r.ip, kHostIp);  // the default-route address
  EXPECT_GE(r.heartbeat, before);
  EXPECT_TRUE(r.is_primary && r.host_capable && !r.stale);

  // A second start with the same arguments is refused and reported; the record stays.
  logs.clear();
  Answer again = invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-a"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Already advertising");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[Morvid] mDNS advertising failed: Already advertising"});
  EXPECT_EQ(logs.lines().at(0).level, log::Level::Warn);
  auto errors = events_named("mdns-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, (json{{"error", "Already advertising"}, {"context", "advertising"}}));

  // Stopping withdraws it (a goodbye) and clears the record; a second stop writes nothing.
  {
    std::lock_guard g(state().mutex);
    state().value.collision_detected = true;
  }
  auto watch = open_hub_browse("", "");
  ASSERT_TRUE(watch);
  bool resolved = false;
  BrowseEvent e;
  for (int i = 0; i < 30 && !resolved; ++i) {
    resolved = watch->receiver->recv_timeout(100ms, e) == RecvStatus::Event && e.kind == BrowseEventKind::ServiceResolved;
  }
  ASSERT_TRUE(resolved);
  logs.clear();
  EXPECT_EQ(invoke("stop_mdns_advertising").value, json(nullptr));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[Morvid] mDNS: stopped advertising"});
  {
    std::lock_guard g(state().mutex);
    const MdnsState& s = state().value;
    EXPECT_FALSE(s.advertising || s.daemon || s.collision_detected || s.primary->load());
    EXPECT_EQ(s.port, 0);
    EXPECT_TRUE(s.clinic_id.empty() && s.device_id.empty());
  }
  bool removed = false;
  for (int i = 0; i < 30 && !removed; ++i) {
    removed = watch->receiver->recv_timeout(100ms, e) == RecvStatus::Event && e.kind == BrowseEventKind::ServiceRemoved;
  }
  EXPECT_TRUE(removed);
  watch->daemon->shutdown();
  logs.clear();
  EXPECT_EQ(invoke("stop_mdns_advertising").value, json(nullptr));
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(DiscoveryCommands, PublishedRoleFollowsTheArgumentsIdentityAndKey) {
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"isPrimary", false}, {"deviceId", "d"}}).ok);
  EXPECT_FALSE(state().value.primary->load());
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=0;deviceId=d;hostCapable=1;");
  invoke("stop_mdns_advertising");

  // A device id of white space counts as missing but is published as it is; with no key as well,
  // both warnings come, unresolved first.
  LogCapture logs;
  shared_keyless_flag(state())->store(true);
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "   "}}).ok);
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, action_line("advertise_hub_identity_unresolved", "clinic=mv-1 port=4242"));
  EXPECT_EQ(lines[1].message, action_line("advertise_hub_keyless", "clinic=mv-1 port=4242"));
  {
    std::lock_guard g(state().mutex);
    EXPECT_TRUE(state().value.identity_unresolved);
    EXPECT_TRUE(state().value.advertised_keyless);
    EXPECT_EQ(state().value.device_id, "   ");
    EXPECT_FALSE(state().value.primary->load());
  }
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=0;deviceId=   ;hostCapable=0;");
  auto snapshot = announce_snapshot(state());
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->host_capable);
  invoke("stop_mdns_advertising");

  // A hub started without its key, then given it: withdrawn and published again as primary.
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-a"}}).ok);
  EXPECT_FALSE(state().value.primary->load());
  shared_keyless_flag(state())->store(false);
  logs.clear();
  ASSERT_TRUE(advertise_hub(state(), 4242, "mv-1", true, "dev-a", true));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"[Morvid] mDNS: stopped advertising",
                                      action_line("advertise_hub_identity_reregistered",
                                                  "clinic=mv-1 port=4242 identity_recovered=false keyless_recovered=true"),
                                      "[Morvid] mDNS: advertising hub on port 4242 for clinic 'mv-1' as '" + computer_name() +
                                          "' (primary=true, device_id=dev-a)"}));
  EXPECT_TRUE(state().value.primary->load());
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=1;deviceId=dev-a;hostCapable=1;");
  // Now nothing has been recovered: refused.
  EXPECT_EQ(advertise_hub(state(), 4242, "mv-1", true, "dev-a", true).error(), "Already advertising");
}

TEST_F(DiscoveryCommands, RoleCommands) {
  LogCapture logs;
  Answer not_advertising = invoke("promote_to_primary");
  EXPECT_EQ(not_advertising.value, "Not currently advertising — start mDNS advertising first");
  EXPECT_FALSE(state().value.primary->load());
  // demote needs nothing: it clears the flag and prints its line.
  EXPECT_EQ(invoke("demote_to_secondary").value, json(nullptr));
  EXPECT_EQ(logs.stdout_lines(), std::vector<std::string>{R"([Morvid] {"context":"mdns","action":"demote_to_secondary"})"});

  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"isPrimary", false}, {"deviceId", "dev-a"}}).ok);
  shared_keyless_flag(state())->store(true);
  EXPECT_EQ(invoke("promote_to_primary").value, "Cannot promote to primary — this hub holds no clinic key (keyless)");
  EXPECT_FALSE(state().value.primary->load());
  shared_keyless_flag(state())->store(false);

  {
    std::lock_guard g(state().mutex);
    std::lock_guard h(state().value.primary_hint->mutex);
    state().value.primary_hint->value = PrimaryHint{"winner", "10.66.0.9", 4242};
  }
  last_announce_burst_at().store(0);
  logs.clear();
  EXPECT_EQ(invoke("promote_to_primary").value, json(nullptr));
  EXPECT_TRUE(state().value.primary->load());
  EXPECT_TRUE(logs.has(R"([Morvid] {"context":"mdns","action":"promote_to_primary"})"));
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=1;deviceId=dev-a;hostCapable=1;");
  EXPECT_NE(last_announce_burst_at().load(), 0u);  // the promotion's burst has started
  EXPECT_EQ(state().value.primary_hint->value, (PrimaryHint{"winner", "10.66.0.9", 4242}));

  logs.clear();
  EXPECT_EQ(invoke("demote_to_secondary").value, json(nullptr));
  EXPECT_FALSE(state().value.primary->load());
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=0;deviceId=dev-a;hostCapable=1;");
  EXPECT_TRUE(events_named("mdns-error").empty());
}

TEST_F(DiscoveryCommands, CollisionCheckFlagsAnotherHubAndTheHubRefusesToStart) {
  Fd hub = tcp_listener(kPeerIp, 4242);
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    const std::string d = R"({"clinic_id":"mv-1","device_id":"dev-b","hostCapable":true,"port":4242,"primary":true})";
    while (!stop.load()) {
      send_udp(kPeerIp, kHostIp, 4243, d);
      std::this_thread::sleep_for(100ms);
    }
  });
  Answer other = invoke("check_hub_collision", {{"clinicId", "mv-2"}});
  EXPECT_EQ(other.value, json(false));
  EXPECT_TRUE(events_named("hub-error").empty());
  Answer same = invoke("check_hub_collision", {{"clinicId", "mv-1"}});
  stop.store(true);
  announcer.join();
  EXPECT_EQ(same.value, json(true));
  EXPECT_TRUE(state().value.collision_detected);
  auto errors = events_named("hub-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second["message"], "Another sync hub is already active on this network");
  EXPECT_EQ(errors[0].second["existing_hub"]["device_id"], "dev-b");
  EXPECT_EQ(errors[0].second["existing_hub"]["ip"], kPeerIp);
  EXPECT_EQ(errors[0].second["existing_hub"]["hostname"], "");
  // As the event path carries it: the message first, then the record's members in their order.
  std::string error_text;
  for (const auto& [name, payload] : app.events()) {
    if (name == "hub-error") error_text = payload.dump();
  }
  const std::string head = R"({"message":"Another sync hub is already active on this network","existing_hub":)"
                           R"({"clinic_id":"mv-1","port":4242,"hostname":"","heartbeat":)";
  const std::string tail = R"(,"stale":false,"device_id":"dev-b","ip":"10.66.0.2","is_primary":true,"host_capable":true}})";
  ASSERT_GT(error_text.size(), head.size() + tail.size()) << error_text;
  EXPECT_EQ(error_text.substr(0, head.size()), head) << error_text;
  EXPECT_EQ(error_text.substr(error_text.size() - tail.size()), tail) << error_text;
  const std::string heartbeat_text = error_text.substr(head.size(), error_text.size() - head.size() - tail.size());
  EXPECT_EQ(heartbeat_text.find_first_not_of("0123456789"), std::string::npos) << error_text;

  // The hub's start consults the flag.
  Answer start = invoke("start_sync_hub", {{"port", 4300}, {"clinicId", "mv-1"}, {"deviceId", "dev-a"}});
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.value, "Another sync hub is already active on this network");
  EXPECT_EQ(events_named("hub-error").back().second, (json{{"message", "Another sync hub is already active on this network"}}));

  // With no other hub heard, the check answers false and clears the flag.
  EXPECT_EQ(invoke("check_hub_collision", {{"clinicId", "mv-1"}}).value, json(false));
  EXPECT_FALSE(state().value.collision_detected);

  // A blind UDP leg leaves the flag as it was and says so.
  {
    std::lock_guard g(state().mutex);
    state().value.collision_detected = true;
  }
  Fd holder(::socket(AF_INET, SOCK_DGRAM, 0));
  auto any = sockaddr_of("0.0.0.0", 4243);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Answer blind = invoke("check_hub_collision", {{"clinicId", "mv-1"}});
  EXPECT_EQ(blind.value, "UDP discovery transport unavailable — collision state unknown");
  EXPECT_TRUE(state().value.collision_detected);
  LogCapture logs;
  Answer parallel = invoke("browse_all_hubs_parallel");
  EXPECT_TRUE(parallel.ok);
  EXPECT_TRUE(logs.has(action_line("browse_all_hubs_parallel_udp_blind", "UDP leg unavailable — result is mDNS-only this pass")));
}

TEST_F(DiscoveryCommands, LanSelfTestAndLiveness) {
  Fd listener = tcp_listener(kPeerIp, 4250);
  {
    FakePeer peer(kPeerIp, hub_response(kPeerIp, 4250, {"clinicId=mv-1", "heartbeat=1"}));  // a stale hub still counts
    LogCapture logs;
    Answer heard = invoke("run_lan_discovery_test", {{"clinicId", "mv-1"}});
    ASSERT_TRUE(heard.ok) << heard.value;
    EXPECT_EQ(heard.value, (json{{"ok", true}, {"peers", json::array()}, {"heard_clinic_announce", true}, {"port_reachable", true}}));
    EXPECT_TRUE(logs.has(R"([Morvid] {"context":"mdns","action":"lan_discovery_test","ok":true,"heard":true,"reachable":true})"));
  }
  {
    // Without a clinic id (a device not set up yet) any clinic's hub is heard.
    FakePeer other(kPeerIp, hub_response(kPeerIp, 4250, {"clinicId=mv-2"}));
    Answer any = invoke("run_lan_discovery_test", {{"clinicId", ""}});
    EXPECT_EQ(any.value, (json{{"ok", true}, {"peers", json::array()}, {"heard_clinic_announce", true}, {"port_reachable", true}}));
  }
  {
    FakePeer closed(kPeerIp, hub_response(kPeerIp, 4251, {"clinicId=mv-1"}));
    Answer refused = invoke("run_lan_discovery_test", {{"clinicId", "mv-1"}});
    EXPECT_EQ(refused.value, (json{{"ok", false}, {"peers", json::array()}, {"heard_clinic_announce", true}, {"port_reachable", false}}));
  }
  // Only this device advertises the clinic, at its default-route address: nothing is heard.
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4250}, {"clinicId", "mv-1"}, {"deviceId", "dev-a"}}).ok);
  LogCapture logs;
  Answer alone = invoke("run_lan_discovery_test", {{"clinicId", "mv-1"}});
  EXPECT_EQ(alone.value, (json{{"ok", false}, {"peers", json::array()}, {"heard_clinic_announce", false}, {"port_reachable", false}}));
  EXPECT_TRUE(logs.has(R"([Morvid] {"context":"mdns","action":"lan_discovery_test","ok":false,"heard":false,"reachable":false})"));

  for (const auto& [host, live] : std::vector<std::pair<std::string, bool>>{
           {"10.66.0.50", true}, {"10.66.0.1", true}, {"192.168.2.1", false}, {"127.0.0.1", false}, {"010.66.0.1", false},
           {"10.66.0.1 ", false}, {"::1", false}, {"10.66.0.1000000", false}}) {
    EXPECT_EQ(invoke("has_lan_liveness", {{"hostIp", host}}).value, json(live)) << host;
  }
}

TEST_F(DiscoveryCommands, BrowseAllHubsListsEveryClinicAndLogsTheCount) {
  FakePeer a(kPeerIp, hub_response(kPeerIp, 4242, {"clinicId=mv-1", "deviceId=dev-b", "heartbeat=+10"}));
  FakePeer b(kPeer2Ip, hub_response(kPeer2Ip, 4243, {"CLINICID=mv-2"}));
  LogCapture logs;
  Answer browsed = invoke("browse_all_hubs");
  ASSERT_TRUE(browsed.ok) << browsed.value;
  ASSERT_EQ(browsed.value.size(), 2u);
  EXPECT_TRUE(logs.has(R"([Morvid] {"context":"mdns","action":"browse_all_hubs","found":2})"));
  std::set<std::string> clinics;
  for (const auto& r : browsed.value) clinics.insert(r["clinic_id"].get<std::string>());
  EXPECT_EQ(clinics, (std::set<std::string>{"mv-1", "mv-2"}));
}

// The answers of the browse commands and of the self-test as the dispatcher writes them: the
// record's members and the self-test's in the order they are specified, not sorted.
TEST_F(DiscoveryCommands, RecordAndSelfTestAnswersKeepTheirMemberOrder) {
  const std::uint64_t heartbeat = now_unix();
  FakePeer peer(kPeerIp, hub_response(kPeerIp, 4242, {"clinicId=mv-1", "heartbeat=" + std::to_string(heartbeat),
                                                      "primary=1", "deviceId=dev-b", "hostCapable=1"}));
  Fd listener = tcp_listener(kPeerIp, 4242);
  const std::string record = R"({"clinic_id":"mv-1","port":4242,"hostname":"morvid-hub._morvid._tcp.local.",)"
                             R"("heartbeat":)" + std::to_string(heartbeat) +
                             R"(,"stale":false,"device_id":"dev-b","ip":"10.66.0.2","is_primary":true,"host_capable":true})";
  for (const char* command : {"browse_all_hubs", "browse_all_hubs_parallel"}) {
    Answer listed = invoke(command);
    ASSERT_TRUE(listed.ok) << command << ": " << listed.value;
    EXPECT_EQ(listed.text, "[" + record + "]") << command;
  }
  Answer found = invoke("browse_for_clinic", {{"clinicId", "mv-1"}});
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.text, record);
  Answer tested = invoke("run_lan_discovery_test", {{"clinicId", "mv-1"}});
  ASSERT_TRUE(tested.ok) << tested.value;
  EXPECT_EQ(tested.text, R"({"ok":true,"peers":[],"heard_clinic_announce":true,"port_reachable":true})");
}

HeartbeatOptions quick_heartbeat() {
  HeartbeatOptions o;
  o.collect.udp_window = 1000ms;
  o.collect.mdns.window = 1200ms;
  o.collect.mdns.step = 100ms;
  o.collect.probes.connect_timeout = 200ms;
  o.probes.connect_timeout = 200ms;
  o.probes.ladder_spacing = 250ms;
  o.answer_burst.gap = 5ms;
  o.answer_burst.count = 2;
  o.hub_uptime = [](shell::AppHandle&) { return std::uint64_t{0}; };
  return o;
}

// A proof that answers as told and records whom it was asked of ("ip:port").
struct ScriptedProof {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<PeerProof> answer = std::make_shared<PeerProof>(PeerProof{true, true, ""});

  void install(HeartbeatOptions& o) const {
    o.prove_peer = [asked = asked, answer = answer](std::string ip, std::uint16_t port, std::string,
                                                    std::optional<std::string>) -> boost::asio::awaitable<PeerProof> {
      asked->push_back(ip + ":" + std::to_string(port));
      co_return *answer;
    };
  }
};

TEST_F(DiscoveryCommands, HeartbeatPassOfAHubThatDoesNotAdvertiseDoesNothing) {
  LogCapture logs;
  heartbeat_pass(app, quick_heartbeat());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(app.events().empty());
}

// A hub whose record is still heard but that takes no connection at its address is no hub to
// yield to: the check answers false, and this device may host ("Take over hosting" against a hub
// that does not answer). The same record with a listener behind it is a collision.
TEST_F(DiscoveryCommands, CollisionCheckPassesOverAHubThatDoesNotAnswer) {
  const std::string fresh = "heartbeat=" + std::to_string(now_unix());
  {
    FakePeer silent(kPeerIp, hub_response(kPeerIp, 4261, {"clinicId=mv-1", fresh, "primary=1", "deviceId=dev-b"}));
    LogCapture logs;
    EXPECT_EQ(invoke("check_hub_collision", {{"clinicId", "mv-1"}}).value, json(false));
    EXPECT_FALSE(state().value.collision_detected);
    EXPECT_TRUE(events_named("hub-error").empty());
    EXPECT_TRUE(logs.has(action_line("collision-hub-unreachable", "peer=dev-b ip=10.66.0.2 port=4261")));
  }
  {
    Fd listening = tcp_listener(kPeerIp, 4262);
    FakePeer live(kPeerIp, hub_response(kPeerIp, 4262, {"clinicId=mv-1", fresh, "primary=1", "deviceId=dev-c"}));
    EXPECT_EQ(invoke("check_hub_collision", {{"clinicId", "mv-1"}}).value, json(true));
    EXPECT_TRUE(state().value.collision_detected);
    auto errors = events_named("hub-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second["existing_hub"]["device_id"], "dev-c");
  }
}

TEST_F(DiscoveryCommands, HeartbeatPassTakesOverFromAStalePrimary) {
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"isPrimary", false}, {"deviceId", "dev-a"}}).ok);
  FakePeer stale(kPeerIp, hub_response(kPeerIp, 4299, {"clinicId=mv-1", "heartbeat=" + std::to_string(now_unix() - 120),
                                                       "primary=1", "deviceId=dev-b", "hostCapable=1"}));
  LogCapture logs;
  heartbeat_pass(app, quick_heartbeat());
  EXPECT_TRUE(logs.has(action_line("election_tick_probe_ladder", "ip=10.66.0.2 port=4299 probes=3 outcome=all_failed")));
  EXPECT_TRUE(logs.has(action_line("election_tick_self_promote", "self=dev-a rank=0")));
  EXPECT_EQ(logs.matching("decision=promote reason=self-promote").size(), 1u);
  EXPECT_TRUE(logs.matching("election-tick-dispatch").empty());
  auto promoted = events_named("mdns-election-promote");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].second, (json{{"clinicId", "mv-1"}}));
  EXPECT_TRUE(state().value.primary->load());
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=1;deviceId=dev-a;hostCapable=1;");
}

TEST_F(DiscoveryCommands, HeartbeatPassSettlesASplitBrain) {
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  // Both peers prove that they hold the clinic key.
  ScriptedProof proof;
  HeartbeatOptions o = quick_heartbeat();
  proof.install(o);
  {
    // Another fresh primary with a larger id: this hub wins (no uptimes) and answers with a burst.
    // (A port of its own: one host name and port would make the two hubs one mDNS record.)
    FakePeer other(kPeerIp, hub_response(kPeerIp, 4252, {"clinicId=mv-1", "heartbeat=" + std::to_string(now_unix()),
                                                         "primary=1", "deviceId=dev-z", "hostCapable=1"}));
    last_announce_burst_at().store(0);
    LogCapture logs;
    heartbeat_pass(app, o);
    EXPECT_TRUE(logs.has(action_line("election_tick_collision_arbitrated",
                                     "self=dev-m self_uptime=0 peer=dev-z peer_uptime=none winner=dev-m self_demoted=false")));
    EXPECT_TRUE(logs.has(action_line("discovery-answer-burst-triggered", "peer_device_id=dev-z")));
    auto split = events_named("mdns-split-brain");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].second, (json{{"peer_device_id", "dev-z"}, {"self_demoted", false}}));
    EXPECT_TRUE(state().value.primary->load());
    EXPECT_EQ(*proof.asked, std::vector<std::string>{"10.66.0.2:4252"});
  }
  app.clear_events();
  {
    // One with a smaller id: this hub steps down, remembers the winner and starts no burst.
    FakePeer winner(kPeer2Ip, hub_response(kPeer2Ip, 4253, {"clinicId=mv-1", "heartbeat=" + std::to_string(now_unix()),
                                                           "primary=1", "deviceId=dev-a", "hostCapable=1"}));
    last_announce_burst_at().store(0);
    LogCapture logs;
    heartbeat_pass(app, o);
    EXPECT_TRUE(logs.has(action_line("election_tick_collision_demote", "self=dev-m peer=dev-a winner=dev-a")));
    EXPECT_TRUE(logs.matching("discovery-answer-burst-triggered").empty());
    const auto events = app.events();
    ASSERT_GE(events.size(), 2u);
    using ordered = nlohmann::ordered_json;
    EXPECT_EQ(events[0], (std::pair<std::string, ordered>{"mdns-split-brain", {{"peer_device_id", "dev-a"}, {"self_demoted", true}}}));
    // The event names where the winner proved the clinic key, so the web UI follows it there.
    EXPECT_EQ(events[1], (std::pair<std::string, ordered>{"mdns-election-demote",
                                                          {{"reason", "collision_demote_lost"},
                                                           {"peerDeviceId", "dev-a"},
                                                           {"peerIp", kPeer2Ip},
                                                           {"peerPort", 4253}}}));
    EXPECT_FALSE(state().value.primary->load());
    EXPECT_EQ(state().value.primary_hint->value, (PrimaryHint{"dev-a", kPeer2Ip, 4253}));
    EXPECT_EQ(last_announce_burst_at().load(), 0u);
  }
}

TEST_F(DiscoveryCommands, APeerProvesTheClinicKeyByOneSignedReply) {
  shell::Runtime& rt = app.runtime();
  const auto prove = [&](std::optional<std::string> own) {
    return run_on(rt, prove_peer_clinic_key(kHostIp, 4310, "mv-1", std::move(own)));
  };
  device_auth::reset_client_state_for_tests();
  // Without a credential of its own this device cannot ask: nothing is decided.
  const PeerProof unable = prove(std::nullopt);
  EXPECT_FALSE(unable.proven);
  EXPECT_FALSE(unable.checkable);
  ASSERT_TRUE(invoke("device_auth_ensure_certificate", {{"dbPassword", "pw"}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  // Nothing listens yet.
  const PeerProof nobody = prove(std::nullopt);
  EXPECT_FALSE(nobody.proven);
  EXPECT_TRUE(nobody.checkable);
  EXPECT_EQ(nobody.reason.rfind("status: ", 0), 0u) << nobody.reason;
  Answer started = invoke("start_sync_hub", {{"port", 4310}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}, {"dbPassword", "pw"}});
  ASSERT_TRUE(started.ok) << started.value;
  // A hub of the clinic answers the signed request with a reply signed by the clinic key.
  const PeerProof proven = prove(std::nullopt);
  EXPECT_TRUE(proven.proven) << proven.reason;
  // The same hub reached as a peer is this device's own hub (a relay to it proves nothing).
  const std::string own = invoke("get_hub_status").value["bootNonce"].get<std::string>();
  const PeerProof self = prove(own);
  EXPECT_FALSE(self.proven);
  EXPECT_EQ(self.reason, "answers as this hub");
  // Checked under another clinic's key, the reply does not verify.
  device_auth::set_client_verifying_key(device_auth::derive_clinic_signing_key("other clinic").verifying_key());
  const PeerProof foreign = prove(std::nullopt);
  EXPECT_FALSE(foreign.proven);
  EXPECT_NE(foreign.reason.find("morvid_response_signature_invalid"), std::string::npos) << foreign.reason;
  // Addresses are dotted IPv4 with a port.
  for (const char* bad : {"hub.local", "", "10.66.0.1:4310"}) {
    EXPECT_EQ(run_on(rt, prove_peer_clinic_key(bad, 4310, "mv-1", std::nullopt)).reason, "no usable address") << bad;
  }
  EXPECT_EQ(run_on(rt, prove_peer_clinic_key(kHostIp, 0, "mv-1", std::nullopt)).reason, "no usable address");
  EXPECT_TRUE(invoke("stop_sync_hub").ok);
  device_auth::reset_client_state_for_tests();
}

TEST_F(DiscoveryCommands, HeartbeatPassIgnoresAPrimaryThatCannotProveItHoldsTheClinicKey) {
  // This device can sign and verify; the other "primary" is a record with nothing behind it, as
  // a forger's announcements are.
  ASSERT_TRUE(invoke("device_auth_ensure_certificate", {{"dbPassword", "pw"}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  FakePeer forger(kPeer2Ip, hub_response(kPeer2Ip, 4253, {"clinicId=mv-1", "heartbeat=" + std::to_string(now_unix()),
                                                         "primary=1", "deviceId=dev-a", "hostCapable=1"}));
  LogCapture logs;
  heartbeat_pass(app, quick_heartbeat());
  const auto ignored = logs.matching("election_peer_unproven");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find("peer=dev-a ip=10.66.0.3 port=4253 reason=status: "), std::string::npos) << ignored[0];
  EXPECT_TRUE(logs.matching("election_tick_collision").empty());
  EXPECT_EQ(logs.matching("\"action\":\"election-verdict\"").size(), 1u);
  EXPECT_EQ(logs.matching("decision=none reason=").size(), 1u);
  EXPECT_TRUE(events_named("mdns-split-brain").empty());
  EXPECT_TRUE(events_named("mdns-election-demote").empty());
  EXPECT_TRUE(state().value.primary->load());
  EXPECT_FALSE(state().value.primary_hint->value);
  device_auth::reset_client_state_for_tests();
}

void DiscoveryCommands::yield_to_dev_a(ScriptedProof& proof, HeartbeatOptions& o) {
  o = quick_heartbeat();
  proof.install(o);
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  {
    FakePeer winner(kPeer2Ip, hub_response(kPeer2Ip, 4253, {"clinicId=mv-1", "heartbeat=" + std::to_string(now_unix()),
                                                           "primary=1", "deviceId=dev-a", "hostCapable=1"}));
    heartbeat_pass(app, o);
    ASSERT_FALSE(state().value.primary->load());
    ASSERT_EQ(state().value.primary_hint->value, (PrimaryHint{"dev-a", kPeer2Ip, 4253}));
  }
  app.clear_events();
  proof.asked->clear();
}

TEST_F(DiscoveryCommands, AYieldedHubTakesTheRoleBackWhenTheWinnerStopsProvingItself) {
  ScriptedProof proof;
  HeartbeatOptions o;
  ASSERT_NO_FATAL_FAILURE(yield_to_dev_a(proof, o));
  // The winner proves itself: the hub stays yielded (its record is gone, nothing else to do).
  {
    LogCapture logs;
    heartbeat_pass(app, o);
    EXPECT_EQ(*proof.asked, std::vector<std::string>{"10.66.0.3:4253"});
    EXPECT_FALSE(state().value.primary->load());
    EXPECT_TRUE(logs.matching("election_tick_reclaim").empty());
  }
  // This device cannot tell (no credential yet): it stays yielded too.
  *proof.answer = PeerProof{false, false, "this device holds no signing credential or clinic key yet"};
  heartbeat_pass(app, o);
  EXPECT_FALSE(state().value.primary->load());
  EXPECT_TRUE(events_named("mdns-election-promote").empty());
  // The winner no longer proves itself, on every try of the pass: the hub takes the role back.
  *proof.answer = PeerProof{false, true, "status: Connection refused"};
  proof.asked->clear();
  LogCapture logs;
  heartbeat_pass(app, o);
  EXPECT_EQ(proof.asked->size(), 3u);  // as many tries as the ladder has probes
  expect_reclaimed(logs, "status: Connection refused");
  EXPECT_EQ(logs.matching("decision=promote reason=reclaim-winner-unproven").size(), 1u);
  auto promoted = events_named("mdns-election-promote");
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].second, (json{{"clinicId", "mv-1"}}));
  EXPECT_EQ(txt_heartbeat_free(published_txt()), "clinicId=mv-1;v=1;heartbeat=*;primary=1;deviceId=dev-m;hostCapable=1;");
}

TEST_F(DiscoveryCommands, AYieldedHubTakesTheRoleBackWhenTheWinnerHasYieldedToo) {
  // The winner proves the clinic key but says it is no longer primary: no second try, the role
  // comes back here.
  ScriptedProof proof;
  HeartbeatOptions o;
  ASSERT_NO_FATAL_FAILURE(yield_to_dev_a(proof, o));
  *proof.answer = PeerProof{true, true, {}, false};
  LogCapture logs;
  heartbeat_pass(app, o);
  EXPECT_EQ(*proof.asked, std::vector<std::string>{"10.66.0.3:4253"});
  expect_reclaimed(logs, "the winner is no longer primary");
  EXPECT_EQ(events_named("mdns-election-promote").size(), 1u);
}

TEST_F(DiscoveryCommands, HeartbeatPassWithNothingToDecideWritesTheDispatchLine) {
  ASSERT_TRUE(invoke("start_mdns_advertising", {{"port", 4242}, {"clinicId", "mv-1"}, {"deviceId", "dev-m"}}).ok);
  LogCapture logs;
  heartbeat_pass(app, quick_heartbeat());
  const std::string seq = std::to_string(last_verdict_seq().load());
  EXPECT_TRUE(logs.has(action_line("election-tick-dispatch", "seq=" + seq + " decision=none event=none-published")));
  // The pass also started this hub's announcement (a task of its own: its line comes later).
  EXPECT_TRUE(logs.wait_for("\"action\":\"udp-announce-sent\""));
}

}  // namespace
}  // namespace morvid::mdns
