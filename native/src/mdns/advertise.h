// Publication of the hub over mDNS as far as the hub relies on it today: what is advertised is
// recorded in MdnsState and the shared primary flag follows the published claim. The responder
// that puts the record on the network, its log lines and the announce burst's datagrams come with
// the discovery work; until then nothing here sends anything.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "mdns/mdns_state.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

inline constexpr std::string_view kAlreadyAdvertising = "Already advertising";

// Takes the discovery lock itself. While advertising, registers again only when a device
// identity or the clinic key has arrived since (else "Already advertising"). The primary and
// host-capable claims are dropped when the trimmed device id is empty or the hub is keyless; the
// shared primary flag is set to the published primary claim.
Status advertise_hub(MdnsLock& state, std::uint16_t port, std::string_view clinic_id, bool primary,
                     std::string_view device_id, bool host_capable);

// Re-publishes the advertised record with a fresh heartbeat; takes the lock itself. Without a
// responder holding a publication there is nothing to refresh, which succeeds.
Status refresh_heartbeat(MdnsLock& state);

// With the discovery lock held: withdraws the publication and clears the advertised identity,
// port, heartbeat and flags (collision included) and the shared primary flag; the primary hint
// and the keyless flag stay.
void stop_advertising(MdnsState& state);
// The same, taking the lock itself.
void stop_advertising_locked(MdnsLock& state);

// The hub start's announce burst of what is advertised; nothing is sent yet.
void start_hub_announce_burst(shell::AppHandle& app, MdnsLock& state);

}  // namespace morvid::mdns
