// Services and TXT properties: a service checked before it is published, TXT strings read back.
#include "mdns/mdns_daemon.h"

#include "mdns/dns_message.h"
#include "mdns/mdns_instance.h"

namespace morvid::mdns {

namespace {

// Compares whole lower-cased copies, so "Local" equals "local" but never "local.", because the
// lengths must agree too.
bool ascii_equal_ci(std::string_view a, std::string_view b) { return lower(std::string(a)) == lower(std::string(b)); }

}  // namespace

// Returns the first property whose key matches in any letter case, or null. The pointer refers to
// an element of txt, so it must not be used after that vector changes or ends.
const TxtProperty* find_txt(const std::vector<TxtProperty>& txt, std::string_view key) {
  for (const TxtProperty& p : txt) {
    if (ascii_equal_ci(p.key, key)) return &p;
  }
  return nullptr;
}

// Splits each string at its first '=': "path=/a=b" gives key "path" and value "/a=b". A string
// without '=' gets no value at all, while "path=" gets an empty one, so callers can tell the two
// apart.
std::vector<TxtProperty> parse_txt_strings(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> out;
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.push_back({s, std::nullopt});
    } else {
      out.push_back({s.substr(0, eq), s.substr(eq + 1)});
    }
  }
  return out;
}

Result<ServiceInfo> ServiceInfo::create(std::string_view service_type, std::string_view instance,
                                        std::string_view host_name, std::string_view address, std::uint16_t port,
                                        const std::vector<std::pair<std::string, std::string>>& txt) {
  auto type = dns::Name::parse(service_type);
  if (!type || type->labels.size() < 3 || !ascii_equal_ci(type->labels.back(), "local")) {
    return make_error("invalid service type '" + std::string(service_type) + "'");
  }
  if (instance.empty() || instance.size() > dns::kMaxLabel) {
    return make_error("invalid instance name '" + std::string(instance) + "'");
  }
  // The instance goes in as one label instead of being parsed, so a dot in "Front.Desk" does not
  // split it in two.
  dns::Name full = *type;
  full.labels.insert(full.labels.begin(), std::string(instance));
  if (full.wire_length() > dns::kMaxNameWire) return make_error("service name too long");
  auto host = dns::Name::parse(host_name);
  if (!host || host->labels.empty()) return make_error("invalid host name '" + std::string(host_name) + "'");
  const auto addr = parse_strict_ipv4(address);
  if (!addr) return make_error("invalid address '" + std::string(address) + "'");
  ServiceInfo info;
  for (const auto& [key, value] : txt) {
    if (key.empty()) return make_error("empty TXT key");
    for (char c : key) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7E) return make_error("TXT key '" + key + "' is not printable ASCII");
      // A '=' here would move the split when the entry is read back: key "a=b" with value "c"
      // would return as key "a" with value "b=c".
      if (c == '=') return make_error("TXT key '" + key + "' contains '='");
    }
    std::string entry = key + "=" + value;
    // A TXT string has a single length byte. With the key "id", a value of 252 bytes makes 2 + 1 +
    // 252 = 255 and passes; one more byte is refused.
    if (entry.size() > 255) return make_error("TXT property '" + key + "' longer than 255 bytes");
    info.txt_.push_back(std::move(entry));
  }
  info.type_ = type->text();
  info.fullname_ = full.text();
  info.host_ = host->text();
  info.address_ = *addr;
  info.port_ = port;
  return info;
}

}  // namespace morvid::mdns
