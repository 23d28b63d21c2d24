// The discovery heartbeat: the thread "morvid-mdns-heartbeat" that, while this device advertises
// its hub, runs one pass about every 30 s: hear the hubs on both legs, measure what the election
// needs, run one election step, publish its outcome, refresh the mDNS heartbeat and send one UDP
// announcement (and an answer burst when this primary just met another, at most once per 90 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "mdns/clock.h"
#include "mdns/collect.h"
#include "mdns/ipv4.h"
#include "mdns/peer_proof.h"
#include "mdns/probes.h"
#include "mdns/udp_announce.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::mdns {

// The specified values are the defaults; tests and the lab shorten them.
struct HeartbeatOptions {
  std::chrono::milliseconds period{30000};
  CollectOptions collect;
  ProbeOptions probes;
  BurstOptions answer_burst;
  AnnounceOptions announce;
  std::uint64_t answer_burst_cooldown_seconds = 90;
  UnixClock clock = unix_now;
  // This hub's uptime in whole seconds (the hub's status snapshot); default: the hub's.
  std::function<std::uint64_t(shell::AppHandle&)> hub_uptime;
  std::function<std::vector<Ipv4>()> local_addrs = local_ipv4_addrs;
  // The proof a peer primary gives before this hub yields to it, and that the winner of a lost
  // collision keeps giving while this hub stays yielded (the signed request by default).
  std::function<boost::asio::awaitable<PeerProof>(std::string ip, std::uint16_t port, std::string clinic_id,
                                                  std::optional<std::string> own_instance_id)>
      prove_peer = prove_peer_clinic_key;
  // The instance id (boot nonce) of the hub this device runs, none when it runs none; default:
  // the hub's status.
  std::function<std::optional<std::string>(shell::AppHandle&)> own_hub_instance;
  // Peers asked for their proof in one pass; the rest are left out of that pass's election.
  unsigned max_peer_proofs = 3;
  // Whether this device can serve the clinic's LAN as its hub; default: serves_lan (advertise.h).
  std::function<bool(shell::AppHandle&)> serves_lan;
};

// Starts the thread and returns at once (it is never joined). Fails only when the thread cannot
// be created, with the system's error text; the setup hook then stops with "Failed to spawn
// heartbeat thread: " and that text.
Status start_heartbeat_thread(shell::AppHandle& app);
Status start_heartbeat_thread(shell::AppHandle& app, HeartbeatOptions options);

// A heartbeat loop that can be stopped: for tests and the headless node, whose application
// handle does not live as long as the process. Stopping waits for the pass in progress.
class HeartbeatLoop {
 public:
  HeartbeatLoop(shell::AppHandle& app, HeartbeatOptions options);
  ~HeartbeatLoop();
  HeartbeatLoop(const HeartbeatLoop&) = delete;
  HeartbeatLoop& operator=(const HeartbeatLoop&) = delete;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One pass of the loop (every step after the sleep). Exposed for tests.
void heartbeat_pass(shell::AppHandle& app, const HeartbeatOptions& options);

}  // namespace morvid::mdns
