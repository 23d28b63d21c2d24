// HubRecord: the TXT mapping of a resolved service, the heartbeat and staleness rules, the address
// choice, the JSON form, and the browse's de-duplication.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mdns/hub_record.h"
#include "mdns/mdns_browse.h"

namespace morvid::mdns {
namespace {

// Host name and port are fixed, so a test varies only the TXT properties and the IPv4 addresses.
ResolvedService service(std::vector<TxtProperty> txt, std::vector<Ipv4> v4 = {{192, 168, 1, 7}}) {
  ResolvedService s;
  s.fullname = "morvid-hub._morvid._tcp.local.";
  s.host_name = "morvid-hub._morvid._tcp.local.";
  s.port = 4242;
  s.ipv4 = std::move(v4);
  s.txt = std::move(txt);
  return s;
}

TEST(HubRecord, ResolvedServiceMapsToARecord) {
  // The keys are in mixed case on purpose and must still be found. At a clock of 1030 the
  // heartbeat of 1000 is 30 seconds old, so the record is fresh.
  const HubRecord r = hub_record_from_service(service({{"CLINICID", "mv-1"},
                                                        {"v", "1"},
                                                        {"Heartbeat", "+1000"},
                                                        {"primary", "1"},
                                                        {"deviceid", "dev-a"},
                                                        {"hostCapable", "1"}}),
                                              1030);
  EXPECT_EQ(r, (HubRecord{"mv-1", 4242, "morvid-hub._morvid._tcp.local.", 1000, false, "dev-a", "192.168.1.7", true, true}));
}

TEST(HubRecord, TxtLookupRules) {
  const std::vector<TxtProperty> txt = {{"clinicId", "first"}, {"CLINICID", "second"}, {"deviceId", std::nullopt},
                                        {"primary", "\xFF"}};
  // Of two keys that differ only in case, the first one in the list wins.
  EXPECT_EQ(txt_value(txt, "clinicid"), "first");
  EXPECT_EQ(txt_value(txt, "deviceId"), "");   // no value
  EXPECT_EQ(txt_value(txt, "primary"), "");    // not UTF-8
  EXPECT_EQ(txt_value(txt, "hostCapable"), "");  // absent
  // A service without TXT data still gives a record, with an empty clinic id and a heartbeat of 0,
  // rather than an error.
  const auto r = hub_record_from_service(service({}), 100);
  EXPECT_EQ(r.clinic_id, "");
  EXPECT_EQ(r.heartbeat, 0u);
  EXPECT_FALSE(r.is_primary);
}

TEST(HubRecord, HeartbeatText) {
  // One leading plus and leading zeros are allowed. Any other text gives 0, and so does overflow:
  // 18446744073709551615 is the largest 64-bit value and one more falls to 0. The staleness rule
  // reads 0 as no heartbeat, so a malformed one does not make a hub stale.
  const std::vector<std::pair<std::string, std::uint64_t>> table = {
      {"90", 90}, {"+90", 90}, {"0", 0}, {"-5", 0}, {"12a", 0}, {"", 0}, {"+", 0}, {" 9", 0}, {"9 ", 0},
      {"++9", 0}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0},
      {"123456789012345678901", 0}, {"0009", 9}};
  for (const auto& [text, value] : table) EXPECT_EQ(parse_heartbeat(text), value) << text;
}

TEST(HubRecord, Staleness) {
  EXPECT_FALSE(is_stale(1000, 1060));  // 60 s old is fresh
  EXPECT_TRUE(is_stale(1000, 1061));   // 61 s old is stale
  EXPECT_FALSE(is_stale(0, 5000));     // no heartbeat
  EXPECT_FALSE(is_stale(2000, 1000));  // in the future
  EXPECT_FALSE(is_stale(1000, 0));     // a clock before 1970 makes everything fresh
}

TEST(HubRecord, FlagsAreTheSingleCharacterOne) {
  // The comparison is exact: "true", "11" and a 1 with a trailing blank all leave the flag off.
  for (const char* v : {"0", "true", "1 ", "", "11"}) {
    const auto r = hub_record_from_service(service({{"primary", v}, {"hostCapable", v}}), 0);
    EXPECT_FALSE(r.is_primary) << v;
    EXPECT_FALSE(r.host_capable) << v;
  }
}

TEST(HubRecord, AddressChoice) {
  // A link-local address is passed over when another exists, even if it is listed first; the next
  // check shows it still serves when it is the only one.
  EXPECT_EQ(service_ip_text(service({}, {{169, 254, 10, 4}, {192, 168, 1, 7}})), "192.168.1.7");
  EXPECT_EQ(service_ip_text(service({}, {{169, 254, 10, 4}})), "169.254.10.4");
  EXPECT_EQ(service_ip_text(service({}, {{100, 64, 0, 1}, {172, 20, 0, 1}})), "172.20.0.1");
  ResolvedService v6_only = service({}, {});
  // IPv6 is no fallback: a service with only such an address gives an empty text.
  v6_only.ipv6.push_back({});
  EXPECT_EQ(service_ip_text(v6_only), "");
}

TEST(HubRecord, JsonFormHasAllNineMembersInOrder) {
  std::string out;
  // The text is compared character by character, so the order of the members is part of the
  // contract and empty fields are written out, not dropped.
  serialize_hub_record(out, HubRecord{});
  EXPECT_EQ(out,
            R"({"clinic_id":"","port":0,"hostname":"","heartbeat":0,"stale":false,"device_id":"","ip":"",)"
            R"("is_primary":false,"host_capable":false})");
  out.clear();
  // The quote in the clinic id and the newline in the device id check that strings are escaped.
  serialize_hub_records(out, {HubRecord{"c\"1", 4242, "h", 7, true, "d\n", "10.0.0.2", true, true}, HubRecord{}});
  EXPECT_EQ(out,
            R"([{"clinic_id":"c\"1","port":4242,"hostname":"h","heartbeat":7,"stale":true,"device_id":"d\n","ip":"10.0.0.2",)"
            R"("is_primary":true,"host_capable":true},{"clinic_id":"","port":0,"hostname":"","heartbeat":0,"stale":false,)"
            R"("device_id":"","ip":"","is_primary":false,"host_capable":false}])");
  // The text writer and hub_records_json build the same data separately, so a member added to one
  // must be added to the other.
  EXPECT_EQ(nlohmann::json::parse(out), hub_records_json({HubRecord{"c\"1", 4242, "h", 7, true, "d\n", "10.0.0.2", true, true},
                                                          HubRecord{}}));
  out.clear();
  serialize_hub_records(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(HubRecord, BrowseKeepsOneRecordPerClinicHostAndPort) {
  // The first three records share clinic, host and port but differ in device id and address, so
  // they compete for one place; the last two differ from them in clinic or in port.
  const HubRecord a100{"mv-1", 4242, "h.", 100, false, "dev-a", "10.0.0.1", true, true};
  const HubRecord b130{"mv-1", 4242, "h.", 130, true, "dev-b", "10.0.0.2", false, false};
  const HubRecord b100{"mv-1", 4242, "h.", 100, false, "dev-b", "10.0.0.2", false, false};
  const HubRecord other_clinic{"mv-2", 4242, "h.", 100, false, "dev-c", "10.0.0.3", true, true};
  const HubRecord other_port{"mv-1", 4243, "h.", 100, false, "dev-d", "10.0.0.4", true, true};
  // The later heartbeat, 130 against 100, wins and its record is kept whole: stale, not primary
  // and with its own device id, with nothing merged from the older one.
  auto newer = dedupe_browsed_records({a100, b130});
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0], (HubRecord{"mv-1", 4242, "h.", 130, true, "dev-b", "10.0.0.2", false, false}));
  // On equal heartbeats the record that came first stays.
  auto same = dedupe_browsed_records({a100, b100});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], a100);
  // A different clinic or a different port is enough to keep records apart, so all three remain.
  EXPECT_EQ(dedupe_browsed_records({a100, other_clinic, other_port}).size(), 3u);
}

}  // namespace
}  // namespace morvid::mdns
