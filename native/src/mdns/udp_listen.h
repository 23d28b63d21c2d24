// Listening for UDP hub announcements on port 4243: the two readers of the datagram (the
// collection's, which takes every clinic, and the clinic finder's, which takes one), the TCP
// confirmation that turns an announcement into a HubRecord, and the socket steps both listeners
// share. Announcements are unsigned outside input: only private senders count, and a hub counts
// only once its announced port accepts a connection.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "mdns/hub_record.h"
#include "mdns/ipv4.h"
#include "mdns/probes.h"

namespace morvid::mdns {

struct UdpAnnounce {
  std::string clinic_id;
  std::string device_id;
  std::uint16_t port = 0;
  bool primary = false;
  bool host_capable = false;
  bool operator==(const UdpAnnounce&) const = default;
};

// The receive buffer of a listener; a datagram longer than this is dropped.
inline constexpr std::size_t kUdpBufferSize = 512;

std::optional<UdpAnnounce> parse_udp_announce_unfiltered(std::span<const std::uint8_t> bytes, const Ipv4& sender);
std::optional<UdpAnnounce> parse_udp_announce(std::span<const std::uint8_t> bytes, const Ipv4& sender,
                                              const std::string& clinic_id);

// Connects to the announced port of the sender; the record on success. Logs its outcome unless
// quiet reads true when the connection attempt ends.
boost::asio::awaitable<std::optional<HubRecord>> udp_tcp_confirm(UdpAnnounce announce, Ipv4 sender,
                                                                 std::uint64_t heartbeat, ProbeOptions options = {},
                                                                 std::shared_ptr<std::atomic<bool>> quiet = nullptr);

// A socket bound to 0.0.0.0:port with no option set; the error "UDP bind failed on <port>: ...".
Result<boost::asio::ip::udp::socket> bind_announce_listener(const boost::asio::any_io_executor& executor,
                                                            std::uint16_t port);

struct Datagram {
  std::size_t size = 0;  // bytes in the buffer; oversized datagrams are reported with oversized set
  bool oversized = false;
  Ipv4 sender{};
};

// One datagram before the deadline, or none when the deadline passed or the receive failed. Must
// run on the socket's executor, a strand, so the deadline can cancel the receive.
boost::asio::awaitable<std::optional<Datagram>> receive_before(boost::asio::ip::udp::socket& socket,
                                                               std::array<std::uint8_t, kUdpBufferSize + 1>& buffer,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace morvid::mdns
