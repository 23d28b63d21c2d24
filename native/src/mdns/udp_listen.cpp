/*
 * Turns raw datagrams into hub records in stages. A listener socket is bound once, receive_before
 * delivers one datagram with its sender or gives up at the deadline, a parse function filters it,
 * and udp_tcp_confirm connects to the announced port before it builds the record. The record's
 * address is the datagram's source, while ids, port and role come from its JSON. The two parse
 * functions differ in that only one compares the clinic id.
 */
#include "mdns/udp_listen.h"

#include <fcntl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "mdns/io_deadline.h"
#include "mdns/mdns_log.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The groups of the rate-limited lines: by the kind of rejection, never by the sender.
constexpr std::string_view kRejectedNonPrivate = "udp-announce-rejected non-private sender";
constexpr std::string_view kRejectedEmpty = "udp-announce-rejected empty required field";
constexpr std::string_view kRejectedMismatch = "udp-announce-rejected clinic_id mismatch";

// The members every reader requires: the two ids as strings and the port as a non-negative
// integer without fraction or exponent, of which the lowest 16 bits count.
std::optional<UdpAnnounce> read_members(std::span<const std::uint8_t> bytes) {
  // With exceptions switched off, malformed input gives a discarded value instead of a throw, so
  // noise on the port costs only this check.
  const auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto clinic = doc.find("clinic_id");
  const auto device = doc.find("device_id");
  const auto port = doc.find("port");
  if (clinic == doc.end() || !clinic->is_string() || device == doc.end() || !device->is_string() ||
      port == doc.end() || !port->is_number_unsigned()) {
    return std::nullopt;
  }
  UdpAnnounce a;
  a.clinic_id = clinic->get<std::string>();
  a.device_id = device->get<std::string>();
  // 70000 becomes 4464 (70000 - 65536), and 65536 becomes 0, which empty_required then rejects.
  a.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFF);
  const auto primary = doc.find("primary");
  // Optional, unlike the three members above: a missing value, or one that is not a boolean such
  // as 1 or "true", reads as false and does not reject the announcement. The same holds for
  // hostCapable.
  a.primary = primary != doc.end() && primary->is_boolean() && primary->get<bool>();
  const auto capable = doc.find("hostCapable");
  a.host_capable = capable != doc.end() && capable->is_boolean() && capable->get<bool>();
  return a;
}

bool empty_required(const UdpAnnounce& a) { return a.clinic_id.empty() || a.device_id.empty() || a.port == 0; }

}  // namespace

std::optional<UdpAnnounce> parse_udp_announce_unfiltered(std::span<const std::uint8_t> bytes, const Ipv4& sender) {
  // Tested before parsing, so the content of a datagram from a non-private address is not read at
  // all.
  if (!is_private_ipv4(sender)) {
    log_mdns_action_limited_warn(kRejectedNonPrivate, "udp-announce-rejected", "non-private sender IP (unfiltered path): " + ipv4_text(sender));
    return std::nullopt;
  }
  auto a = read_members(bytes);
  // Unreadable JSON and missing members are dropped without a log line; only the checks with a
  // group of their own are logged.
  if (!a) return std::nullopt;
  if (empty_required(*a)) {
    log_mdns_action_limited_warn(kRejectedEmpty, "udp-announce-rejected", "empty required field (unfiltered path)");
    return std::nullopt;
  }
  return a;
}

std::optional<UdpAnnounce> parse_udp_announce(std::span<const std::uint8_t> bytes, const Ipv4& sender,
                                              const std::string& clinic_id) {
  if (!is_private_ipv4(sender)) {
    log_mdns_action_limited_warn(kRejectedNonPrivate, "udp-announce-rejected", "non-private sender IP: " + ipv4_text(sender));
    return std::nullopt;
  }
  auto a = read_members(bytes);
  if (!a) return std::nullopt;
  if (empty_required(*a)) {
    log_mdns_action_limited_warn(kRejectedEmpty, "udp-announce-rejected", "empty required field");
    return std::nullopt;
  }
  // An exact, case-sensitive comparison. It comes last, so an empty clinic id is reported as an
  // empty field and not as a mismatch.
  if (a->clinic_id != clinic_id) {
    // Logged without the warning level of the other rejections: the datagram is well formed and
    // merely belongs to another clinic.
    log_mdns_action_limited(kRejectedMismatch, "udp-announce-rejected", "clinic_id mismatch: got '" + a->clinic_id + "', want '" + clinic_id + "'");
    return std::nullopt;
  }
  return a;
}

asio::awaitable<std::optional<HubRecord>> udp_tcp_confirm(UdpAnnounce a, Ipv4 sender, std::uint64_t heartbeat,
                                                          ProbeOptions options, std::shared_ptr<std::atomic<bool>> quiet) {
  const std::string ip = ipv4_text(sender);
  auto probing = tcp_connect_timeout(ip, a.port, options);
  const bool connected = co_await std::move(probing);
  // Read after the connect, so a caller that sets the flag while the attempt is in flight still
  // silences its line. A null pointer means the outcome is logged.
  const bool silent = quiet && quiet->load();
  const std::string where = ip + ":" + std::to_string(a.port);
  if (!connected) {
    if (!silent) log_mdns_action_limited_warn("udp-tcp-confirm-failed", "udp-tcp-confirm-failed", "TCP connect to " + where + " timed out or refused");
    co_return std::nullopt;
  }
  if (!silent) log_mdns_action_limited("udp-tcp-confirmed", "udp-tcp-confirmed", "hub at " + where + " confirmed");
  HubRecord r;
  r.clinic_id = std::move(a.clinic_id);
  r.port = a.port;
  // The heartbeat is the caller's value; the datagram carries none.
  r.heartbeat = heartbeat;
  r.device_id = std::move(a.device_id);
  r.ip = ip;
  // Role and capability are copied as announced; the connection confirms only that something
  // accepts at this address and port.
  r.is_primary = a.primary;
  r.host_capable = a.host_capable;
  co_return r;
}

Result<udp::socket> bind_announce_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // no socket reaches a program this one starts
  // Binding through an error code turns a port already in use into an error result; the socket
  // constructor that takes an endpoint would throw.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return make_error("UDP bind failed on " + std::to_string(port) + ": " + ec.message());
  return socket;
}

asio::awaitable<std::optional<Datagram>> receive_before(udp::socket& socket,
                                                        std::array<std::uint8_t, kUdpBufferSize + 1>& buffer,
                                                        std::chrono::steady_clock::time_point deadline) {
  // A deadline already reached returns at once, even if a datagram is waiting.
  if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  // Cancels rather than closes, so the receive ends but the socket stays open for the next call.
  // The callback refers to the caller's socket, which must outlive this coroutine.
  IoDeadline timeout(socket.get_executor(), deadline, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
  // A datagram that arrives just as the deadline fires is discarded, so expiry has one outcome.
  const bool expired = timeout.finish();
  if (ec || expired) co_return std::nullopt;
  Datagram d;
  // The buffer has one byte more than the limit because a longer datagram is cut to fit without an
  // error. 512 bytes are accepted; 513 or more fill the buffer, give n = 513 and mark it
  // oversized.
  d.oversized = n > kUdpBufferSize;
  // Size 0 keeps a caller from parsing the cut-off content.
  d.size = d.oversized ? 0 : n;
  if (from.address().is_v4()) {
    const auto b = from.address().to_v4().to_bytes();
    d.sender = Ipv4{b[0], b[1], b[2], b[3]};
  }
  co_return d;
}

}  // namespace morvid::mdns
