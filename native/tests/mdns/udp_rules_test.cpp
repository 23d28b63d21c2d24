// The UDP leg's pure rules: the announcement's bytes, both readers, the merge of the two legs,
// the collision verdict, and the choice of announce interfaces and destinations.
#include <gtest/gtest.h>

#include <net/if.h>

#include "log_capture.h"
#include "mdns/collect.h"
#include "mdns/net_interfaces.h"
#include "mdns/udp_announce.h"
#include "mdns/udp_listen.h"

namespace morvid::mdns {
namespace {

using mdns_test::action_line;
using mdns_test::LogCapture;

// The span borrows the string's buffer, so the string must outlive it. A temporary is fine inside
// one call expression, as in the last parse of ClinicReader, but not if the span were stored
// first.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UdpAnnounce, DatagramBytes) {
  // Arguments run clinic, device, port, primary, host capability, while the keys come out in
  // alphabetical order; the trailing false, true therefore appears as "hostCapable":true and
  // "primary":false. Comparing the whole text also pins the absence of spaces.
  auto d = serialize_udp_announce("mv-ABCD-EFGH-JKMN", "device-00001", 4242, false, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, R"({"clinic_id":"mv-ABCD-EFGH-JKMN","device_id":"device-00001","hostCapable":true,"port":4242,"primary":false})");
  EXPECT_EQ(d->size(), 107u);
  // Quotes and backslashes inside an id have to be escaped, or the receiver would read a different
  // object: a"b travels as a\"b and c\d as c\\d.
  auto escaped = serialize_udp_announce("a\"b", "c\\d", 1, true, false);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"clinic_id":"a\"b","device_id":"c\\d","hostCapable":false,"port":1,"primary":true})");
  // A lone 0xFF byte is not valid UTF-8 and cannot become JSON text. The failure comes back as an
  // error value, and just its prefix is pinned, so the detail after it may change.
  auto bad = serialize_udp_announce("\xFF", "d", 1, true, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("serialize failed: ", 0), 0u) << bad.error();
}

// Pairs a datagram and its sender with both observable outcomes, because a rejection can be silent
// or logged.
struct ParseCase {
  std::string payload;
  Ipv4 sender;
  std::optional<UdpAnnounce> unfiltered;
  std::string unfiltered_line;  // the action line's detail, "" for none
};

TEST(UdpAnnounce, UnfilteredReader) {
  const Ipv4 lan{10, 0, 0, 2};
  // Carries both flags, though they are optional: a missing flag, or the string "true" in place of
  // the boolean, reads as false, and an unknown key such as x is ignored.
  const std::string ok = R"({"clinic_id":"c","device_id":"d","port":4242,"primary":true,"hostCapable":true})";
  const std::vector<ParseCase> table = {
      {ok, lan, UdpAnnounce{"c", "d", 4242, true, true}, ""},
      {ok, {172, 31, 255, 254}, UdpAnnounce{"c", "d", 4242, true, true}, ""},
      {ok, {172, 32, 0, 5}, std::nullopt, "non-private sender IP (unfiltered path): 172.32.0.5"},
      {ok, {100, 64, 1, 1}, std::nullopt, "non-private sender IP (unfiltered path): 100.64.1.1"},
      {ok, {127, 0, 0, 1}, std::nullopt, "non-private sender IP (unfiltered path): 127.0.0.1"},
      {"hello", lan, std::nullopt, ""},
      {"[1]", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":"4242"})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":-1})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":42.0})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":4e3})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":18446744073709551616})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","port":1})", lan, std::nullopt, ""},
      {R"({"clinic_id":1,"device_id":"d","port":1})", lan, std::nullopt, ""},
      {R"({"clinic_id":"c","device_id":"d","port":0})", lan, std::nullopt, "empty required field (unfiltered path)"},
      {R"({"clinic_id":"c","device_id":"","port":1})", lan, std::nullopt, "empty required field (unfiltered path)"},
      {R"({"clinic_id":"c","device_id":"d","port":65536})", lan, std::nullopt, "empty required field (unfiltered path)"},
      {R"({"clinic_id":"c","device_id":"d","port":69779})", lan, UdpAnnounce{"c", "d", 4243, false, false}, ""},
      {R"({"clinic_id":"c","device_id":"d","port":1,"primary":"true","x":[]})", lan, UdpAnnounce{"c", "d", 1, false, false}, ""},
  };
  for (const ParseCase& c : table) {
    // A new capture for each row keeps a line logged for one payload from being counted against
    // the next.
    LogCapture logs;
    EXPECT_EQ(parse_udp_announce_unfiltered(bytes_of(c.payload), c.sender), c.unfiltered) << c.payload;
    const auto lines = logs.messages();
    if (c.unfiltered_line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.payload;
    } else {
      // Comparing the whole vector demands exactly one line, so a rejection that logged twice
      // would fail as well.
      EXPECT_EQ(lines, std::vector<std::string>{action_line("udp-announce-rejected", c.unfiltered_line)}) << c.payload;
    }
  }
}

TEST(UdpAnnounce, ClinicReader) {
  const Ipv4 lan{192, 168, 1, 9};
  struct Case {
    std::string payload;
    Ipv4 sender;
    bool accepted;
    std::string line;
  };
  // These texts lack the "(unfiltered path)" suffix, which is how the log tells the two readers
  // apart. An empty clinic_id is reported as an empty field and not as a mismatch with mv-1, so
  // the emptiness check has to come before the clinic comparison.
  const std::vector<Case> table = {
      {R"({"clinic_id":"mv-1","device_id":"d","port":70000})", lan, true, ""},
      {R"({"clinic_id":"mv-2","device_id":"d","port":4242})", lan, false, "clinic_id mismatch: got 'mv-2', want 'mv-1'"},
      {R"({"clinic_id":"","device_id":"d","port":4242})", lan, false, "empty required field"},
      {R"({"clinic_id":"mv-1","device_id":"d","port":65536})", lan, false, "empty required field"},
      {R"({"clinic_id":"mv-1","device_id":"d","port":1})", {100, 64, 1, 1}, false, "non-private sender IP: 100.64.1.1"},
      {"hello", lan, false, ""},
  };
  for (const Case& c : table) {
    LogCapture logs;
    auto a = parse_udp_announce(bytes_of(c.payload), c.sender, "mv-1");
    EXPECT_EQ(a.has_value(), c.accepted) << c.payload;
    if (c.line.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{action_line("udp-announce-rejected", c.line)});
    }
  }
  // The table checks acceptance alone; this looks at the value. The port wraps here as in the
  // other reader: 70000 - 65536 = 4464.
  auto wrapped = parse_udp_announce(bytes_of(R"({"clinic_id":"mv-1","device_id":"d","port":70000})"), lan, "mv-1");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->port, 4464);
}

// The port is fixed and the stale flag keeps its default, which the collision test relies on to
// mean fresh.
HubRecord rec(std::string clinic, std::string device, std::uint64_t heartbeat, bool capable, std::string host = "") {
  HubRecord r;
  r.clinic_id = std::move(clinic);
  r.device_id = std::move(device);
  r.heartbeat = heartbeat;
  r.host_capable = capable;
  r.hostname = std::move(host);
  r.port = 4242;
  return r;
}

TEST(MergeHubLists, OneRecordPerDeviceId) {
  // The first list stands for the mDNS leg, the second for the UDP leg. With heartbeats 100 and
  // 130 the merged record keeps the first one's hostname and heartbeat but takes host_capable from
  // the second, so the result is a copy of neither input.
  const auto mdns_a = rec("c", "a", 100, false, "morvid-hub.");
  auto merged = merge_hub_lists({mdns_a}, {rec("c", "a", 130, true)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].hostname, "morvid-hub.");
  EXPECT_EQ(merged[0].heartbeat, 100u);
  EXPECT_TRUE(merged[0].host_capable);  // the later, newer announcement's value
  // Heartbeats 100 and 100 tie, and a tie does not count as newer, so the first record's false
  // stands.
  auto equal = merge_hub_lists({mdns_a}, {rec("c", "a", 100, true)});
  EXPECT_FALSE(equal[0].host_capable);
  // Empty ids are never merged; a device announcing two ports keeps its first record.
  auto kept = merge_hub_lists({rec("c", "", 1, false), rec("c", "", 1, false)}, {rec("c", "b", 1, false), rec("c", "b", 2, true)});
  // Two records without an id stay apart and the two b records collapse into one: 2 + 1 = 3.
  // Duplicates are thus merged within one list too, and heartbeat 2 beats 1, which makes b
  // host-capable.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[2].host_capable);
}

TEST(Collision, FirstFreshRecordOfTheClinicThatIsNotOurs) {
  auto stale = rec("c", "x", 1, true);
  stale.stale = true;
  const auto ours = rec("c", "me", 1, true);
  // Clinic ids compare case-sensitively, so "C" is a different clinic from "c".
  const auto other_clinic = rec("C", "y", 1, true);
  // Not host-capable, yet it still collides: the verdict does not depend on that flag.
  const auto theirs = rec("c", "z", 1, false);
  // Each record ahead of the match fails a different condition: stale, our own device id, another
  // clinic.
  EXPECT_EQ(find_colliding_hub({stale, ours, other_clinic, theirs}, "c", std::string("me")), theirs);
  EXPECT_EQ(find_colliding_hub({stale, ours, other_clinic}, "c", std::string("me")), std::nullopt);
  // Without our own id every fresh record of the clinic collides, ours included.
  EXPECT_EQ(find_colliding_hub({ours}, "c", std::nullopt), ours);
  // A record with an empty device id is never ours.
  EXPECT_EQ(find_colliding_hub({rec("c", "", 1, true)}, "c", std::string("")), rec("c", "", 1, true));
  // The false says the UDP transport did not work. The outcome is an error even though the list
  // holds a colliding record, so a caller cannot take an incomplete browse for a verdict.
  auto blind = collision_from_browse(CollectResult{{theirs}, false}, "c", std::string("me"));
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error(), "UDP discovery transport unavailable — collision state unknown");
  auto verdict = collision_from_browse(CollectResult{{theirs}, true}, "c", std::string("me"));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, theirs);
}

// The second member stays empty, since the expected destinations follow from address, prefix and
// broadcast.
AnnounceInterface iface(Ipv4 a, std::uint8_t prefix, std::optional<Ipv4> broadcast) {
  return AnnounceInterface{a, {}, prefix, broadcast};
}

TEST(AnnounceDestinations, SubnetBroadcastOnPrivateNetworksThenLimited) {
  using V = std::vector<std::string>;
  // Order is part of the contract: the subnet's own broadcast first, then the limited one, both on
  // port 4243.
  EXPECT_EQ(announce_destinations(iface({192, 168, 1, 20}, 24, Ipv4{192, 168, 1, 255})),
            (V{"192.168.1.255:4243", "255.255.255.255:4243"}));
  EXPECT_EQ(announce_destinations(iface({172, 31, 4, 9}, 16, Ipv4{172, 31, 255, 255})),
            (V{"172.31.255.255:4243", "255.255.255.255:4243"}));
  for (const auto& i : {iface({172, 32, 4, 9}, 16, Ipv4{172, 32, 255, 255}),
                        iface({203, 0, 113, 7}, 24, Ipv4{203, 0, 113, 255}), iface({10, 0, 0, 1}, 31, Ipv4{10, 0, 0, 1}),
                        iface({10, 0, 0, 1}, 32, Ipv4{10, 0, 0, 1}), iface({10, 0, 0, 1}, 24, std::nullopt),
                        iface({10, 0, 0, 1}, 24, Ipv4{255, 255, 255, 255}), iface({10, 0, 0, 5}, 31, Ipv4{10, 0, 0, 4})}) {
    EXPECT_EQ(announce_destinations(i), V{"255.255.255.255:4243"}) << ipv4_text(i.address) << "/" << int(i.prefix_len);
  }
  EXPECT_EQ(announce_destinations(iface({10, 0, 0, 5}, 30, Ipv4{10, 0, 0, 7})), (V{"10.0.0.7:4243", "255.255.255.255:4243"}));
}

// Both name fields get the same text, so an entry matches its AdapterTable key whichever of them
// is looked up.
InterfaceEntry entry(std::string adapter, Ipv4 a, bool v4 = true) {
  InterfaceEntry e;
  e.name = e.adapter_name = std::move(adapter);
  e.is_ipv4 = v4;
  e.address = a;
  e.prefix_len = 24;
  return e;
}

TEST(AnnounceInterfaces, LoopbackTunnelsAndPppAreLeftOut) {
  const std::vector<InterfaceEntry> list = {entry("lo", {127, 0, 0, 1}), entry("eth0", {192, 168, 1, 20}),
                                            entry("eth0", {0, 0, 0, 0}, false), entry("tun0", {10, 8, 0, 1}),
                                            entry("ppp0", {10, 9, 0, 1}), entry("wlan0", {10, 1, 0, 5})};
  const AdapterTable adapters = {{"lo", 24}, {"eth0", 6}, {"tun0", kIfTypeTunnel}, {"ppp0", kIfTypePpp}};
  EXPECT_EQ(tunnel_adapter_names(adapters), (std::set<std::string>{"ppp0", "tun0"}));
  // Of six entries two survive: lo, tun0 and ppp0 go, and so does the eth0 entry that is not IPv4.
  // List order is kept.
  const auto chosen = announce_interfaces_from(list, adapters);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].address, (Ipv4{192, 168, 1, 20}));
  EXPECT_EQ(chosen[1].address, (Ipv4{10, 1, 0, 5}));  // not in the adapter table: kept
  // local_ipv4_addrs keeps the tunnel's address and duplicates, drops loopback and IPv6.
  auto with_dup = list;
  with_dup.push_back(entry("eth1", {192, 168, 1, 20}));
  EXPECT_EQ(local_ipv4_addrs_from(with_dup),
            (std::vector<Ipv4>{{192, 168, 1, 20}, {10, 8, 0, 1}, {10, 9, 0, 1}, {10, 1, 0, 5}, {192, 168, 1, 20}}));
  // Having no interface list at all gives an empty result, not an error, in both functions.
  EXPECT_TRUE(announce_interfaces_from(std::nullopt, adapters).empty());
  EXPECT_TRUE(local_ipv4_addrs_from(std::nullopt).empty());
}

TEST(AnnounceInterfaces, AFailedAdapterQuerySkipsNothingAndSaysSo) {
  LogCapture logs;
  // Without adapter types tun0 cannot be recognised as a tunnel, so it is kept: announcing on one
  // interface too many is preferred to announcing on none. The query's error text "13" ends up in
  // the log line as code=13.
  const auto chosen = announce_interfaces_from(std::vector<InterfaceEntry>{entry("tun0", {10, 8, 0, 1})},
                                               Result<AdapterTable>(make_error("13")));
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{action_line("udp-announce-iftype-lookup-failed", "code=13")});
}

InterfaceEntry link(unsigned index, Ipv4 address, std::uint8_t prefix) {
  InterfaceEntry e;
  e.index = index;
  e.is_ipv4 = true;
  e.address = address;
  e.prefix_len = prefix;
  // Sets the leading prefix bits from the top of each byte down, on a mask that has to start
  // zeroed. A prefix of 24 fills three bytes with 0xFF, 20 would give FF FF F0, and 0 sets
  // nothing.
  for (std::uint8_t bit = 0; bit < prefix; ++bit) e.netmask[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return e;
}

TEST(MdnsOnLink, SourceOnTheArrivalInterfacesSubnetOrTtl255) {
  // eth0 (index 2) holds 10.77.0.1/24 and 192.168.5.9/16; wlan0 (index 3) holds 172.20.1.1/24.
  const std::vector<InterfaceEntry> list = {link(1, {127, 0, 0, 1}, 8), link(2, {10, 77, 0, 1}, 24),
                                            link(2, {192, 168, 5, 9}, 16), link(3, {172, 20, 1, 1}, 24),
                                            link(4, {10, 99, 0, 1}, 0)};
  struct Case {
    Ipv4 source;
    unsigned arrival;
    int ttl;
    bool on_link;
  };
  const std::vector<Case> table = {
      {{10, 77, 0, 2}, 2, 64, true},      // a neighbour on eth0's subnet
      {{192, 168, 200, 7}, 2, 1, true},   // the second subnet of eth0
      {{10, 88, 0, 3}, 2, 63, false},     // beyond a router
      {{10, 88, 0, 3}, 2, 255, true},     // no router decremented it
      {{10, 88, 0, 3}, 2, -1, false},     // TTL not reported
      {{172, 20, 1, 5}, 2, 64, false},    // wlan0's subnet, but it came in on eth0
      {{172, 20, 1, 5}, 3, 64, true},
      {{10, 77, 0, 1}, 1, 64, true},      // this host's own address, delivered through loopback
      {{10, 99, 5, 5}, 4, 64, false},     // an address without a prefix matches nothing
      {{10, 77, 0, 2}, 0, 64, false},     // arrival interface unknown: only TTL 255 or own addresses
  };
  for (const Case& c : table) {
    EXPECT_EQ(source_on_link(c.source, c.arrival, c.ttl, list), c.on_link)
        << ipv4_text(c.source) << " on " << c.arrival << " ttl " << c.ttl;
  }
  // With no interfaces known there is no subnet to match, and TTL 64 proves nothing, so the answer
  // is false.
  EXPECT_FALSE(source_on_link({10, 77, 0, 2}, 2, 64, {}));
}

}  // namespace
}  // namespace morvid::mdns
