// Our own multicast DNS responder and browser (RFC 6762 / 6763) on an Asio UDP socket of its own,
// run by a thread of its own. Every hub publishes the same instance and host name, so this
// responder never probes or renames; the browser keeps the records of each sender apart and so
// tells two hubs with one name from each other.
//
// One instance per publication or browse: create, register/unregister services or browse a type,
// then shut down. Requests are handed to the instance's thread and never wait on the network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "mdns/ipv4.h"

namespace morvid::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";
// Record lifetimes (RFC 6762 §10): host-bound records 120 s, the others 4500 s.
inline constexpr std::uint32_t kHostRecordTtl = 120;
inline constexpr std::uint32_t kOtherRecordTtl = 4500;

// One TXT property: "key=value", or a key without "=" (no value).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};

// The first property whose key matches without regard to ASCII case.
const TxtProperty* find_txt(const std::vector<TxtProperty>& txt, std::string_view key);
// "key=value" strings back into properties (an empty string is no property).
std::vector<TxtProperty> parse_txt_strings(const std::vector<std::string>& strings);

// A service ready to be published.
class ServiceInfo {
 public:
  // Checks the names, the TXT keys (ASCII, non-empty, no "=") and the address text.
  static Result<ServiceInfo> create(std::string_view service_type, std::string_view instance,
                                    std::string_view host_name, std::string_view address, std::uint16_t port,
                                    const std::vector<std::pair<std::string, std::string>>& txt);

  const std::string& service_type() const { return type_; }
  const std::string& fullname() const { return fullname_; }
  const std::string& host_name() const { return host_; }
  const Ipv4& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // The TXT strings in the order given, "key=value" each.
  const std::vector<std::string>& txt_strings() const { return txt_; }

 private:
  std::string type_, fullname_, host_;
  Ipv4 address_{};
  std::uint16_t port_ = 0;
  std::vector<std::string> txt_;
};

// A service whose SRV, TXT and address records one sender has all answered.
struct ResolvedService {
  std::string fullname;
  std::string host_name;  // the SRV target
  std::uint16_t port = 0;
  std::vector<Ipv4> ipv4;
  std::vector<std::array<std::uint8_t, 16>> ipv6;
  std::vector<TxtProperty> txt;
  Ipv4 sender{};  // the address the records came from
  bool operator==(const ResolvedService&) const = default;
};

enum class BrowseEventKind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };

struct BrowseEvent {
  BrowseEventKind kind = BrowseEventKind::SearchStarted;
  std::string service_type;
  std::string fullname;     // found and removed
  ResolvedService service;  // resolved
};

enum class RecvStatus { Event, Timeout, Ended };

// The event stream of one browse.
class BrowseReceiver {
 public:
  struct Shared;
  explicit BrowseReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Waits up to timeout for the next event; Ended once the instance has shut down and every
  // event was taken.
  RecvStatus recv_timeout(std::chrono::milliseconds timeout, BrowseEvent& out);

 private:
  std::shared_ptr<Shared> shared_;
};

struct Transport;

class Daemon {
 public:
  // An instance on the process's one mDNS socket (0.0.0.0:5353, address reuse, the group joined
  // on every LAN interface), which the first instance opens with its thread and the last one to
  // go closes. Error: a text naming the failed step.
  static Result<std::shared_ptr<Daemon>> create();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Publishes the service (replacing one of the same full name) and announces it twice, 1 s apart.
  Status register_service(const ServiceInfo& info);
  // Withdraws a service with a goodbye (its records with TTL 0).
  Status unregister(std::string_view fullname);
  // Starts querying for the type; the answers arrive as events.
  Result<std::shared_ptr<BrowseReceiver>> browse(std::string_view service_type);
  // Asks the instance to stop (goodbyes for what it still publishes, event streams ended); does
  // not wait.
  void shutdown();

  struct Impl;

 private:
  Daemon() = default;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvid::mdns
