// The UDP leg on the namespace's LAN: announcement bytes and destinations, bursts, the collection
// with its confirmation and merge, the clinic finder's race, and the TCP probes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <future>
#include <thread>

#include "log_capture.h"
#include "mdns/collect.h"
#include "mdns/find_clinic.h"
#include "mdns/mdns_daemon.h"
#include "mdns/probes.h"
#include "mdns/udp_announce.h"
#include "net_fixture.h"
#include "sync_server/lan_address.h"

namespace morvid::mdns {
namespace {

using namespace std::chrono_literals;
using namespace mdns_test;

AnnounceOptions lan_only() {
  AnnounceOptions o;
  o.interfaces = [] {
    return std::vector<AnnounceInterface>{{ip(kHostIp), ip("255.255.255.0"), 24, ip("10.66.0.255")}};
  };
  return o;
}

// The receiver binds before the announcement goes out, so both datagrams wait in its socket queue
// until drain reads them. Nothing has to run in parallel with the send.
TEST(UdpAnnounceNet, OneAnnouncementGoesToTheSubnetAndLimitedBroadcast) {
  shell::Runtime rt(2, 2);
  UdpReceiver receiver(4243);
  LogCapture logs;
  Status sent = run_on(rt, udp_announce("mv-ABCD-EFGH-JKMN", "device-00001", 4242, false, true, lan_only()));
  ASSERT_TRUE(sent) << sent.error();
  // drain returns only after 300 ms without a datagram, so an unexpected third one would also be
  // collected and fail the size check.
  auto got = receiver.drain(300ms);
  ASSERT_EQ(got.size(), 2u);
  // The payload is compared byte for byte, so key order and spacing are part of the contract. The
  // arguments false and true land in primary and hostCapable, in that order.
  const std::string want =
      R"({"clinic_id":"mv-ABCD-EFGH-JKMN","device_id":"device-00001","hostCapable":true,"port":4242,"primary":false})";
  EXPECT_EQ(got[0].payload, want);
  EXPECT_EQ(got[1].payload, want);
  // Both copies carry the same payload, so only the destination reported through IP_PKTINFO tells
  // them apart. The order is fixed as well: subnet broadcast first, limited broadcast second.
  EXPECT_EQ(got[0].destination, "10.66.0.255");
  EXPECT_EQ(got[1].destination, "255.255.255.255");
  EXPECT_EQ(got[0].source, kHostIp);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{action_line(
                                 "udp-announce-sent",
                                 "clinic=mv-ABCD-EFGH-JKMN port=4242 via=[10.66.0.1] dests=[10.66.0.255:4243,255.255.255.255:4243]")});
}

TEST(UdpAnnounceNet, ThisMachinesInterfacesSkipLoopback) {
  // lan0's 10.66.0.1 with its broadcast; the lo addresses of the test "peers" have none.
  const auto interfaces = announce_interfaces();
  // Searches by address instead of taking the first entry, because the list may hold other
  // interfaces and its order isn't promised here.
  auto lan = std::find_if(interfaces.begin(), interfaces.end(), [](const AnnounceInterface& i) { return i.address == ip(kHostIp); });
  ASSERT_NE(lan, interfaces.end());
  EXPECT_EQ(lan->broadcast, ip("10.66.0.255"));
  EXPECT_EQ(lan->prefix_len, 24);
  for (const auto& i : interfaces) EXPECT_NE(i.address[0], 127);
  const auto locals = local_ipv4_addrs();
  EXPECT_NE(std::find(locals.begin(), locals.end(), ip(kHostIp)), locals.end());
  // Holds because SetUp installs a default route through lan0, whose address is 10.66.0.1.
  EXPECT_EQ(sync_server::default_route_ip(), kHostIp);
}

// Covers three results: some sends fail (success plus a partial line), there is no interface at
// all (its own error), and every send fails (an error that lists the failures).
TEST(UdpAnnounceNet, PartialAndTotalFailures) {
  shell::Runtime rt(2, 2);
  LogCapture logs;
  AnnounceOptions two;
  two.interfaces = [] {
    return std::vector<AnnounceInterface>{{ip("10.99.0.1"), {}, 24, ip("10.99.0.255")},
                                          {ip(kHostIp), {}, 32, std::nullopt}};
  };
  Status partial = run_on(rt, udp_announce("c", "d", 1, true, true, two));
  ASSERT_TRUE(partial) << partial.error();
  const auto partial_lines = logs.matching("udp-announce-partial");
  ASSERT_EQ(partial_lines.size(), 1u);
  // Failures are gathered into one line and joined with "; " in sending order. The text after
  // "bind failed: " comes from the system, so the checks stop before it.
  EXPECT_NE(partial_lines[0].find(R"(10.99.0.1->10.99.0.255:4243: bind failed: )"), std::string::npos) << partial_lines[0];
  EXPECT_NE(partial_lines[0].find(R"(; 10.99.0.1->255.255.255.255:4243: bind failed: )"), std::string::npos);
  EXPECT_TRUE(logs.has(action_line("udp-announce-sent", "clinic=c port=1 via=[10.66.0.1] dests=[255.255.255.255:4243]")));

  AnnounceOptions none;
  none.interfaces = [] { return std::vector<AnnounceInterface>{}; };
  Status empty = run_on(rt, udp_announce("c", "d", 1, true, true, none));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no non-loopback IPv4 interface to announce from");
  AnnounceOptions unbound;
  unbound.interfaces = [] { return std::vector<AnnounceInterface>{{ip("10.99.0.1"), {}, 32, std::nullopt}}; };
  Status all_failed = run_on(rt, udp_announce("c", "d", 1, true, true, unbound));
  ASSERT_FALSE(all_failed);
  // rfind with position 0 is a prefix test: the message must begin with this text, whatever system
  // error follows.
  EXPECT_EQ(all_failed.error().rfind("UDP send failed on every interface — 10.99.0.1->255.255.255.255:4243: bind failed: ", 0), 0u)
      << all_failed.error();
}

TEST(UdpAnnounceNet, BurstOfFortyRecordsItsStart) {
  shell::Runtime rt(2, 2);
  UdpReceiver receiver(4243);
  LogCapture logs;
  // The burst start is shared state that outlives a test, so it is cleared first. Otherwise a
  // value left by an earlier burst could satisfy the check below.
  last_announce_burst_at().store(0);
  BurstOptions burst;
  burst.gap = 5ms;
  burst.clock = [] { return std::uint64_t{1234}; };
  burst.announce = lan_only();
  const auto started = std::chrono::steady_clock::now();
  // The lambda is a coroutine whose captures live in the temporary closure, not in the coroutine
  // frame. This is valid only because run_on blocks until the work is done, within the same full
  // expression. Keeping the awaitable for later would leave burst dangling. It returns an int
  // because run_on needs a value to hand back.
  run_on(rt, [&]() -> boost::asio::awaitable<int> {
    AnnounceSnapshot snapshot{"c", "d", 4242, true, true};
    auto bursting = announce_burst(snapshot, burst);
    co_await std::move(bursting);
    co_return 0;
  }());
  // Forty announcements have 39 gaps between them, so the burst takes at least 39 * 5 = 195 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 39 * 5ms);
  EXPECT_EQ(last_announce_burst_at().load(), 1234u);
  // Forty announcements to two destinations each make 80 datagrams, but the log gets one line per
  // announcement, hence 40 below.
  EXPECT_EQ(receiver.drain(300ms).size(), 80u);
  EXPECT_EQ(logs.matching("udp-announce-sent").size(), 40u);
  EXPECT_EQ(logs.messages().back(), action_line("announce-burst-done", "clinic=c device=d port=4242 count=40"));

  // Every announcement failing still gives forty numbered failures and the closing line.
  logs.clear();
  // With no interfaces each announcement fails before anything is sent. The burst must carry on
  // instead of stopping at the first failure.
  burst.announce.interfaces = [] { return std::vector<AnnounceInterface>{}; };
  burst.gap = 1ms;
  run_on(rt, [&]() -> boost::asio::awaitable<int> {
    AnnounceSnapshot snapshot{"c", "d", 4242, true, true};
    auto bursting = announce_burst(snapshot, burst);
    co_await std::move(bursting);
    co_return 0;
  }());
  const auto failed = logs.matching("announce-burst-send-failed");
  ASSERT_EQ(failed.size(), 40u);
  EXPECT_EQ(failed[0], action_line("announce-burst-send-failed", "packet 0: no non-loopback IPv4 interface to announce from"));
  // Packets are numbered from zero, so the fortieth failure is packet 39.
  EXPECT_EQ(failed[39], action_line("announce-burst-send-failed", "packet 39: no non-loopback IPv4 interface to announce from"));
  // The count in the closing line is of announcements attempted, not delivered: it stays 40
  // although all of them failed.
  EXPECT_EQ(logs.messages().back(), action_line("announce-burst-done", "clinic=c device=d port=4242 count=40"));
}

// Short windows keep the tests quick. Both legs share one fixed clock, so an announcement heard
// over UDP is stamped 5000 and can be compared exactly with the heartbeats that tests publish over
// mDNS.
CollectOptions quick_collect() {
  CollectOptions o;
  o.udp_window = 1000ms;
  o.mdns.window = 1000ms;
  o.mdns.step = 100ms;
  o.probes.connect_timeout = 300ms;
  o.clock = [] { return std::uint64_t{5000}; };
  o.mdns.clock = o.clock;
  return o;
}

// Builds the JSON that udp_announce would send, with hostCapable fixed to true. It has no address
// field: the hub's address is taken from the datagram's sender, so the source passed to send_udp
// decides which host gets probed.
std::string announcement(const std::string& clinic, const std::string& device, std::uint16_t port, bool primary = true) {
  return nlohmann::json{{"clinic_id", clinic}, {"device_id", device}, {"port", port}, {"primary", primary},
                        {"hostCapable", true}}
      .dump();
}

TEST(CollectNet, NothingHeard) {
  shell::Runtime rt(2, 2);
  LogCapture logs;
  CollectResult r = run_on(rt, collect_hubs_parallel(rt, quick_collect()));
  // Silence is not a failure: udp_ok stays true when the leg listened for its full window and
  // heard nothing. AHeldPortLeavesTheLegBlind covers the opposite case.
  EXPECT_TRUE(r.udp_ok);
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(logs.has(action_line("udp-collect-all-done", "0 distinct UDP hub(s) confirmed from 0 datagram(s) in 1s window")));
  EXPECT_TRUE(logs.has(action_line("browse_all_hubs_parallel",
                                   "merged 0 hub(s) from mDNS+UDP (deduped by deviceId), udp_ok=true")));
}

// Follows one device through each stage: 44 datagrams arrive, two device and port pairs are
// confirmed by TCP, and merging by device id with the mDNS record leaves a single hub.
TEST(CollectNet, RepeatedAnnouncementsAreConfirmedOnceAndMergedWithMdns) {
  shell::Runtime rt(4, 2);
  // Both listeners must stay open until the collection ends, since confirmation connects to them.
  // The kernel picks their ports, which are read back below for the announcements.
  Fd hub = tcp_listener(kPeerIp);
  Fd second = tcp_listener(kPeerIp);
  const std::uint16_t port = bound_port(hub);
  const std::uint16_t port2 = bound_port(second);
  // The same hub over mDNS, with an older heartbeat and hostCapable 0.
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  auto info = ServiceInfo::create("_morvid._tcp.local.", "morvid-hub", "morvid-hub._morvid._tcp.local.", kPeerIp, port,
                                  {{"clinicId", "mv-1"}, {"heartbeat", "4990"}, {"deviceId", "dev-2"}, {"hostCapable", "0"},
                                   {"primary", "1"}});
  ASSERT_TRUE(info);
  ASSERT_TRUE((*responder)->register_service(*info));
  std::this_thread::sleep_for(1200ms);  // past its announcements: a query is then answered at once
  LogCapture logs;
  // run_on blocks this thread, so sending needs one of its own. It waits for the port to be bound
  // because datagrams sent before that would be lost and the total of 44 would not be reached.
  std::thread sender([&] {
    EXPECT_TRUE(wait_udp_bound(4243));  // the leg listens
    for (int i = 0; i < 40; ++i) send_udp(kPeerIp, kHostIp, 4243, announcement("mv-1", "dev-2", port));
    send_udp(kPeerIp, kHostIp, 4243, announcement("mv-1", "dev-2", port2));  // a second port of the device
    send_udp(kPeerIp, kHostIp, 4243, "hello");
    send_udp(kPeerIp, kHostIp, 4243, std::string(600, ' '));  // over the buffer: dropped, listening goes on
    send_udp(kPeer2Ip, kHostIp, 4243, announcement("mv-2", "dev-3", 9));  // nothing listens on 9
  });
  // A window wide enough for all 44 datagrams to arrive on a loaded machine.
  CollectOptions collect = quick_collect();
  collect.udp_window = 4000ms;
  CollectResult r = run_on(rt, collect_hubs_parallel(rt, collect));
  sender.join();
  EXPECT_TRUE(r.udp_ok);
  ASSERT_EQ(r.records.size(), 1u);
  const HubRecord& merged = r.records[0];
  EXPECT_EQ(merged.hostname, "morvid-hub._morvid._tcp.local.");  // the mDNS record stays
  // The merge works field by field: the heartbeat stays at the mDNS value 4990 and is not raised
  // to 5000, while host_capable below comes from the newer announcement.
  EXPECT_EQ(merged.heartbeat, 4990u);
  EXPECT_TRUE(merged.host_capable);  // from the announcement, whose window start 5000 is newer
  // The 40 identical announcements are confirmed once and the second port once, which gives two
  // lines. The device on port 9 is refused and logged as a failure instead.
  EXPECT_EQ(logs.matching("udp-tcp-confirmed").size(), 2u);
  EXPECT_TRUE(logs.has(action_line("udp-tcp-confirm-failed", "TCP connect to 10.66.0.3:9 timed out or refused")));
  EXPECT_TRUE(logs.has(action_line("udp-collect-all-done", "2 distinct UDP hub(s) confirmed from 44 datagram(s) in 4s window")))
      << ::testing::PrintToString(logs.matching("udp-"));
}

TEST(CollectNet, AHeldPortLeavesTheLegBlind) {
  shell::Runtime rt(2, 2);
  // The holder doesn't set SO_REUSEADDR, and Linux shares a UDP port this way only when both
  // sockets set it. The leg's own bind therefore fails whatever options it uses.
  Fd holder(::socket(AF_INET, SOCK_DGRAM, 0));
  auto any = sockaddr_of("0.0.0.0", 4243);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  LogCapture logs;
  CollectResult r = run_on(rt, collect_hubs_parallel(rt, quick_collect()));
  // The collection still completes with what mDNS found. The flag lets a caller tell "no hubs on
  // UDP" from "could not listen".
  EXPECT_FALSE(r.udp_ok);
  const auto warn = logs.matching("udp-collect-bind-failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("[Morvid] udp-collect-bind-failed: UDP bind failed on 4243: ", 0), 0u) << warn[0];
  EXPECT_EQ(logs.matching("udp-leg-unavailable").size(), 1u);
  EXPECT_TRUE(logs.has(action_line("browse_all_hubs_parallel",
                                   "merged 0 hub(s) from mDNS+UDP (deduped by deviceId), udp_ok=false")));
}

TEST(CollectNet, ConcurrentCollectionsTakeTurnsOnThePort) {
  shell::Runtime rt(4, 4);
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  // Each collection blocks in run_on, so each gets a thread of its own and the two really overlap.
  auto a = std::async(std::launch::async, [&] { return run_on(rt, collect_hubs_parallel(rt, quick_collect())); });
  auto b = std::async(std::launch::async, [&] { return run_on(rt, collect_hubs_parallel(rt, quick_collect())); });
  EXPECT_TRUE(a.get().udp_ok);
  EXPECT_TRUE(b.get().udp_ok);
  // Each window lasts 1000 ms, so two in turn need at least 2000 ms. Overlapping windows would
  // finish in about half that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);  // two full windows, one after the other
  EXPECT_TRUE(logs.matching("bind-failed").empty());
}

// The clock is fixed at 7000 for both legs, so a test sets a hub's age through its heartbeat: 6990
// is 10 s old and counts as fresh, 6900 is 100 s old and counts as stale.
FindOptions quick_find() {
  FindOptions o;
  o.mdns_limit = 1500ms;
  o.udp_window = 1500ms;
  o.mdns.step = 100ms;
  o.probes.connect_timeout = 300ms;
  o.clock = [] { return std::uint64_t{7000}; };
  o.mdns.clock = [] { return std::uint64_t{7000}; };
  return o;
}

TEST(FindClinicNet, NothingAnswers) {
  shell::Runtime rt(2, 2);
  LogCapture logs;
  auto hub = run_on(rt, browse_for_clinic(rt, "mv-1", quick_find()));
  EXPECT_FALSE(hub);
  EXPECT_TRUE(logs.has(action_line("udp-listen-timeout", "no UDP announce within window")));
  EXPECT_TRUE(logs.has(action_line("browse_for_clinic", "clinic=mv-1 found=false")));
  EXPECT_TRUE(logs.matching("parallel-winner").empty());
}

TEST(FindClinicNet, TheUdpLegWinsWithAConfirmedHub) {
  shell::Runtime rt(2, 2);
  Fd listener = tcp_listener(kPeerIp);
  const std::uint16_t port = bound_port(listener);
  LogCapture logs;
  std::thread sender([&] {
    EXPECT_TRUE(wait_udp_bound(4243));  // the leg listens
    send_udp(kPeerIp, kHostIp, 4243, std::string(700, 'x'));  // dropped: the leg goes on listening
    send_udp(kPeerIp, kHostIp, 4243, announcement("mv-1", "dev-2", port, false));
  });
  auto hub = run_on(rt, browse_for_clinic(rt, "mv-1", quick_find()));
  sender.join();
  ASSERT_TRUE(hub);
  // The heartbeat is the fixed clock's 7000, since announcements carry none, and the address is
  // that of the datagram's sender.
  EXPECT_EQ(*hub, (HubRecord{"mv-1", port, "", 7000, false, "dev-2", kPeerIp, false, true}));
  EXPECT_TRUE(logs.has(action_line("parallel-winner", "UDP broadcast path won")));
  EXPECT_TRUE(logs.has(action_line("browse_for_clinic", "clinic=mv-1 found=true")));
}

// A readable announcement for another clinic ends the UDP leg, so the matching one sent right
// after it is never considered. An oversized datagram, as in the test above, does not use up this
// one chance.
TEST(FindClinicNet, TheFirstDatagramDecidesTheUdpLeg) {
  shell::Runtime rt(2, 2);
  Fd listener = tcp_listener(kPeerIp);
  LogCapture logs;
  std::thread sender([&] {
    EXPECT_TRUE(wait_udp_bound(4243));  // the leg listens
    send_udp(kPeerIp, kHostIp, 4243, announcement("mv-2", "dev-2", bound_port(listener)));
    send_udp(kPeerIp, kHostIp, 4243, announcement("mv-1", "dev-2", bound_port(listener)));
  });
  auto hub = run_on(rt, browse_for_clinic(rt, "mv-1", quick_find()));
  sender.join();
  EXPECT_FALSE(hub);
  EXPECT_TRUE(logs.has(action_line("udp-announce-rejected", "clinic_id mismatch: got 'mv-2', want 'mv-1'")));
  // The leg ended by rejecting an announcement, so it must not report a timeout as well.
  EXPECT_TRUE(logs.matching("udp-listen-timeout").empty());
}

TEST(FindClinicNet, TheMdnsLegWinsAndThePortIsFreeAtOnce) {
  shell::Runtime rt(2, 2);
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  auto fresh = ServiceInfo::create("_morvid._tcp.local.", "morvid-hub", "morvid-hub._morvid._tcp.local.", kPeerIp, 4242,
                                   {{"clinicId", "mv-1"}, {"heartbeat", "6990"}, {"deviceId", "dev-2"}});
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*responder)->register_service(*fresh));
  LogCapture logs;
  auto hub = run_on(rt, browse_for_clinic(rt, "mv-1", quick_find()));
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->device_id, "dev-2");
  EXPECT_EQ(hub->ip, kPeerIp);
  EXPECT_FALSE(hub->stale);
  EXPECT_TRUE(logs.has(action_line("parallel-winner", "mDNS path won")));
  // The abandoned UDP leg closes its socket as it winds down: the port binds again (polled with
  // a deadline, since the leg ends on a worker of its own).
  auto any = sockaddr_of("0.0.0.0", 4243);
  bool bound = false;
  // Tries for up to 500 * 10 ms = 5 s. Each round uses a fresh socket without SO_REUSEADDR, so a
  // successful bind shows that the leg no longer holds the port; Fd closes the socket at the end
  // of the round.
  for (int i = 0; i < 500 && !bound; ++i) {
    Fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    bound = ::bind(probe.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    if (!bound) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(bound);
  // Losing the race is not a timeout: the abandoned leg ends without logging one.
  EXPECT_TRUE(logs.matching("udp-listen-timeout").empty());
}

TEST(FindClinicNet, OnlyAStaleHubIsStillTheAnswer) {
  shell::Runtime rt(2, 2);
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  auto stale = ServiceInfo::create("_morvid._tcp.local.", "morvid-hub", "morvid-hub._morvid._tcp.local.", kPeerIp, 4242,
                                   {{"clinicId", "mv-1"}, {"heartbeat", "6900"}, {"deviceId", "dev-2"}});
  ASSERT_TRUE(stale);
  ASSERT_TRUE((*responder)->register_service(*stale));
  LogCapture logs;
  auto hub = run_on(rt, browse_for_clinic(rt, "mv-1", quick_find()));
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->stale);
  // The age is the clock minus the heartbeat: 7000 - 6900 = 100 s.
  EXPECT_TRUE(logs.has("[Morvid] mDNS: found stale hub (heartbeat 100s ago)"));
  EXPECT_TRUE(logs.has(action_line("parallel-winner", "mDNS path won")));
}

TEST(ProbesNet, ConnectionProbe) {
  shell::Runtime rt(2, 2);
  Fd listener = tcp_listener(kPeerIp);
  ProbeOptions quick;
  quick.connect_timeout = 300ms;
  EXPECT_TRUE(run_on(rt, tcp_connect_timeout(kPeerIp, bound_port(listener), quick)));
  EXPECT_FALSE(run_on(rt, tcp_connect_timeout(kHostIp, 1, quick)));  // refused
  // Accept the probe's connection, so that the texts below can be shown to connect nowhere.
  Fd accepted(::accept(listener.fd, nullptr, nullptr));
  ::fcntl(listener.fd, F_SETFL, O_NONBLOCK);
  // Only a strict dotted IPv4 address may be probed: no names, ports, spaces or leading zeros. The
  // listener is non-blocking by now, so accept returns -1 at once when no connection is queued.
  for (const char* text : {"hub.local", "10.66.0.2:4242", " 10.66.0.2", "", "010.66.0.2"}) {
    EXPECT_FALSE(run_on(rt, tcp_connect_timeout(text, bound_port(listener), quick))) << text;
    Fd none(::accept(listener.fd, nullptr, nullptr));
    EXPECT_LT(none.fd, 0) << text << ": no connection attempt";
  }
  const auto started = std::chrono::steady_clock::now();
  // The address lies in lan0's subnet but belongs to no one, so the attempt is neither accepted
  // nor refused and only the 300 ms deadline ends it. The check below asks for 250 ms to leave
  // some slack.
  EXPECT_FALSE(run_on(rt, tcp_connect_timeout("10.66.0.77", 4242, quick)));  // dropped: the deadline
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_FALSE(run_on(rt, tcp_connect_timeout("::1", 1, quick)));
}

TEST(ProbesNet, LadderSpacingAndOutcomes) {
  shell::Runtime rt(2, 2);
  ProbeOptions quick;
  quick.connect_timeout = 100ms;
  // Wide enough that the late listener below comes up before the last probe on a loaded machine.
  quick.ladder_spacing = 1000ms;
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  // Port 1 refuses at once, so the time measured comes from the spacing between probes and not
  // from connect timeouts.
  auto failed = run_on(rt, election_tick_probe_ladder(kHostIp, 1, quick));
  EXPECT_EQ(failed, (ProbeLadderOutcome{ProbeLadderOutcome::Kind::AllFailed, 0}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2000ms);  // probes at 0, 1000 and 2000 ms
  EXPECT_LT(took, 10s);    // and then it ends
  EXPECT_EQ(logs.matching("election_tick_probe_ladder"),
            std::vector<std::string>{action_line("election_tick_probe_ladder", "ip=10.66.0.1 port=1 probes=3 outcome=all_failed")});
  // A hub that starts listening before the third probe.
  logs.clear();
  // Declared outside the thread so that the listener stays open after opener ends. It is optional
  // because Fd has no default constructor.
  std::optional<Fd> late;
  std::uint16_t port = 0;
  {
    // Borrows a free port from the kernel and releases it at the end of the block, so the first
    // probe is refused and the same number can be opened later.
    Fd reserve = tcp_listener(kPeerIp);
    port = bound_port(reserve);
  }
  std::thread opener([&] {
    // Opens 500 ms in, between the probes due at 0 and 1000 ms. Probes are numbered from 1, so the
    // second is the earliest that can succeed.
    std::this_thread::sleep_for(500ms);
    late.emplace(tcp_listener(kPeerIp, port));
  });
  auto alive = run_on(rt, election_tick_probe_ladder(kPeerIp, port, quick));
  opener.join();
  // The first probe after the listener came up finds it: the third on time, the second when the
  // machine is so loaded that the ladder ran late.
  EXPECT_EQ(alive.kind, ProbeLadderOutcome::Kind::Alive);
  EXPECT_GE(alive.probe, 2);
  EXPECT_EQ(logs.matching("election_tick_probe_ladder"),
            std::vector<std::string>{action_line("election_tick_probe_ladder", "ip=10.66.0.2 port=" + std::to_string(port) +
                                                                               " probe=" + std::to_string(alive.probe) +
                                                                               "/3 outcome=alive")});
}

TEST(ProbesNet, StatusUptimeRule) {
  using nlohmann::json;
  // Zero is a real uptime and must stay distinct from "no value".
  EXPECT_EQ(uptime_from_status(json::parse(R"({"uptimeSeconds":0})")), 0u);
  EXPECT_EQ(uptime_from_status(json::parse(R"({"uptimeSeconds":42,"running":true})")), 42u);
  // Only a non-negative JSON integer counts. 1e3 is a whole number, but the parser stores any
  // number with an exponent as floating point, so it is rejected like 12.5. A body that isn't an
  // object gives no value instead of throwing.
  for (const char* body : {R"({"uptimeSeconds":12.5})", R"({"uptimeSeconds":-1})", R"({"uptimeSeconds":"1"})",
                           R"({"uptimeSeconds":null})", R"({})", R"([1])", R"({"uptimeSeconds":1e3})"}) {
    EXPECT_EQ(uptime_from_status(json::parse(body)), std::nullopt) << body;
  }
  shell::Runtime rt(2, 2);
  EXPECT_EQ(run_on(rt, probe_hub_status("", "mv-1", 4242)), std::nullopt);
  EXPECT_EQ(run_on(rt, probe_hub_status(kHostIp, "mv-1", 1)), std::nullopt);  // refused
}

// A flood on the announcement port while listeners open and close their windows and probes race
// their deadlines: every wait ends, nothing touches a finished wait (the sanitizer build sees
// any such use), and the rejected datagrams write a bounded number of lines.
TEST(FloodNet, ListenersAndProbesStayWholeUnderAFlood) {
  shell::Runtime rt(4, 4);
  Fd hub = tcp_listener(kPeerIp);
  const std::uint16_t open_port = bound_port(hub);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  // Accepts and closes at once, so connections keep completing instead of filling the backlog.
  std::thread acceptor([&] {
    // The 50 ms receive timeout also applies to accept, so the loop gets to check stop even when
    // no connection arrives.
    timeval tv{0, 50000};
    ::setsockopt(hub.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load()) {
      const int c = ::accept(hub.fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  // Each payload is unusable in its own way: not JSON, too large, an empty required field, and a
  // port given as a string.
  const std::vector<std::string> kinds = {
      "hello", std::string(700, 'x'), R"({"clinic_id":"","device_id":"d","port":1})",
      R"({"clinic_id":"mv-1","device_id":"d","port":"4242"})"};
  auto flood = [&](const char* source) {
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    auto from = sockaddr_of(source, 0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    auto to = sockaddr_of(kHostIp, 4243);
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      std::string payload;
      // Every fifth datagram is a bad one, taking the kinds in turn: n = 4, 9, 14 and 19 use kinds
      // 0 to 3, and n = 24 starts again at 0.
      if (n % 5 == 4) {
        payload = kinds[n / 5 % kinds.size()];
      } else {
        // Odd n announces the open port and even n the refused port 1. Since 300 is even, n % 300
        // keeps the parity of n, so each device id always comes with the same port: flood-1 is
        // always reachable, flood-0 never.
        const std::uint16_t port = n % 2 ? open_port : std::uint16_t{1};
        payload = announcement("mv-1", "flood-" + std::to_string(n % 300), port);
      }
      ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sent.fetch_add(1);
      if (n % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  LogCapture logs;
  std::thread f1(flood, kPeerIp), f2(flood, kPeer2Ip);
  CollectOptions collect;
  collect.udp_window = 120ms;
  collect.mdns.window = 120ms;
  collect.mdns.step = 20ms;
  collect.probes.connect_timeout = 1ms;  // confirmations race their deadline
  FindOptions find;
  find.udp_window = 60ms;
  find.mdns_limit = 60ms;
  find.mdns.step = 20ms;
  find.probes.connect_timeout = 1ms;
  // At least 2.5 s of flood and at least three windows, however slowly a loaded machine runs them.
  int windows = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + 2500ms;
  while (windows < 3 || std::chrono::steady_clock::now() < until) {
    CollectResult r = run_on(rt, collect_hubs_parallel(rt, collect));
    EXPECT_TRUE(r.udp_ok);
    (void)run_on(rt, browse_for_clinic(rt, "mv-1", find));
    // Probes whose deadlines end about when their connections do.
    std::vector<std::future<bool>> probes;
    for (int i = 0; i < 40; ++i) {
      ProbeOptions p;
      // Deadlines of 0, 1 and 2 ms put some timeouts before, during and after the connection
      // completes. The results are ignored because either is valid.
      p.connect_timeout = std::chrono::milliseconds(i % 3);
      probes.push_back(std::async(std::launch::async, [&rt, p, open_port] {
        return run_on(rt, tcp_connect_timeout(kPeerIp, open_port, p));
      }));
    }
    // get blocks until the probe finishes, so a wait that never ends would hang the test here.
    for (auto& p : probes) p.get();
    ++windows;
  }
  // Must come before the joins, because the flood and acceptor loops end only on this flag.
  stop.store(true);
  f1.join();
  f2.join();
  acceptor.join();
  // Shows that the flood really ran; without it the upper limits below could pass on an idle port.
  EXPECT_GT(sent.load(), 1000u);
  // At most ten lines of each kind of rejection per 10 s interval begun, the rest counted.
  const std::size_t intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / 10s) + 1;
  // Intervals begun are counted by rounding down and adding one: a run of 12 s gives 1 + 1 = 2, so
  // up to 20 lines of each kind are allowed, however many datagrams were rejected.
  EXPECT_LE(logs.matching("empty required field").size(), 10u * intervals);
  EXPECT_LE(logs.matching("udp-tcp-confirm-failed").size(), 10u * intervals);
  EXPECT_LE(logs.matching("udp-tcp-confirmed").size(), 10u * intervals);
}

}  // namespace
}  // namespace morvid::mdns
