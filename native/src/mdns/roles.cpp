/*
 * Switches this hub between primary and secondary: the shared flag changes first, then the mDNS
 * record is registered again from it. Promotion passes two checks and ends with an announce burst,
 * while demotion clears the flag unconditionally and sends no burst.
 */
#include "mdns/roles.h"

#include "common/log.h"
#include "mdns/advertise.h"
#include "mdns/mdns_log.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"

namespace morvid::mdns {

Status promote_self(MdnsLock& state) {
  {
    // One lock spans both checks and the store, and it is released before refresh_heartbeat
    // receives the same state.
    std::lock_guard guard(state.mutex);
    if (!state.value.advertising) return make_error(std::string(kNotAdvertising));
    if (state.value.keyless->load()) return make_error(std::string(kKeylessPromote));
    state.value.primary->store(true);
  }
  // The record then carries whatever the flag holds at the moment of the refresh.
  if (auto refreshed = refresh_heartbeat(state); !refreshed) {
    // The flag stays set when the refresh fails; the caller gets the error and no burst follows.
    log_mdns_warn("mDNS promote_to_primary re-register failed: " + refreshed.error());
    return refreshed;
  }
  log_mdns_info(R"({"context":"mdns","action":"promote_to_primary"})");
  return {};
}

Status promote_to_primary(shell::AppHandle& app, BurstOptions burst) {
  MdnsLock& state = mdns_state(app);
  if (auto promoted = promote_self(state); !promoted) return promoted;
  // Taken after the promotion so that the burst carries the new role. Without a snapshot the
  // promotion still succeeds, just without a burst.
  if (auto snapshot = announce_snapshot(state)) {
    promote_announce_task(app.runtime().io().get_executor(), std::move(*snapshot), std::move(burst));
  }
  return {};
}

Status demote_to_secondary(shell::AppHandle& app) {
  MdnsLock& state = mdns_state(app);
  clear_primary_flag(state);
  if (auto refreshed = refresh_heartbeat(state); !refreshed) {
    log_mdns_warn("mDNS demote_to_secondary re-register failed: " + refreshed.error());
    return refreshed;
  }
  log::print_stdout(R"([Morvid] {"context":"mdns","action":"demote_to_secondary"})");
  return {};
}

}  // namespace morvid::mdns
