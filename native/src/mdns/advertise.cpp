#include "mdns/advertise.h"

#include <chrono>
#include <mutex>

#include "common/white_space.h"

namespace morvid::mdns {

namespace {
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}
}  // namespace

Status advertise_hub(MdnsLock& state, std::uint16_t port, std::string_view clinic_id, bool primary,
                     std::string_view device_id, bool host_capable) {
  std::lock_guard lock(state.mutex);
  MdnsState& s = state.value;
  const bool resolved = !is_blank(device_id);
  const bool keyless = s.keyless->load();
  if (s.advertising) {
    const bool identity_recovered = resolved && s.identity_unresolved;
    const bool keyless_recovered = !keyless && s.advertised_keyless;
    if (!identity_recovered && !keyless_recovered) return make_error(std::string(kAlreadyAdvertising));
    stop_advertising(s);
  }
  const bool published_primary = resolved && !keyless && primary;
  (void)host_capable;  // carried by the record once the responder publishes it
  s.advertising = true;
  s.clinic_id = std::string(clinic_id);
  s.device_id = std::string(device_id);
  s.port = port;
  s.advertised_at = unix_seconds();
  s.primary->store(published_primary);
  s.identity_unresolved = !resolved;
  s.advertised_keyless = keyless;
  return {};
}

Status refresh_heartbeat(MdnsLock& state) {
  std::lock_guard lock(state.mutex);
  (void)state.value.daemon;  // no publication is held by a responder yet
  return {};
}

void stop_advertising(MdnsState& s) {
  s.daemon.reset();
  s.clinic_id.clear();
  s.device_id.clear();
  s.advertised_at = 0;
  s.port = 0;
  s.advertising = false;
  s.collision_detected = false;
  s.identity_unresolved = false;
  s.advertised_keyless = false;
  s.primary->store(false);
}

void stop_advertising_locked(MdnsLock& state) {
  std::lock_guard lock(state.mutex);
  stop_advertising(state.value);
}

void start_hub_announce_burst(shell::AppHandle&, MdnsLock&) {}

}  // namespace morvid::mdns
