/*
 * Maps a resolved service to a HubRecord and writes records as JSON, either straight into a string
 * or as an ordered JSON value. hub_record_from_service reads most fields through txt_value, and
 * unusable TXT data becomes an empty text, 0 or false rather than a failure. Staleness is judged
 * once against the given now and does not follow the clock afterwards.
 */
#include "mdns/hub_record.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "mdns/computer_name.h"
#include "sync_server/json/json_writer.h"

namespace morvid::mdns {

void serialize_hub_record(std::string& out, const HubRecord& r) {
  sync_server::JsonObjectWriter o(out);
  sync_server::write_string_member(o, "clinic_id", r.clinic_id);
  sync_server::write_u64_member(o, "port", r.port);
  sync_server::write_string_member(o, "hostname", r.hostname);
  sync_server::write_u64_member(o, "heartbeat", r.heartbeat);
  sync_server::write_bool_member(o, "stale", r.stale);
  sync_server::write_string_member(o, "device_id", r.device_id);
  sync_server::write_string_member(o, "ip", r.ip);
  sync_server::write_bool_member(o, "is_primary", r.is_primary);
  sync_server::write_bool_member(o, "host_capable", r.host_capable);
  o.close();
}

void serialize_hub_records(std::string& out, const std::vector<HubRecord>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    serialize_hub_record(out, records[i]);
  }
  out += ']';
}

// ordered_json keeps insertion order, so the list here has to match serialize_hub_record member
// for member if both forms are to agree.
nlohmann::ordered_json hub_record_json(const HubRecord& r) {
  return nlohmann::ordered_json{{"clinic_id", r.clinic_id}, {"port", r.port},           {"hostname", r.hostname},
                        {"heartbeat", r.heartbeat}, {"stale", r.stale},         {"device_id", r.device_id},
                        {"ip", r.ip},               {"is_primary", r.is_primary}, {"host_capable", r.host_capable}};
}

nlohmann::ordered_json hub_records_json(const std::vector<HubRecord>& records) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HubRecord& r : records) out.push_back(hub_record_json(r));
  return out;
}

std::string txt_value(const std::vector<TxtProperty>& txt, std::string_view key) {
  const TxtProperty* p = find_txt(txt, key);
  if (p == nullptr || !p->value) return "";
  // A value that the lossy conversion changes counts as absent and is not passed on in altered
  // form.
  if (lossy_utf8(*p->value) != *p->value) return "";
  return *p->value;
}

std::uint64_t parse_heartbeat(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum, while the digit 6
    // makes the limit 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool is_stale(std::uint64_t heartbeat, std::uint64_t now) {
  if (heartbeat == 0) return false;
  // The guard keeps a heartbeat ahead of now from wrapping to a huge age. At now = 1000 a
  // heartbeat of 940 has age 60 and is fresh; 939 is stale.
  const std::uint64_t age = now > heartbeat ? now - heartbeat : 0;
  return age > kStaleAfterSeconds;
}

std::string service_ip_text(const ResolvedService& service) {
  for (const Ipv4& a : service.ipv4) {
    if (is_private_ipv4(a)) return ipv4_text(a);
  }
  return service.ipv4.empty() ? "" : ipv4_text(service.ipv4.front());
}

HubRecord hub_record_from_service(const ResolvedService& service, std::uint64_t now) {
  HubRecord r;
  r.clinic_id = txt_value(service.txt, "clinicId");
  r.port = service.port;
  r.hostname = lossy_utf8(service.host_name);
  r.heartbeat = parse_heartbeat(txt_value(service.txt, "heartbeat"));
  r.stale = is_stale(r.heartbeat, now);
  r.device_id = txt_value(service.txt, "deviceId");
  r.ip = service_ip_text(service);
  // Just the exact text 1 sets the flag; "true" or a missing property gives false.
  r.is_primary = txt_value(service.txt, "primary") == "1";
  r.host_capable = txt_value(service.txt, "hostCapable") == "1";
  return r;
}

}  // namespace morvid::mdns
