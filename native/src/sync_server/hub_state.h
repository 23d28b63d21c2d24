// The hub's command-side record (SyncHubState): one per process, registered empty at start-up
// behind one lock, filled by a hub start and emptied by the stop. Route handlers never touch it;
// they reach the same cells through their copy of SyncAppState. Lock order: SyncHubState before
// the document store and before the PIN slot; never together with the discovery lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "device_auth/keys.h"
#include "mdns/mdns_state.h"
#include "pairing_server/pairing_pin.h"
#include "shell/state_registry.h"
#include "sync_server/notice.h"

namespace morvid::shell {
class AppHandle;
}
namespace morvid::device_auth {
class ReplayGuard;
}

namespace morvid::sync_server {

class HubDocumentStore;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The clinic key pair derived from the clinic password; never the password itself.
struct ClinicKeys {
  device_auth::VerifyingKey verifying_key;
  device_auth::SigningKey signing_key;  // its seed is wiped when released
};

// The clinic-keys slot: read by every verified request, written only by key installation.
struct ClinicKeysSlot {
  mutable std::shared_mutex mutex;
  std::optional<ClinicKeys> keys;
};

// The current six-digit pairing PIN under its own lock.
using pairing_server::PairingPinSlot;

// How long the end of a hub waits for its server thread: the server's drain (5 s) and the last
// write of a connection cut after it.
inline constexpr std::chrono::seconds kServerEndWait{10};

struct SyncHubState {
  SyncHubState() = default;
  SyncHubState(const SyncHubState&) = delete;
  SyncHubState& operator=(const SyncHubState&) = delete;
  // A hub still running when its record goes (the end of the program) is stopped, and its server
  // thread, which reaches the application handle, is awaited.
  ~SyncHubState();

  std::optional<OneShotSender> server_shutdown;
  std::optional<OneShotSender> task_shutdown;
  std::string ip;
  std::string boot_nonce;
  std::string device_id;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::shared_ptr<HubDocumentStore> store;
  SharedFlag migrating;
  SharedFlag primary;
  SharedCounter open_streams;
  SharedCounter refusals;
  std::shared_ptr<device_auth::ReplayGuard> replay_guard;
  std::shared_ptr<ClinicKeysSlot> clinic_keys;
  SharedCounter key_generation;
  std::shared_ptr<PairingPinSlot> pairing_pin;
  // Where the running hub listens on the LAN, kept by its server (empty: 127.0.0.1 alone).
  std::shared_ptr<mdns::HubLanCell> lan;
  // Raised once the listeners of the running server are closed (so that the port is free).
  std::shared_ptr<Notice> listeners_closed;
  // Raised once the running server's thread has ended.
  std::shared_ptr<Notice> server_ended;
  std::uint16_t port = 0;
  bool running = false;
  bool schema_versions_declared = false;
};

using SyncHubLock = shell::Locked<SyncHubState>;

// The managed record (a missing registration is a programming error naming the type).
SyncHubLock& sync_hub_state(shell::AppHandle& app);

// Fires both stop signals and empties the record as a stop leaves it (schema_versions_declared
// is kept). Called with the lock held.
void clear_hub_record(SyncHubState& state);

}  // namespace morvid::sync_server
