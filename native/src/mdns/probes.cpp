/*
 * Checks whether another device's hub can be reached and how long it has been up. A reachability
 * probe parses the address text, then opens a TCP connection on its own strand against a deadline
 * and closes it again; the ladder repeats that probe until one connects or the count runs out. The
 * uptime takes another path: the sync client fetches the status reply and one member of its JSON
 * is read. The connect and the ladder keep no state between calls.
 */
#include "mdns/probes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "mdns/io_deadline.h"
#include "mdns/ipv4.h"
#include "mdns/mdns_log.h"
#include "sync_client/sync_client_commands.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<asio::ip::address> parse_probe_address(const std::string& text) {
  if (auto v4 = parse_strict_ipv4(text)) {
    return asio::ip::address(asio::ip::address_v4(asio::ip::address_v4::bytes_type{(*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]}));
  }
  // inet_pton takes exactly the RFC 4291 text forms ("::" and a dotted tail; no zone, no brackets).
  in6_addr a6{};
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    asio::ip::address_v6::bytes_type bytes{};
    // Both types hold the 16 bytes in network order, so a plain copy needs no swapping.
    std::memcpy(bytes.data(), &a6, 16);
    return asio::ip::address(asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Runs on a strand of its own, so the deadline's close cannot race the connect.
asio::awaitable<bool> connect_on_strand(tcp::endpoint endpoint, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // Closing the socket makes the pending connect complete with an error, which ends the wait
  // below. The callback holds the socket by reference, so the socket must stay declared before the
  // deadline and outlive it.
  IoDeadline deadline(executor, std::chrono::steady_clock::now() + timeout, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // The deadline is ended before the result is judged: a connect that completes although the
  // deadline also fired counts as a failure.
  const bool timed_out = deadline.finish();
  const bool connected = !ec && !timed_out;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return connected;
}

}  // namespace

asio::awaitable<bool> tcp_connect_timeout(std::string address, std::uint16_t port, ProbeOptions options) {
  const auto addr = parse_probe_address(address);
  if (!addr) co_return false;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(*addr, port);
  // Only the connect runs on the strand; the caller resumes on its own executor.
  auto connecting = asio::co_spawn(strand, connect_on_strand(endpoint, options.connect_timeout), asio::use_awaitable);
  co_return co_await std::move(connecting);
}

// With the defaults the probes start at 0, 5 and 10 s, so a host that lets each connect time out
// after 2 s is given up after about 12 s. The first connection ends the ladder early.
asio::awaitable<ProbeLadderOutcome> election_tick_probe_ladder(std::string address, std::uint16_t port,
                                                               ProbeOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string where = "ip=" + address + " port=" + std::to_string(port);
  const std::string count = std::to_string(options.ladder_probes);
  for (unsigned k = 1; k <= options.ladder_probes; ++k) {
    const auto started = std::chrono::steady_clock::now();
    auto probing = tcp_connect_timeout(address, port, options);
    if (co_await std::move(probing)) {
      log_mdns_action("election_tick_probe_ladder", where + " probe=" + std::to_string(k) + "/" + count + " outcome=alive");
      co_return ProbeLadderOutcome{ProbeLadderOutcome::Kind::Alive, static_cast<std::uint8_t>(k)};
    }
    // No wait follows the last probe, so the failure is reported at once.
    if (k < options.ladder_probes) {
      // Counted from the probe's start, not its end: after a 2 s timeout the wait is 3 s. If a
      // probe took longer than the spacing, this time has already passed and the next one starts
      // immediately.
      timer.expires_at(started + options.ladder_spacing);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  log_mdns_action_warn("election_tick_probe_ladder", where + " probes=" + count + " outcome=all_failed");
  co_return ProbeLadderOutcome{ProbeLadderOutcome::Kind::AllFailed, 0};
}

// A parsed 3600 or 0 is returned; -1, 12.5 and "3600" as a string each give no value, as does a
// reply that is not an object.
std::optional<std::uint64_t> uptime_from_status(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("uptimeSeconds");
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

asio::awaitable<std::optional<std::uint64_t>> probe_hub_status(std::string address, std::string clinic_id,
                                                               std::uint16_t port) {
  if (address.empty()) co_return std::nullopt;
  // Unsigned, with the clinic header; the reply also primes the client's caches for this hub.
  std::string base_url = "http://" + address + ":" + std::to_string(port);
  auto getting = sync_client::hub_signed_get(std::move(base_url), "/status", std::move(clinic_id));
  auto reply = co_await std::move(getting);
  // A failed request and a reply without a usable uptime look the same to the caller.
  if (!reply) co_return std::nullopt;
  co_return uptime_from_status(*reply);
}

}  // namespace morvid::mdns
