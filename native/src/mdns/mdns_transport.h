// Inside the mDNS responder only: the process's one mDNS socket and the thread that serves it
// (mdns_transport.cpp), below the instances of mdns_instance.h.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/result.h"
#include "mdns/dns_message.h"
#include "mdns/ipv4.h"
#include "mdns/mdns_daemon.h"
#include "mdns/net_interfaces.h"

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kPacketBuffer = 9000;  // the largest mDNS message (RFC 6762 §17)

// What the transport hands each packet from the link to: every responder and browser instance.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void take_packet(const dns::Message& m, const sockaddr_in& from, const Ipv4& sender,
                           unsigned arrival_index) = 0;
};

// The one mDNS socket of the process, 0.0.0.0:5353 joined to the group on every LAN interface,
// with the thread that serves it. Every responder and browser instance of the process shares it:
// Linux hands each unicast datagram to only one of several sockets bound to one port, so a
// browse's socket beside the publication's would swallow the one-shot queries meant for the
// publication. Each datagram is read once and given to every instance, as a packet sink: the
// transport knows the instances only so, and calls point from the instances down to it.
//
// Packets are taken only from the local link (RFC 6762 section 11): a query from beyond a router
// must not learn the clinic's hub, and nobody off the link may plant records in a browse.
struct Transport {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  udp::socket socket{io};
  std::thread thread;
  // Touched only on the transport's thread:
  std::vector<std::pair<unsigned, Ipv4>> joined;
  std::vector<std::weak_ptr<PacketSink>> members;
  std::vector<InterfaceEntry> links;
  Clock::time_point links_read{};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacketBuffer);
  log::LineRateLimiter off_link_lines;

  Transport();

  // The process's transport, made on first use and shut when its last user lets go.
  static Result<std::shared_ptr<Transport>> acquire();
  ~Transport();

  Status open();
  void start();
  const std::vector<InterfaceEntry>& local_links(bool force = false);
  void refresh_interfaces();
  void send_to_group(const std::vector<std::uint8_t>& bytes, std::optional<unsigned> only_index = std::nullopt);
  void send_unicast(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to);
  void start_receive();
  void drain();
  void attach(std::weak_ptr<PacketSink> member);
  void detach(const PacketSink* member);
};

}  // namespace morvid::mdns
