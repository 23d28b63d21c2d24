#include "mdns/heartbeat.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/white_space.h"
#include "mdns/advertise.h"
#include "mdns/election.h"
#include "mdns/mdns_events.h"
#include "mdns/mdns_log.h"
#include "mdns/mdns_state.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync_server/hub_status.h"

namespace morvid::mdns {

namespace asio = boost::asio;

namespace {

// Runs one asynchronous step on the shared runtime while this thread waits for it.
template <class T>
T run_step(shell::AppHandle& app, asio::awaitable<T> step) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(app.runtime().io(), std::move(step), [done](std::exception_ptr e, T value) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value(std::move(value));
    }
  });
  return result.get();
}

std::uint64_t default_hub_uptime(shell::AppHandle&);

std::optional<std::string> own_hub_instance(shell::AppHandle& app, const HeartbeatOptions& o) {
  if (o.own_hub_instance) return o.own_hub_instance(app);
  const sync_server::HubStatus status = sync_server::hub_status_snapshot(app);
  if (!status.running || status.boot_nonce.empty()) return std::nullopt;
  return status.boot_nonce;
}

void log_peer_unproven(const HubRecord& r, const std::string& reason) {
  log_mdns_action_limited_warn("election_peer_unproven", "election_peer_unproven",
                          "peer=" + r.device_id + " ip=" + r.ip + " port=" + std::to_string(r.port) +
                              " reason=" + reason);
}

// Asks the winner for its proof up to as many times as the probe ladder probes, the same spacing
// apart; none when it gave it, else the last reason.
asio::awaitable<std::optional<std::string>> winner_proof_ladder(HeartbeatOptions o, PrimaryHint winner,
                                                                std::string clinic_id,
                                                                std::optional<std::string> own_instance) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string reason;
  for (unsigned k = 1; k <= o.probes.ladder_probes; ++k) {
    const auto started = std::chrono::steady_clock::now();
    auto proving = o.prove_peer(winner.ip, winner.port, clinic_id, own_instance);
    PeerProof proof = co_await std::move(proving);
    // Both sides of a split brain can step down in one pass when one of them could not read the
    // other's uptime: a winner that has yielded too is asked no more, so the two take the role
    // back and meet again.
    if (proof.proven && !proof.claims_primary) co_return std::string("the winner is no longer primary");
    // Proven, or this device cannot tell: the winner keeps the role.
    if (proof.proven || !proof.checkable) co_return std::nullopt;
    reason = std::move(proof.reason);
    if (k < o.probes.ladder_probes) {
      timer.expires_at(started + o.probes.ladder_spacing);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return reason;
}

}  // namespace

void heartbeat_pass(shell::AppHandle& app, const HeartbeatOptions& o) {
  MdnsLock& lock = mdns_state(app);
  // 2. Only an advertising hub works.
  {
    std::lock_guard guard(lock.mutex);
    if (!lock.value.advertising) return;
  }
  // 3. Both legs.
  CollectResult collected = run_step(app, collect_hubs_parallel(app.runtime(), o.collect));
  if (!collected.udp_ok) {
    log_mdns_warn("mDNS+UDP election browse: UDP leg unavailable this tick (running on mDNS-only results this pass)");
  }
  // 4. Own identity and role.
  std::string clinic_id, own;
  bool primary = false;
  {
    std::lock_guard guard(lock.mutex);
    clinic_id = lock.value.clinic_id;
    own = lock.value.device_id;
    primary = lock.value.primary->load();
  }
  // 5. Election inputs.
  std::uint64_t self_uptime = 0;
  std::optional<std::uint64_t> peer_uptime;
  ProbeLadderOutcome ladder;
  std::optional<HubRecord> opponent;
  std::vector<const HubRecord*> peers;
  for (const HubRecord& r : collected.records) {
    if (r.clinic_id == clinic_id) peers.push_back(&r);
  }
  // Records of peers that failed their proof: left out of this pass's election.
  std::vector<const HubRecord*> unproven;
  std::optional<PrimaryHint> yielded_to;
  std::optional<std::string> winner_gone;  // why the winner this hub yielded to no longer counts
  if (primary) {
    if (!is_blank(own)) {
      // The opponent is the first fresh primary that proves it holds the clinic key; one that
      // cannot is ignored (its announcements may be forged).
      const std::optional<std::string> own_instance = own_hub_instance(app, o);
      unsigned proofs = 0;
      for (const HubRecord* r : peers) {
        if (r->stale || !r->is_primary || is_blank(r->device_id) || r->device_id == own) continue;
        std::string reason = "not asked this pass (proof limit)";
        if (proofs < o.max_peer_proofs) {
          ++proofs;
          const PeerProof proof = run_step(app, o.prove_peer(r->ip, r->port, clinic_id, own_instance));
          if (proof.proven) {
            opponent = *r;
            break;
          }
          reason = proof.reason;
        }
        log_peer_unproven(*r, reason);
        unproven.push_back(r);
      }
    }
    if (opponent) {
      self_uptime = o.hub_uptime ? o.hub_uptime(app) : default_hub_uptime(app);
      peer_uptime = run_step(app, probe_hub_status(opponent->ip, clinic_id, opponent->port));
    }
  } else {
    {
      std::lock_guard guard(lock.mutex);
      std::lock_guard hint(lock.value.primary_hint->mutex);
      yielded_to = lock.value.primary_hint->value;
    }
    // A hub that yielded to a collision's winner asks the winner for its proof on every pass and
    // takes the role back once the winner no longer gives it.
    if (yielded_to) winner_gone = run_step(app, winner_proof_ladder(o, *yielded_to, clinic_id, own_hub_instance(app, o)));
    const bool fresh_primary = std::any_of(peers.begin(), peers.end(), [](const HubRecord* r) {
      return !r->stale && r->is_primary;
    });
    if (!fresh_primary && !winner_gone) {
      const HubRecord* target = nullptr;
      for (const HubRecord* r : peers) {
        if (r->stale && r->is_primary) {
          target = r;
          break;
        }
      }
      if (!target) {
        for (const HubRecord* r : peers) {
          if (r->stale) {
            target = r;
            break;
          }
        }
      }
      if (target && !target->ip.empty() && target->port != 0) {
        ladder = run_step(app, election_tick_probe_ladder(target->ip, target->port, o.probes));
      }
    }
  }
  // 6.-7. One election step.
  const std::vector<Ipv4> local_addrs = o.local_addrs();
  std::vector<HubRecord> considered;
  for (const HubRecord& r : collected.records) {
    if (std::find(unproven.begin(), unproven.end(), &r) == unproven.end()) considered.push_back(r);
  }
  const bool lan = o.serves_lan ? o.serves_lan(app) : serves_lan(lock);
  const ElectionOutcome outcome =
      winner_gone ? election_reclaim(lock, *yielded_to, *winner_gone, lan)
                  : election_tick(lock, considered, local_addrs, self_uptime, peer_uptime, ladder, lan);
  // 8. Publish the outcome; undelivered events are dropped.
  using Kind = ElectionOutcome::Kind;
  const std::string seq = std::to_string(last_verdict_seq().load());
  switch (outcome.kind) {
    case Kind::None:
      log_mdns_action("election-tick-dispatch", "seq=" + seq + " decision=none event=none-published");
      break;
    case Kind::Hold:
      log_mdns_action("election-tick-dispatch", "seq=" + seq + " decision=hold event=none-published");
      break;
    case Kind::Promoted: {
      std::string promoted_clinic;
      {
        std::lock_guard guard(lock.mutex);
        promoted_clinic = lock.value.clinic_id;
      }
      (void)emit_election_promote(app, promoted_clinic);
      break;
    }
    case Kind::DemotedByCollision:
      (void)emit_split_brain(app, outcome.peer_device_id, true);
      // The winner is the opponent, whose address proved the clinic key in this very pass: the
      // web UI stops its hub and follows it there without looking for it again.
      (void)emit_election_demote(app, outcome.peer_device_id, opponent ? opponent->ip : std::string(),
                                 opponent ? opponent->port : 0);
      break;
    case Kind::CollisionWon:
      (void)emit_split_brain(app, outcome.peer_device_id, false);
      break;
  }
  // 9. Refresh the record.
  if (auto refreshed = refresh_heartbeat(lock); !refreshed) {
    log_mdns_warn("mDNS heartbeat refresh failed: " + refreshed.error());
    (void)emit_mdns_error(app, refreshed.error(), "heartbeat");
  }
  // 10. One announcement.
  const auto executor = app.runtime().io().get_executor();
  if (auto snapshot = announce_snapshot(lock)) udp_announce_task(executor, std::move(*snapshot), o.announce);
  // 11. The answer burst of a primary that just met another.
  if (auto snapshot = announce_snapshot(lock); snapshot && snapshot->primary && opponent) {
    const std::uint64_t last = last_announce_burst_at().load();
    const std::uint64_t now = o.clock();
    const std::uint64_t since = now >= last ? now - last : 0;
    if (last == 0 || (now != 0 && since >= o.answer_burst_cooldown_seconds)) {
      log_mdns_action("discovery-answer-burst-triggered", "peer_device_id=" + opponent->device_id);
      answer_burst_task(executor, std::move(*snapshot), o.answer_burst);
    }
  }
}

struct HeartbeatLoop::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  // Sleeps for the period first; false once stopped.
  bool sleep(std::chrono::milliseconds period) {
    std::unique_lock l(mutex);
    return !cv.wait_for(l, period, [&] { return stop; });
  }
};

namespace {

void name_thread() {
  // The OS keeps 15 bytes of a thread's name: "morvid-mdns-hea" of "morvid-mdns-heartbeat".
  pthread_setname_np(pthread_self(), std::string("morvid-mdns-heartbeat").substr(0, 15).c_str());
}

void mdns_election_thread(shell::AppHandle& app, const HeartbeatOptions& options, HeartbeatLoop::Impl* control) {
  for (;;) {
    if (control) {
      if (!control->sleep(options.period)) return;
    } else {
      std::this_thread::sleep_for(options.period);
    }
    heartbeat_pass(app, options);
  }
}

std::uint64_t default_hub_uptime(shell::AppHandle& app) { return sync_server::hub_status_snapshot(app).uptime_seconds; }

}  // namespace

HeartbeatLoop::HeartbeatLoop(shell::AppHandle& app, HeartbeatOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([&app, options = std::move(options), impl = impl_.get()] {
    name_thread();
    mdns_election_thread(app, options, impl);
  });
}

HeartbeatLoop::~HeartbeatLoop() {
  {
    std::lock_guard l(impl_->mutex);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status start_heartbeat_thread(shell::AppHandle& app) { return start_heartbeat_thread(app, HeartbeatOptions{}); }

Status start_heartbeat_thread(shell::AppHandle& app, HeartbeatOptions options) {
  try {
    std::thread([&app, options = std::move(options)] {
      name_thread();
      mdns_election_thread(app, options, nullptr);
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.code().message());
  }
  return {};
}

}  // namespace morvid::mdns
