/*
 * Browses for hubs on the calling thread and turns resolved services into records. open_hub_browse
 * starts a responder; run_hub_browse feeds its events to a callback and shuts it down, so one
 * HubBrowse serves one run. One search gathers everything and merges duplicates afterwards, the
 * other stops at the first fresh hub of the wanted clinic. Each reads the clock once, so the
 * records of a run are judged against the same moment.
 */
#include "mdns/mdns_browse.h"

#include <map>
#include <tuple>

#include "mdns/mdns_log.h"

namespace morvid::mdns {

Result<HubBrowse> open_hub_browse(std::string_view create_prefix, std::string_view browse_prefix) {
  auto daemon = Daemon::create();
  if (!daemon) return make_error(std::string(create_prefix) + daemon.error());
  auto receiver = (*daemon)->browse(kServiceType);
  // The responder already exists at this point, so it is shut down before the error is returned.
  if (!receiver) {
    (*daemon)->shutdown();
    return make_error(std::string(browse_prefix) + receiver.error());
  }
  return HubBrowse{std::move(*daemon), std::move(*receiver)};
}

void run_hub_browse(HubBrowse& b, std::chrono::milliseconds window, std::chrono::milliseconds step,
                    const std::function<bool(const ResolvedService&)>& on_resolved) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  BrowseEvent event;
  // The deadline is checked between waits, and a wait may last a full step: a 3000 ms window with
  // a 500 ms step can end near 3500 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    const RecvStatus status = b.receiver->recv_timeout(step, event);
    if (status == RecvStatus::Ended) break;
    if (status == RecvStatus::Timeout || event.kind != BrowseEventKind::ServiceResolved) continue;
    if (!on_resolved(event.service)) break;
  }
  b.daemon->shutdown();
}

namespace {
constexpr std::string_view kCreateFailed = "Failed to create mDNS browser: ";
constexpr std::string_view kBrowseFailed = "Failed to browse mDNS: ";
}  // namespace

std::vector<HubRecord> dedupe_browsed_records(std::vector<HubRecord> resolved) {
  std::vector<HubRecord> records;
  // Holds positions and not pointers, since push_back may relocate the records.
  std::map<std::tuple<std::string, std::string, std::uint16_t>, std::size_t> index;
  for (HubRecord& r : resolved) {
    // The key copies its texts because r may be moved into records below.
    auto key = std::make_tuple(r.clinic_id, r.hostname, r.port);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(std::move(key), records.size());
      records.push_back(std::move(r));
    } else if (HubRecord& stored = records[it->second]; r.heartbeat > stored.heartbeat) {
      stored.heartbeat = r.heartbeat;
      stored.stale = r.stale;
      stored.device_id = std::move(r.device_id);
      stored.ip = std::move(r.ip);
      stored.is_primary = r.is_primary;
      stored.host_capable = r.host_capable;
    }
  }
  return records;
}

Result<std::vector<HubRecord>> browse_all_hubs_mdns(const MdnsBrowseOptions& options) {
  auto opened = open_hub_browse(kCreateFailed, kBrowseFailed);
  if (!opened) return std::move(opened).take_error();
  const std::uint64_t now = options.clock();
  std::vector<HubRecord> resolved;
  run_hub_browse(*opened, options.window, options.step, [&](const ResolvedService& service) {
    resolved.push_back(hub_record_from_service(service, now));
    return true;
  });
  return dedupe_browsed_records(std::move(resolved));
}

Result<std::optional<HubRecord>> browse_clinic_mdns(const std::string& clinic_id, std::chrono::milliseconds limit,
                                                    const MdnsBrowseOptions& options) {
  auto opened = open_hub_browse(kCreateFailed, kBrowseFailed);
  if (!opened) return std::move(opened).take_error();
  const std::uint64_t now = options.clock();
  std::optional<HubRecord> fresh, fallback;
  run_hub_browse(*opened, limit, options.step, [&](const ResolvedService& service) {
    if (txt_value(service.txt, "clinicId") != clinic_id) return true;
    HubRecord r = hub_record_from_service(service, now);
    if (!r.stale) {
      fresh = std::move(r);
      return false;
    }
    // The subtraction cannot wrap: a record is stale just when its heartbeat lies before now.
    log_mdns_info("mDNS: found stale hub (heartbeat " + std::to_string(now - r.heartbeat) + "s ago)");
    fallback = std::move(r);
    return true;
  });
  if (fresh) return fresh;
  return fallback;
}

}  // namespace morvid::mdns
