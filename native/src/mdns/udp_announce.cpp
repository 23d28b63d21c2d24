/*
 * Broadcasts this hub's identity and role to the LAN over UDP. announce_snapshot copies the
 * advertised state under its lock, so the coroutines work on plain values and hold no mutex while
 * they wait; a burst therefore repeats the role it started with, even if the role changes
 * meanwhile. udp_announce sends one payload from each chosen interface to its destinations and
 * succeeds if at least one send worked. The task functions spawn this work detached, so its
 * failures reach only the log. The start time of the latest burst is shared by the whole process.
 */
#include "mdns/udp_announce.h"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "mdns/mdns_log.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

udp::endpoint endpoint_of(const Ipv4& a, std::uint16_t port) {
  return udp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]}), port);
}

// "a.b.c.d:port" as announce_destinations writes it.
udp::endpoint destination_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  const auto addr = parse_strict_ipv4(text.substr(0, colon));
  // An address part that does not parse falls back to the limited broadcast address.
  return endpoint_of(addr.value_or(Ipv4{255, 255, 255, 255}),
                     static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

// One datagram from a socket of its own bound to the interface's address; the failure text.
asio::awaitable<std::optional<std::string>> send_one(const Ipv4& from, const std::string& destination,
                                                      const std::string& payload) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // no socket reaches a program this one starts
  // Port 0 lets the system pick a free source port. The address matters more: udp_tcp_confirm on
  // the receiving side connects to the datagram's source address. Each step runs only if the one
  // before succeeded, so ec keeps the first error.
  if (!ec) socket.bind(endpoint_of(from, 0), ec);
  if (ec) co_return "bind failed: " + ec.message();
  // The system refuses a send to a broadcast address unless this option is set.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return "SO_BROADCAST failed: " + ec.message();
  const udp::endpoint to = destination_endpoint(destination);
  // The buffer only refers to the payload, which must live until the send completes; udp_announce
  // keeps it in its own frame while it awaits this.
  auto sending = socket.async_send_to(asio::buffer(payload), to, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(sending);
  if (ec) co_return "send failed: " + ec.message();
  co_return std::nullopt;
}

}  // namespace

Result<std::string> serialize_udp_announce(const std::string& clinic_id, const std::string& device_id,
                                           std::uint16_t port, bool primary, bool host_capable) {
  // A map ordered by key, so the members always come in the same order.
  nlohmann::json object = {{"clinic_id", clinic_id},
                           {"device_id", device_id},
                           {"hostCapable", host_capable},
                           {"port", port},
                           {"primary", primary}};
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an error result, so a
    // bad id cannot end the announcing coroutine with an exception.
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("serialize failed: ") + e.what());
  }
}

std::optional<AnnounceSnapshot> announce_snapshot(MdnsLock& lock) {
  std::lock_guard guard(lock.mutex);
  const MdnsState& s = lock.value;
  // All fields are read under one lock, so the copy is consistent. A missing id or a zero port
  // would be rejected by the receiver's empty_required, so no such announcement is made.
  if (!s.advertising || !s.daemon || s.clinic_id.empty() || s.device_id.empty() || s.port == 0) return std::nullopt;
  if (s.published_ip.empty()) return std::nullopt;
  std::optional<Ipv4> from = parse_strict_ipv4(s.published_ip);
  if (from && (*from)[0] == 127) from.reset();
  // Capable of hosting only if the identity is resolved and the record was not advertised as
  // keyless; either flag alone makes it false.
  return AnnounceSnapshot{s.clinic_id, s.device_id, s.port, s.primary->load(),
                          !s.identity_unresolved && !s.advertised_keyless, from};
}

asio::awaitable<Status> udp_announce(std::string clinic_id, std::string device_id, std::uint16_t port, bool primary,
                                     bool host_capable, AnnounceOptions options, std::optional<Ipv4> from) {
  auto payload = serialize_udp_announce(clinic_id, device_id, port, primary, host_capable);
  if (!payload) co_return std::move(payload).take_error();
  std::vector<AnnounceInterface> interfaces = options.interfaces();
  // Another interface's address is not where the hub listens: a receiver would confirm the hub
  // there and fail.
  if (from) std::erase_if(interfaces, [&](const AnnounceInterface& i) { return i.address != *from; });
  // Also reached when the published address no longer belongs to a listed interface.
  if (interfaces.empty()) co_return make_error("no non-loopback IPv4 interface to announce from");
  std::vector<std::string> via, reached, failures;
  for (const AnnounceInterface& iface : interfaces) {
    // One successful destination is enough for the interface to count; a failed one is noted and
    // the next is still tried.
    bool sent = false;
    for (const std::string& destination : announce_destinations(iface)) {
      auto sending = send_one(iface.address, destination, *payload);
      auto failure = co_await std::move(sending);
      if (failure) {
        failures.push_back(ipv4_text(iface.address) + "->" + destination + ": " + *failure);
        continue;
      }
      sent = true;
      // Interfaces can share a destination such as the limited broadcast address, so it is listed
      // once in the log line.
      if (std::find(reached.begin(), reached.end(), destination) == reached.end()) reached.push_back(destination);
    }
    if (sent) via.push_back(ipv4_text(iface.address));
  }
  if (via.empty()) co_return make_error("UDP send failed on every interface — " + join(failures, "; "));
  // Some sends failed but at least one interface got through: this warns and still returns
  // success.
  if (!failures.empty()) log_mdns_action_warn("udp-announce-partial", join(failures, "; "));
  log_mdns_action("udp-announce-sent", "clinic=" + clinic_id + " port=" + std::to_string(port) + " via=[" +
                                           join(via, ",") + "] dests=[" + join(reached, ",") + "]");
  co_return Status{};
}

// The local static is created once, on first use, and that is safe across threads; callers share
// the same counter.
std::atomic<std::uint64_t>& last_announce_burst_at() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

asio::awaitable<void> announce_burst(AnnounceSnapshot s, BurstOptions options) {
  // Stored before the first packet, so a reader sees the burst as started while it is still
  // running.
  last_announce_burst_at().store(options.clock());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The default 40 packets have 39 gaps of 2 s, so the last leaves about 78 s after the first,
  // plus the time spent sending. A failed packet is logged and the burst goes on.
  for (unsigned i = 0; i < options.count; ++i) {
    auto announcing =
        udp_announce(s.clinic_id, s.device_id, s.port, s.primary, s.host_capable, options.announce, s.from);
    Status sent = co_await std::move(announcing);
    if (!sent) log_mdns_action_warn("announce-burst-send-failed", "packet " + std::to_string(i) + ": " + sent.error());
    if (i + 1 < options.count) {
      // Counted from the end of the send, unlike the ladder's spacing, and skipped after the last
      // packet.
      timer.expires_after(options.gap);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  log_mdns_action("announce-burst-done", "clinic=" + s.clinic_id + " device=" + s.device_id +
                                             " port=" + std::to_string(s.port) + " count=" + std::to_string(options.count));
}

void udp_announce_task(asio::any_io_executor executor, AnnounceSnapshot s, AnnounceOptions options) {
  // The lambda owns the snapshot and options, and co_spawn keeps it until the coroutine ends. The
  // captures therefore stay valid across the await although this function returns at once.
  asio::co_spawn(
      executor,
      [s = std::move(s), options = std::move(options)]() -> asio::awaitable<void> {
        auto announcing = udp_announce(s.clinic_id, s.device_id, s.port, s.primary, s.host_capable, options, s.from);
        Status sent = co_await std::move(announcing);
        if (!sent) log_mdns_action_warn("udp-announce-send-failed", sent.error());
      },
      asio::detached);
}

namespace {
void spawn_burst(asio::any_io_executor executor, AnnounceSnapshot s, BurstOptions options) {
  // announce_burst takes both arguments by value, so they live in its frame after this function
  // returns.
  asio::co_spawn(executor, announce_burst(std::move(s), std::move(options)), asio::detached);
}
}  // namespace

// This task and the two below behave alike: each starts a full burst and updates
// last_announce_burst_at. None of them stops a burst that is already running.
void promote_announce_task(asio::any_io_executor executor, AnnounceSnapshot s, BurstOptions options) {
  spawn_burst(std::move(executor), std::move(s), std::move(options));
}

void answer_burst_task(asio::any_io_executor executor, AnnounceSnapshot s, BurstOptions options) {
  spawn_burst(std::move(executor), std::move(s), std::move(options));
}

void hub_announce_burst_task(asio::any_io_executor executor, AnnounceSnapshot s, BurstOptions options) {
  spawn_burst(std::move(executor), std::move(s), std::move(options));
}

}  // namespace morvid::mdns
