// HubRecord: discovery's one description of a hub heard on the LAN, its JSON form, and how a
// resolved mDNS service becomes one (TXT keys matched without regard to case, a "+digits"
// heartbeat, staleness after 60 s, the address a private one where there is one).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/mdns_daemon.h"

namespace morvid::mdns {

inline constexpr std::string_view kServiceType = "_morvid._tcp.local.";
inline constexpr std::string_view kInstanceName = "morvid-hub";
inline constexpr std::uint64_t kStaleAfterSeconds = 60;

struct HubRecord {
  std::string clinic_id;
  std::uint16_t port = 0;
  std::string hostname;
  std::uint64_t heartbeat = 0;
  bool stale = false;
  std::string device_id;
  std::string ip;
  bool is_primary = false;
  bool host_capable = false;
  bool operator==(const HubRecord&) const = default;
};

// The compact JSON object with the nine members in record order.
void serialize_hub_record(std::string& out, const HubRecord& record);
void serialize_hub_records(std::string& out, const std::vector<HubRecord>& records);
// The same as a JSON value, for command answers and event payloads.
nlohmann::ordered_json hub_record_json(const HubRecord& record);
nlohmann::ordered_json hub_records_json(const std::vector<HubRecord>& records);

// The value of the first property whose key matches without regard to case; the empty text when
// there is none, it has no value or the value is not UTF-8.
std::string txt_value(const std::vector<TxtProperty>& txt, std::string_view key);
// An optional "+" and one or more digits that fit 64 bits; anything else is 0.
std::uint64_t parse_heartbeat(std::string_view text);
// Known (not 0) and more than 60 s before now; a heartbeat in the future is not stale.
bool is_stale(std::uint64_t heartbeat, std::uint64_t now);
// The first private IPv4 address of the service, else its first IPv4 address, else "".
std::string service_ip_text(const ResolvedService& service);
HubRecord hub_record_from_service(const ResolvedService& service, std::uint64_t now);

}  // namespace morvid::mdns
