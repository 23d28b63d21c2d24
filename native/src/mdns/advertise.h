// Publishing the hub over mDNS: the one definition of the hub's record (instance "morvid-hub" of
// "_morvid._tcp.local.", host name the same text, one IPv4 address, six TXT properties in fixed
// order), its publication, its refresh with a new heartbeat, its withdrawal, and the announce
// burst that follows the hub's start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "mdns/ipv4.h"
#include "mdns/mdns_daemon.h"
#include "mdns/mdns_state.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

inline constexpr std::string_view kAlreadyAdvertising = "Already advertising";

// The address the record carries for the hub's port (the hub's LAN address), looked up afresh
// at every registration.
Ipv4 record_address(std::uint16_t port);

// The TXT properties in their order: clinicId, v, heartbeat, primary, deviceId, hostCapable.
std::vector<std::pair<std::string, std::string>> hub_txt_properties(std::string_view clinic_id, bool primary,
                                                                     std::string_view device_id,
                                                                     std::uint64_t heartbeat, bool host_capable);

// Error: "Failed to create service info: " and the responder's text.
Result<ServiceInfo> build_service_info(std::uint16_t port, std::string_view clinic_id, bool primary,
                                       std::string_view device_id, std::uint64_t heartbeat, bool host_capable);

// Takes the discovery lock for its whole run. While advertising, publishes again only when a
// device identity or the clinic key has arrived since (else "Already advertising"). The primary
// and host-capable claims are dropped when the trimmed device id is empty or the hub is keyless;
// the shared primary flag is set to the published primary claim. Other errors: "Failed to create
// mDNS daemon: ...", "Failed to create service info: ...", "Failed to register mDNS service: ...".
Status advertise_hub(MdnsLock& state, std::uint16_t port, std::string_view clinic_id, bool primary,
                     std::string_view device_id, bool host_capable);

// Re-registers the held record with a new heartbeat and the current primary flag; takes the lock
// itself; nothing when not advertising. Error: a build failure, or "Failed to re-register for
// heartbeat: ...".
Status refresh_heartbeat(MdnsLock& state);

// With the discovery lock held: withdraws the publication (goodbye, then the responder's
// shutdown, neither awaited) and clears the advertised identity, port, heartbeat and flags
// (collision included) and the shared primary flag; the primary hint and the keyless flag stay.
// The responder's handle comes back for the caller to let go once the lock is released: the last
// handle of the process's mDNS socket waits for its thread, and the release is not awaited under
// the discovery lock.
[[nodiscard]] std::shared_ptr<Daemon> stop_advertising(MdnsState& state);
// The same, taking the lock itself.
void stop_advertising_locked(MdnsLock& state);

// The hub start's announce burst of what is advertised (nothing without a snapshot), on the
// shared runtime.
void start_hub_announce_burst(shell::AppHandle& app, MdnsLock& state);

}  // namespace morvid::mdns
