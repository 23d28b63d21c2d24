// One election step. Split brain: two fresh primaries of a clinic meet, the larger uptime wins,
// else the smaller device id, and the loser steps down remembering the winner. No live primary:
// the host-capable device whose id sorts first takes over a stale hub, unless the stale hub is
// outside every local /24 network, still answers the probe ladder, or this hub holds no clinic key.
// A device that cannot serve the LAN (its hub has no LAN address to listen on) neither takes the
// role nor keeps it against another primary: the others could not reach it.
// A pure function of the discovery record and its inputs; the loop publishes the outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/hub_record.h"
#include "mdns/ipv4.h"
#include "mdns/mdns_state.h"
#include "mdns/probes.h"

namespace morvid::mdns {

struct ElectionOutcome {
  enum class Kind { None, Promoted, DemotedByCollision, CollisionWon, Hold };
  Kind kind = Kind::None;
  std::string peer_device_id;  // the winner (DemotedByCollision) or the loser (CollisionWon)
  bool operator==(const ElectionOutcome&) const = default;
};

// The tag of the verdict line's "subsystem=".
inline constexpr std::string_view kVerdictTag = "native-mdns";

ElectionOutcome election_tick(MdnsLock& state, const std::vector<HubRecord>& records,
                              const std::vector<Ipv4>& local_addrs, std::uint64_t self_uptime,
                              std::optional<std::uint64_t> peer_uptime, ProbeLadderOutcome ladder,
                              bool serves_lan = true);

// The step of a hub that yielded to a collision's winner (the primary hint names it) when that
// winner no longer proves it holds the clinic key (it stopped, or was never a hub of the clinic):
// it takes the role back, as a takeover does (promote / reclaim-winner-unproven), unless it holds
// no clinic key (hold-keyless). One verdict line, like election_tick.
ElectionOutcome election_reclaim(MdnsLock& state, const PrimaryHint& winner, std::string_view why,
                                 bool serves_lan = true);

// The verdict line; afterwards last_verdict_seq holds seq.
void log_election_verdict(std::uint64_t seq, std::string_view decision, std::string_view reason);

// Incremented once per verdict (the value before the increment is the verdict's seq).
std::atomic<std::uint64_t>& verdict_seq();
std::atomic<std::uint64_t>& last_verdict_seq();

// Empty once Unicode white space is trimmed at both ends.
bool is_empty_device_id(std::string_view id);

}  // namespace morvid::mdns
