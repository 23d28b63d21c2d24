/*
 * Decides one step of the primary role per call and applies it to the shared mDNS state.
 * election_tick copies identity and role under the state mutex, judges the caller's records
 * without it, then locks again only to change the role. election_reclaim checks and changes under
 * one lock. Each return passes through verdict, which numbers and logs the decision.
 * heartbeat_pass calls one of the two per pass, then reads the last number and publishes the
 * outcome, so logging must come before the return.
 */
#include "mdns/election.h"

#include <algorithm>

#include "common/white_space.h"
#include "mdns/mdns_log.h"

namespace morvid::mdns {

namespace {

using Kind = ElectionOutcome::Kind;

ElectionOutcome verdict(std::string_view decision, std::string_view reason, ElectionOutcome outcome) {
  // fetch_add yields the value before the increment, so the first verdict carries seq 0 and the
  // next seq 1.
  log_election_verdict(verdict_seq().fetch_add(1), decision, reason);
  return outcome;
}

}  // namespace

std::atomic<std::uint64_t>& verdict_seq() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::atomic<std::uint64_t>& last_verdict_seq() {
  // Starts at 0, which is also the first verdict's number: a reading of 0 does not prove that a
  // verdict was logged.
  static std::atomic<std::uint64_t> value{0};
  return value;
}

bool is_empty_device_id(std::string_view id) { return is_blank(id); }

void log_election_verdict(std::uint64_t seq, std::string_view decision, std::string_view reason) {
  log_mdns_action("election-verdict", "subsystem=" + std::string(kVerdictTag) + " seq=" + std::to_string(seq) +
                                          " decision=" + std::string(decision) + " reason=" + std::string(reason));
  // Stored after the line is logged; heartbeat_pass puts this number in its dispatch line, which
  // ties the two log lines together.
  last_verdict_seq().store(seq);
}

ElectionOutcome election_tick(MdnsLock& lock, const std::vector<HubRecord>& records,
                              const std::vector<Ipv4>& local_addrs, std::uint64_t self_uptime,
                              std::optional<std::uint64_t> peer_uptime, ProbeLadderOutcome ladder,
                              bool serves_lan) {
  // 1. Snapshot.
  std::string clinic_id, own;
  bool primary = false;
  {
    std::lock_guard guard(lock.mutex);
    if (!lock.value.advertising) return verdict("none", "not-advertising", {});
    clinic_id = lock.value.clinic_id;
    own = lock.value.device_id;
    primary = lock.value.primary->load();
  }

  // 2. Clinic peers.
  std::vector<const HubRecord*> peers;
  for (const HubRecord& r : records) {
    // Pointers into the caller's vector, in its order; both scans for an opponent or a target
    // below take the first match, so record order matters.
    if (r.clinic_id == clinic_id) peers.push_back(&r);
  }
  if (peers.empty()) return verdict("none", "no-peers", {});

  // 3. Fresh primaries.
  std::vector<const HubRecord*> fresh_primaries;
  for (const HubRecord* r : peers) {
    if (!r->stale && r->is_primary) fresh_primaries.push_back(r);
  }

  if (primary) {
    // 4. Collision branch.
    if (is_empty_device_id(own)) {
      log_mdns_action_warn("election_tick_unarbitrable_self",
                      "self_id_empty=true fresh_primary_count=" + std::to_string(fresh_primaries.size()));
      return verdict("none", "terminal-none", {});
    }
    const HubRecord* opponent = nullptr;
    for (const HubRecord* r : fresh_primaries) {
      // A blank id can neither break a tie nor name a winner in the hint, so the record is passed
      // over and the next fresh primary is tried.
      if (is_empty_device_id(r->device_id)) {
        log_mdns_action_warn("election_tick_unarbitrable_primary",
                        "peer_ip=" + r->ip + " peer_port=" + std::to_string(r->port));
        continue;
      }
      if (r->device_id == own) continue;
      // peer_uptime was measured by the caller, so this must be the record it measured:
      // heartbeat_pass stops at the first primary that proves itself and leaves the failed ones
      // out of records.
      opponent = r;
      break;
    }
    if (opponent == nullptr) return verdict("none", "terminal-none", {});
    bool self_wins;
    if (!serves_lan) {
      // The others cannot reach this hub: it yields whatever the uptimes say.
      log_mdns_action_warn("election_tick_yield_no_lan", "self=" + own + " peer=" + opponent->device_id);
      self_wins = false;
    } else if (peer_uptime && *peer_uptime != self_uptime) {
      // With 500 s here and 300 s at the peer, this hub keeps the role.
      self_wins = self_uptime > *peer_uptime;
    } else {
      // Reached on equal uptimes or when the peer's could not be read. At 300 s each, "a" wins
      // over "b"; the comparison is strict, and own differs from the opponent's id by the scan
      // above.
      self_wins = own < opponent->device_id;
    }
    const std::string& winner = self_wins ? own : opponent->device_id;
    log_mdns_action_warn("election_tick_collision_arbitrated",
                    "self=" + own + " self_uptime=" + std::to_string(self_uptime) + " peer=" + opponent->device_id +
                        " peer_uptime=" + (peer_uptime ? std::to_string(*peer_uptime) : std::string("none")) +
                        " winner=" + winner + " self_demoted=" + log_flag(!self_wins));
    if (self_wins) {
      return verdict("none", "collision-split-brain-winner", {Kind::CollisionWon, opponent->device_id});
    }
    {
      std::lock_guard guard(lock.mutex);
      lock.value.primary->store(false);
      // Lock order is the state mutex, then the hint's, as in heartbeat_pass; the reverse order
      // could deadlock. The hint makes later passes ask this winner for its proof.
      std::lock_guard hint(lock.value.primary_hint->mutex);
      lock.value.primary_hint->value = PrimaryHint{opponent->device_id, opponent->ip, opponent->port};
    }
    log_mdns_action_warn("election_tick_collision_demote",
                    "self=" + own + " peer=" + opponent->device_id + " winner=" + opponent->device_id);
    return verdict("demote", "collision-demote", {Kind::DemotedByCollision, opponent->device_id});
  }

  // 5. Takeover branch.
  const bool any_stale = std::any_of(peers.begin(), peers.end(), [](const HubRecord* r) { return r->stale; });
  // Fresh peers that are not primary do not start a takeover by themselves: at least one stale
  // record is needed.
  if (!any_stale || !fresh_primaries.empty()) return verdict("none", "terminal-none", {});
  std::vector<std::string> ranked;
  for (const HubRecord* r : peers) {
    if (r->host_capable) ranked.push_back(r->device_id);
  }
  // Own id must be in the list for the rank to exist, and is added only when no record already
  // brought it.
  if (std::find(ranked.begin(), ranked.end(), own) == ranked.end()) ranked.push_back(own);
  std::sort(ranked.begin(), ranked.end());
  // With peers "a" and "c" and own id "b", the rank is 1 and this hub waits; with own id "a" it is
  // 0.
  const auto rank = static_cast<std::size_t>(std::find(ranked.begin(), ranked.end(), own) - ranked.begin());
  if (rank > 0) return verdict("none", "terminal-none", {});

  // Same choice as in heartbeat_pass, a stale primary before other stale records. Change both
  // together, or the ladder result would describe a different host.
  const HubRecord* target = nullptr;
  for (const HubRecord* r : peers) {
    if (r->stale && r->is_primary) {
      target = r;
      break;
    }
  }
  // any_stale held above, so this fallback finds a record and target is not null afterwards.
  if (target == nullptr) {
    for (const HubRecord* r : peers) {
      if (r->stale) {
        target = r;
        break;
      }
    }
  }
  if (!in_local_subnet24(target->ip, local_addrs)) {
    log_mdns_action_warn("election_tick_hold_partition", "self=" + own + " host_ip=" + target->ip + " no_lan_subnet_ip");
    return verdict("hold", "hold-partition", {Kind::Hold, {}});
  }
  // Only Alive holds the takeover back; every other ladder result lets it go on.
  if (ladder.kind == ProbeLadderOutcome::Kind::Alive) {
    log_mdns_action("election_tick_hold_incumbent_alive", "self=" + own + " host_ip=" + target->ip +
                                                              " host_port=" + std::to_string(target->port) +
                                                              " probe=" + std::to_string(ladder.probe) + "/3");
    return verdict("hold", "hold-incumbent-alive", {Kind::Hold, {}});
  }
  if (!serves_lan) {
    log_mdns_action_warn("election_tick_hold_no_lan", "self=" + own + " rank=" + std::to_string(rank));
    return verdict("hold", "hold-no-lan", {Kind::Hold, {}});
  }
  {
    std::unique_lock guard(lock.mutex);
    // Read under the same lock as the role write, so the check and the promotion form one step.
    if (lock.value.keyless->load()) {
      guard.unlock();
      log_mdns_action_warn("election_tick_hold_keyless", "self=" + own + " rank=" + std::to_string(rank));
      return verdict("hold", "hold-keyless", {Kind::Hold, {}});
    }
    lock.value.primary->store(true);
    std::lock_guard hint(lock.value.primary_hint->mutex);
    // A primary follows nobody; a hint left here would name a past winner once this hub is no
    // longer primary.
    lock.value.primary_hint->value.reset();
  }
  log_mdns_action("election_tick_self_promote", "self=" + own + " rank=" + std::to_string(rank));
  return verdict("promote", "self-promote", {Kind::Promoted, {}});
}

// Needs no records or ranking, since the caller has already found the winner unproven; winner and
// why only feed the log line.
ElectionOutcome election_reclaim(MdnsLock& lock, const PrimaryHint& winner, std::string_view why,
                                 bool serves_lan) {
  std::string own;
  {
    std::unique_lock guard(lock.mutex);
    if (!lock.value.advertising) return verdict("none", "not-advertising", {});
    own = lock.value.device_id;
    // Already primary: the role and the hint stay as they are, so a repeated call does no harm.
    if (lock.value.primary->load()) {
      guard.unlock();
      return verdict("none", "terminal-none", {});
    }
    if (lock.value.keyless->load()) {
      guard.unlock();
      // No ranking takes place here; the fixed rank=0 keeps the line in the form election_tick
      // logs.
      log_mdns_action_warn("election_tick_hold_keyless", "self=" + own + " rank=0");
      return verdict("hold", "hold-keyless", {Kind::Hold, {}});
    }
    if (!serves_lan) {
      guard.unlock();
      log_mdns_action_warn("election_tick_hold_no_lan", "self=" + own + " rank=0");
      return verdict("hold", "hold-no-lan", {Kind::Hold, {}});
    }
    lock.value.primary->store(true);
    std::lock_guard hint(lock.value.primary_hint->mutex);
    lock.value.primary_hint->value.reset();
  }
  log_mdns_action_warn("election_tick_reclaim", "self=" + own + " winner=" + winner.device_id + " winner_ip=" + winner.ip +
                                               " winner_port=" + std::to_string(winner.port) +
                                               " reason=" + std::string(why));
  // Same kind as a takeover, so heartbeat_pass publishes both alike; only the reason in the log
  // tells them apart.
  return verdict("promote", "reclaim-winner-unproven", {Kind::Promoted, {}});
}

}  // namespace morvid::mdns
