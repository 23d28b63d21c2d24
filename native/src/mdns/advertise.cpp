/*
 * Keeps one mDNS record in step with MdnsState. advertise_hub creates a responder, registers the
 * record and then fills the state; refresh_heartbeat rebuilds the record from that state, and
 * stop_advertising takes both down. Functions given an MdnsLock lock it themselves, while
 * advertised_address and stop_advertising take the bare state and need the lock held. Election,
 * publication and refresh share one address lookup, so they judge by the same rule whether the LAN
 * can reach this hub. An empty published_ip means that no record is out, even while advertising is
 * true.
 */
#include "mdns/advertise.h"

#include <cstdlib>
#include <mutex>

#include "common/white_space.h"
#include "mdns/clock.h"
#include "mdns/computer_name.h"
#include "mdns/hub_record.h"
#include "mdns/mdns_log.h"
#include "mdns/udp_announce.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync_server/lan_address.h"

namespace morvid::mdns {

namespace {

std::string host_name() { return std::string(kInstanceName) + "." + std::string(kServiceType); }

std::string clinic_port(std::string_view clinic_id, std::uint16_t port) {
  return "clinic=" + std::string(clinic_id) + " port=" + std::to_string(port);
}

}  // namespace

std::optional<Ipv4> advertised_address(const MdnsState& s) {
  // An attached cell decides alone: text that is not a strict IPv4 address gives none, without
  // falling back to the lookup below. The cell's mutex is taken inside the discovery lock, so code
  // that needs both must keep that order.
  if (s.hub_lan) {
    std::lock_guard cell(s.hub_lan->mutex);
    return parse_strict_ipv4(s.hub_lan->value);
  }
  const sync_server::LanAddress found = sync_server::find_lan_ip(s.port);
  if (found.fallback) return std::nullopt;
  return parse_strict_ipv4(found.ip);
}

bool serves_lan(MdnsLock& lock) {
  std::lock_guard guard(lock.mutex);
  return advertised_address(lock.value).has_value();
}

void attach_hub_lan(MdnsLock& lock, std::shared_ptr<HubLanCell> cell) {
  std::lock_guard guard(lock.mutex);
  lock.value.hub_lan = std::move(cell);
}

void detach_hub_lan(MdnsLock& lock, const std::shared_ptr<HubLanCell>& cell) {
  std::lock_guard guard(lock.mutex);
  if (lock.value.hub_lan == cell) lock.value.hub_lan.reset();
}

bool hub_lan_attached(MdnsLock& lock, const std::shared_ptr<HubLanCell>& cell) {
  std::lock_guard guard(lock.mutex);
  // The null test keeps an empty handle from matching an empty slot.
  return cell && lock.value.hub_lan == cell;
}

std::vector<std::pair<std::string, std::string>> hub_txt_properties(std::string_view clinic_id, bool primary,
                                                                     std::string_view device_id,
                                                                     std::uint64_t heartbeat, bool host_capable) {
  return {{"clinicId", std::string(clinic_id)},
          {"v", "1"},
          {"heartbeat", std::to_string(heartbeat)},
          {"primary", primary ? "1" : "0"},
          {"deviceId", std::string(device_id)},
          {"hostCapable", host_capable ? "1" : "0"}};
}

Result<ServiceInfo> build_service_info(const Ipv4& address, std::uint16_t port, std::string_view clinic_id,
                                       bool primary, std::string_view device_id, std::uint64_t heartbeat,
                                       bool host_capable) {
  // First publication and refresh both build through here, so a refreshed record can differ from
  // the first in its values but not in its layout.
  auto info = ServiceInfo::create(kServiceType, kInstanceName, host_name(), ipv4_text(address), port,
                                  hub_txt_properties(clinic_id, primary, device_id, heartbeat, host_capable));
  if (!info) return make_error("Failed to create service info: " + info.error());
  return info;
}

std::shared_ptr<Daemon> stop_advertising(MdnsState& s) {
  std::shared_ptr<Daemon> daemon = std::move(s.daemon);
  s.daemon.reset();
  if (daemon) {
    (void)daemon->unregister(host_name());
    daemon->shutdown();
    log_mdns_info("mDNS: stopped advertising");
  }
  s.clinic_id.clear();
  s.device_id.clear();
  s.advertised_at = 0;
  s.port = 0;
  s.advertising = false;
  s.collision_detected = false;
  s.identity_unresolved = false;
  s.advertised_keyless = false;
  s.published_ip.clear();
  // Stored through the pointer, which is not replaced, so other holders of the flag see the
  // change.
  s.primary->store(false);
  return daemon;
}

void stop_advertising_locked(MdnsLock& state) {
  // Declared above the guard, so the lock is released before the responder's handle is.
  std::shared_ptr<Daemon> retired;
  std::lock_guard guard(state.mutex);
  retired = stop_advertising(state.value);
}

Status advertise_hub(MdnsLock& lock, std::uint16_t port, std::string_view clinic_id, bool primary,
                     std::string_view device_id, bool host_capable) {
  // Handles let go of only after the lock (declared before the guard, so destroyed after it).
  std::shared_ptr<Daemon> retired;
  Result<std::shared_ptr<Daemon>> daemon = make_error(std::string());
  std::lock_guard guard(lock.mutex);
  MdnsState& s = lock.value;
  const bool resolved = !is_blank(device_id);
  const bool keyless = s.keyless->load();
  if (s.advertising) {
    // Only a gain counts; a new port or clinic alone does not. With the key present throughout, a
    // first call with a blank device id publishes without claims, a second with "dev-7" publishes
    // again, and a third gets kAlreadyAdvertising.
    const bool identity_recovered = resolved && s.identity_unresolved;
    const bool keyless_recovered = !keyless && s.advertised_keyless;
    if (!identity_recovered && !keyless_recovered) return make_error(std::string(kAlreadyAdvertising));
    // This clears the strings in s before clinic_id and device_id are used below, so neither may
    // be a view into s.
    retired = stop_advertising(s);
    log_mdns_action("advertise_hub_identity_reregistered", clinic_port(clinic_id, port) +
                                                               " identity_recovered=" + log_flag(identity_recovered) +
                                                               " keyless_recovered=" + log_flag(keyless_recovered));
  }
  if (!resolved) log_mdns_action_warn("advertise_hub_identity_unresolved", clinic_port(clinic_id, port));
  if (keyless) log_mdns_action_warn("advertise_hub_keyless", clinic_port(clinic_id, port));
  // Both claims need an identity and a key: a keyless hub called with primary true still publishes
  // primary=0 and hostCapable=0.
  const bool published_primary = resolved && !keyless && primary;
  const bool published_capable = resolved && !keyless && host_capable;

  daemon = Daemon::create();
  if (!daemon) return make_error("Failed to create mDNS daemon: " + daemon.error());
  const std::uint64_t heartbeat = unix_now();
  // Used in the log line only; the record's instance name is the constant kInstanceName.
  const std::string name = computer_name();
  const std::optional<Ipv4> address = advertised_address(s);
  if (address) {
    auto info =
        build_service_info(*address, port, clinic_id, published_primary, device_id, heartbeat, published_capable);
    // A failure here or at registration shuts the new responder down and leaves the state
    // unfilled. If an older publication was retired above, nothing is advertised afterwards.
    if (!info) {
      (*daemon)->shutdown();
      return std::move(info).take_error();
    }
    if (auto registered = (*daemon)->register_service(*info); !registered) {
      (*daemon)->shutdown();
      return make_error("Failed to register mDNS service: " + registered.error());
    }
    s.published_ip = ipv4_text(*address);
  } else {
    // Nothing the LAN could reach is published: the refresh publishes once there is an address.
    log_mdns_action_warn("advertise_hub_no_lan_address", clinic_port(clinic_id, port) + " published=false");
    s.published_ip.clear();
  }
  // Filled only once no step can fail any more. advertised_at repeats the heartbeat sent in the
  // record, and the two flags at the end are what a later call tests for a recovery.
  s.daemon = std::move(*daemon);
  s.advertising = true;
  s.clinic_id = std::string(clinic_id);
  s.port = port;
  s.device_id = std::string(device_id);
  s.advertised_at = heartbeat;
  s.primary->store(published_primary);
  s.identity_unresolved = !resolved;
  s.advertised_keyless = keyless;
  log_mdns_info("mDNS: advertising hub on port " + std::to_string(port) + " for clinic '" + std::string(clinic_id) +
                "' as '" + name + "' (primary=" + log_flag(published_primary) + ", device_id=" + std::string(device_id) +
                ")");
  return {};
}

Status refresh_heartbeat(MdnsLock& lock) {
  std::lock_guard guard(lock.mutex);
  MdnsState& s = lock.value;
  if (!s.advertising || !s.daemon) return {};
  const std::uint64_t now = unix_now();
  const bool primary = s.primary->load();
  const bool host_capable = !s.identity_unresolved && !s.advertised_keyless;
  // The address is looked up again, so a changed LAN address reaches the record here.
  const std::optional<Ipv4> address = advertised_address(s);
  if (!address) {
    // No address the LAN could reach this hub at: the record is withdrawn, not left naming one.
    if (!s.published_ip.empty()) {
      (void)s.daemon->unregister(host_name());
      log_mdns_action_warn("advertise_hub_withdrawn_no_lan_address",
                           clinic_port(s.clinic_id, s.port) + " was=" + s.published_ip);
      // Emptied so that the goodbye goes out once and not at each later refresh. The responder and
      // advertising stay, so the first refresh that finds an address registers the record again.
      s.published_ip.clear();
    }
    return {};
  }
  auto info = build_service_info(*address, s.port, s.clinic_id, primary, s.device_id, now, host_capable);
  if (!info) return std::move(info).take_error();
  // On failure published_ip and advertised_at keep their old values, and the next refresh tries
  // again.
  if (auto registered = s.daemon->register_service(*info); !registered) {
    return make_error("Failed to re-register for heartbeat: " + registered.error());
  }
  const std::string text = ipv4_text(*address);
  if (text != s.published_ip) {
    log_mdns_action("advertise_hub_address", clinic_port(s.clinic_id, s.port) + " ip=" + text +
                                                 " was=" + (s.published_ip.empty() ? "none" : s.published_ip));
    s.published_ip = text;
  }
  s.advertised_at = now;
  return {};
}

void start_hub_announce_burst(shell::AppHandle& app, MdnsLock& state) {
  if (auto snapshot = announce_snapshot(state)) {
    // The task gets the snapshot by move and is not handed the discovery state.
    hub_announce_burst_task(app.runtime().io().get_executor(), std::move(*snapshot));
  }
}

}  // namespace morvid::mdns
