// Probes of another device's hub: a TCP connection within 2 s, the three-probe ladder toward a
// stale hub (probes started 5 s apart), and the peer's uptime from its GET /status. None of
// them fails: every failure is false, AllFailed or no value.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvid::mdns {

struct ProbeOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds ladder_spacing{5000};  // from the start of one probe to the next
  unsigned ladder_probes = 3;
};

struct ProbeLadderOutcome {
  enum class Kind { NotProbed, AllFailed, Alive };
  Kind kind = Kind::NotProbed;
  std::uint8_t probe = 0;  // 1-based number of the probe that connected (Alive)
  bool operator==(const ProbeLadderOutcome&) const = default;
};

// True when a TCP connection to the address (strict dotted IPv4, or an IPv6 text without
// brackets or zone) and port was made before the timeout; it is closed at once. Any other text is
// false without any traffic.
boost::asio::awaitable<bool> tcp_connect_timeout(std::string address, std::uint16_t port, ProbeOptions options = {});

boost::asio::awaitable<ProbeLadderOutcome> election_tick_probe_ladder(std::string address, std::uint16_t port,
                                                                      ProbeOptions options = {});

// uptimeSeconds of GET http://address:port/status (unsigned, with the clinic id header, 3 s),
// when it is a non-negative integer; nothing for an empty address or any failure.
boost::asio::awaitable<std::optional<std::uint64_t>> probe_hub_status(std::string address, std::string clinic_id,
                                                                      std::uint16_t port);

// The uptime from a status reply, by the rule above.
std::optional<std::uint64_t> uptime_from_status(const nlohmann::json& body);

}  // namespace morvid::mdns
