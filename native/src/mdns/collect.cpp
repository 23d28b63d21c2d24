/*
 * Runs an mDNS browse and a UDP announcement window at the same time, then folds both lists into
 * one by device id. The browse runs on a pool thread and hands its list over through a shared slot
 * and a signal; the UDP leg is a coroutine on a strand that confirms announcements over TCP. The
 * collision helpers search such a list for another live hub of the same clinic, and the last of
 * them also tries to connect to what it finds.
 */
#include "mdns/collect.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

#include "mdns/async_mutex.h"
#include "mdns/mdns_log.h"
#include "mdns/udp_listen.h"
#include "shell/runtime.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;

namespace {

// Counts distinct pairs of device id and port, so one id announced on two ports takes two places.
constexpr std::size_t kMaxHubsPerWindow = 64;

// Runs on a strand: the socket's deadline cancels its receive from the strand.
struct UdpLegResult {
  std::vector<HubRecord> list;
  std::optional<std::string> error;  // the bind failure
};

asio::awaitable<UdpLegResult> collect_udp_leg(CollectOptions o) {
  // Held from before the bind until after the close, so two runs of this leg do not compete for
  // the port.
  auto guard = co_await udp_listener_lock().lock();
  auto bound = bind_announce_listener(co_await asio::this_coro::executor, o.udp_port);
  if (!bound) {
    log_mdns_warn("udp-collect-bind-failed: " + bound.error());
    co_return UdpLegResult{{}, bound.error()};
  }
  auto& socket = *bound;
  const std::uint64_t window_start = o.clock();
  // The deadline is on the steady clock, so setting the wall clock during the window cannot
  // stretch or cut it.
  const auto deadline = std::chrono::steady_clock::now() + o.udp_window;
  std::uint64_t datagrams = 0;
  std::set<std::pair<std::string, std::uint16_t>> handled;
  std::vector<HubRecord> list;
  // The extra byte leaves room to tell a datagram over the limit from one that exactly fills it.
  std::array<std::uint8_t, kUdpBufferSize + 1> buffer{};
  for (;;) {
    auto receiving = receive_before(socket, buffer, deadline);
    auto d = co_await std::move(receiving);
    if (!d) break;
    ++datagrams;
    if (d->oversized) continue;
    auto a = parse_udp_announce_unfiltered(std::span(buffer.data(), d->size), d->sender);
    if (!a) continue;
    // Confirmed at most once per window, whatever the outcome; and a window confirms only so many
    // hubs, so that a flood of invented ids can neither grow the set nor aim this device's
    // connections at port after port of the sender.
    if (handled.size() >= kMaxHubsPerWindow && !handled.count({a->device_id, a->port})) continue;
    if (!handled.emplace(a->device_id, a->port).second) continue;
    auto confirming = udp_tcp_confirm(*a, d->sender, window_start, o.probes);
    // Confirmations run one at a time between receives, and the deadline is handed only to the
    // receive, so a late confirmation can make the leg outlast its window.
    if (auto r = co_await std::move(confirming)) list.push_back(std::move(*r));
  }
  log_mdns_action("udp-collect-all-done",
                  std::to_string(list.size()) + " distinct UDP hub(s) confirmed from " + std::to_string(datagrams) +
                      " datagram(s) in " + std::to_string(o.udp_window.count() / 1000) + "s window");
  boost::system::error_code ignored;
  // The port is given up before the lock, so the next holder finds it free.
  socket.close(ignored);
  guard.release();
  co_return UdpLegResult{std::move(list), std::nullopt};
}

}  // namespace

asio::awaitable<CollectResult> collect_hubs_parallel(shell::Runtime& runtime, CollectOptions options) {
  // Both legs run at once: the browse on the blocking pool, the UDP window here.
  struct MdnsLeg {
    Signal done;
    std::vector<HubRecord> list;
  };
  // Shared with the pool job, so the slot stays alive even if this coroutine is destroyed while
  // the browse still runs.
  auto mdns = std::make_shared<MdnsLeg>();
  asio::post(runtime.blocking(), [mdns, browse = options.mdns] {
    try {
      auto r = browse_all_hubs_mdns(browse);
      if (r) mdns->list = std::move(*r);
    } catch (...) {
      // a failed task counts as an empty list
    }
    // Set outside the try block so that a failed browse signals too; otherwise the wait below
    // would not end. The list is written before this and read only after the wait.
    mdns->done.set();
  });
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listening = asio::co_spawn(strand, collect_udp_leg(options), asio::use_awaitable);
  auto udp = co_await std::move(listening);
  co_await mdns->done.wait();

  CollectResult result;
  result.udp_ok = !udp.error;
  if (udp.error) log_mdns_action_warn("udp-leg-unavailable", *udp.error);
  result.records = merge_hub_lists(std::move(mdns->list), std::move(udp.list));
  log_mdns_action("browse_all_hubs_parallel", "merged " + std::to_string(result.records.size()) +
                                                  " hub(s) from mDNS+UDP (deduped by deviceId), udp_ok=" +
                                                  (result.udp_ok ? "true" : "false"));
  co_return result;
}

// The first record of an id keeps its place and fields, and mDNS goes first, so its address wins.
// A later one with a newer heartbeat passes on only host_capable: mDNS at 100 with false, then UDP
// at 105 with true, leaves the mDNS record at 100 with true.
std::vector<HubRecord> merge_hub_lists(std::vector<HubRecord> mdns, std::vector<HubRecord> udp) {
  std::vector<HubRecord> out;
  std::map<std::string, std::size_t> position;
  auto take = [&](HubRecord& r) {
    // Records without an id cannot be matched, so they are kept side by side.
    if (r.device_id.empty()) {
      out.push_back(std::move(r));
      return;
    }
    auto it = position.find(r.device_id);
    if (it == position.end()) {
      // An index stays valid when out grows, a pointer would not; and the id is copied before the
      // record is moved away.
      position.emplace(r.device_id, out.size());
      out.push_back(std::move(r));
      return;
    }
    HubRecord& earlier = out[it->second];
    if (r.heartbeat > earlier.heartbeat) earlier.host_capable = r.host_capable;
  };
  for (HubRecord& r : mdns) take(r);
  for (HubRecord& r : udp) take(r);
  return out;
}

std::optional<HubRecord> find_colliding_hub(std::vector<HubRecord> list, const std::string& clinic_id,
                                            const std::optional<std::string>& own) {
  for (HubRecord& r : list) {
    if (r.clinic_id != clinic_id || r.stale) continue;
    // Without an own id, or with an empty id in the record, the hub counts as another one.
    const bool ours = own && !r.device_id.empty() && r.device_id == *own;
    if (!ours) return std::move(r);
  }
  return std::nullopt;
}

Result<std::optional<HubRecord>> collision_from_browse(CollectResult result, const std::string& clinic_id,
                                                       const std::optional<std::string>& own) {
  // After a failed bind, an empty list would otherwise pass for no collision.
  if (!result.udp_ok) return make_error(std::string(kCollisionUnknown));
  return find_colliding_hub(std::move(result.records), clinic_id, own);
}

boost::asio::awaitable<std::optional<HubRecord>> answering_colliding_hub(std::vector<HubRecord> list,
                                                                         std::string clinic_id,
                                                                         std::optional<std::string> own,
                                                                         ProbeOptions probes,
                                                                         unsigned max_candidates) {
  for (unsigned tried = 0; tried < max_candidates; ++tried) {
    std::optional<HubRecord> candidate = find_colliding_hub(list, clinic_id, own);
    if (!candidate) co_return std::nullopt;
    auto connecting = tcp_connect_timeout(candidate->ip, candidate->port, probes);
    if (co_await std::move(connecting)) co_return candidate;
    log_mdns_action_warn("collision-hub-unreachable", "peer=" + candidate->device_id + " ip=" + candidate->ip +
                                                          " port=" + std::to_string(candidate->port));
    // The search above starts from the front each time, so without this the same silent hub would
    // be tried again.
    std::erase(list, *candidate);
  }
  co_return std::nullopt;
}

}  // namespace morvid::mdns
