// Publishing the hub over mDNS: the one definition of the hub's record (instance "morvid-hub" of
// "_morvid._tcp.local.", host name the same text, one IPv4 address, six TXT properties in fixed
// order), its publication, its refresh with a new heartbeat, its withdrawal, and the announce
// burst that follows the hub's start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The address a record of this device carries, with the discovery lock held: while this device
// runs a hub, the LAN address that hub listens on, none while it has none (127.0.0.1 alone);
// without a hub, the machine's LAN address (looked up afresh), none when it has none. Under
// MORVID_TEST that is 127.0.0.1.
std::optional<Ipv4> advertised_address(const MdnsState& state);
// The same test for the election: whether this device can serve the clinic's LAN as its hub.
bool serves_lan(MdnsLock& state);

// The hub's LAN cell, attached by the hub's start before it advertises and detached by its stop
// (only the cell it attached: a later hub's stays). While attached, the hub is published at the
// cell's address alone.
void attach_hub_lan(MdnsLock& state, std::shared_ptr<HubLanCell> cell);
void detach_hub_lan(MdnsLock& state, const std::shared_ptr<HubLanCell>& cell);
bool hub_lan_attached(MdnsLock& state, const std::shared_ptr<HubLanCell>& cell);

// The TXT properties in their order: clinicId, v, heartbeat, primary, deviceId, hostCapable.
std::vector<std::pair<std::string, std::string>> hub_txt_properties(std::string_view clinic_id, bool primary,
                                                                     std::string_view device_id,
                                                                     std::uint64_t heartbeat, bool host_capable);

// Error: "Failed to create service info: " and the responder's text.
Result<ServiceInfo> build_service_info(const Ipv4& address, std::uint16_t port, std::string_view clinic_id,
                                       bool primary, std::string_view device_id, std::uint64_t heartbeat,
                                       bool host_capable);

// Takes the discovery lock for its whole run. With no address to give (advertised_address), the
// hub counts as advertising but nothing is published until a refresh finds one (a warning line
// says so). While advertising, publishes again only when a
// device identity or the clinic key has arrived since (else "Already advertising"). The primary
// and host-capable claims are dropped when the trimmed device id is empty or the hub is keyless;
// the shared primary flag is set to the published primary claim. Other errors: "Failed to create
// mDNS daemon: ...", "Failed to create service info: ...", "Failed to register mDNS service: ...".
Status advertise_hub(MdnsLock& state, std::uint16_t port, std::string_view clinic_id, bool primary,
                     std::string_view device_id, bool host_capable);

// Re-registers the held record with a new heartbeat, the current primary flag and the address of
// advertised_address; takes the lock itself; nothing when not advertising. With no address to
// give, the record is withdrawn (a goodbye) until there is one again. Error: a build failure, or
// "Failed to re-register for heartbeat: ...".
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
