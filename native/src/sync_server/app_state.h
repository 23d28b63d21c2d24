// The records the hub's HTTP application serves: SyncAppState for the sync routes and the request
// verification layer, PairingAppState for the pairing routes (only when the hub started with a
// clinic password that is not blank). Both are built once per hub start and copied for every
// request; a copy duplicates the texts and flags and shares every handle.
#pragma once

#include <memory>
#include <string>

#include "mdns/mdns_state.h"
#include "pairing_server/pairing_state.h"
#include "sync_server/document_store.h"
#include "sync_server/hub_state.h"
#include "sync_server/rate_limiter.h"
#include "sync_server/unverified_bodies.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::sync_server {

// Push and pull limits, first per verified device, so that one device at its limit never slows
// another: pushes one cell per 10 ms with a burst of 1000 (what one device sees is what every
// device shared before), pulls one per 2 ms with a burst of 2000 (a first sync pulls pages of 10
// at well under that). The limits over every device are a last resort, five devices' worth.
// Before a request is verified only its source address is known: each address has a budget of
// one request per ms with a burst of 4000 over the five collection routes.
inline constexpr std::chrono::milliseconds kDevicePushCellPeriod{10};
inline constexpr std::uint32_t kDevicePushBurst = 1000;
inline constexpr std::chrono::milliseconds kPushCellPeriod{2};
inline constexpr std::uint32_t kPushBurst = 5000;
inline constexpr std::chrono::milliseconds kDevicePullCellPeriod{2};
inline constexpr std::uint32_t kDevicePullBurst = 2000;
inline constexpr std::chrono::microseconds kPullCellPeriod{400};
inline constexpr std::uint32_t kPullBurst = 10000;
inline constexpr std::chrono::milliseconds kAddressCellPeriod{1};
inline constexpr std::uint32_t kAddressBurst = 4000;
// Pair-start limiter: one cell per 200 ms, burst 10.
inline constexpr std::chrono::milliseconds kPairStartCellPeriod{200};
inline constexpr std::uint32_t kPairStartBurst = 10;

// The limits of the collection routes; each budget is shared by every copy of the state.
struct RequestLimits {
  std::shared_ptr<KeyedGcraLimiter> address =
      std::make_shared<KeyedGcraLimiter>(kAddressCellPeriod, kAddressBurst);
  std::shared_ptr<KeyedGcraLimiter> device_push =
      std::make_shared<KeyedGcraLimiter>(kDevicePushCellPeriod, kDevicePushBurst);
  std::shared_ptr<KeyedGcraLimiter> device_pull =
      std::make_shared<KeyedGcraLimiter>(kDevicePullCellPeriod, kDevicePullBurst);
  std::shared_ptr<GcraLimiter> pull = std::make_shared<GcraLimiter>(kPullCellPeriod, kPullBurst);
};

struct SyncAppState {
  std::shared_ptr<HubDocumentStore> store;
  std::shared_ptr<ChangeSender> changes;
  SharedCounter stream_count;
  std::shared_ptr<DeviceCountSender> device_counts;
  std::string clinic_id;
  std::shared_ptr<GcraLimiter> push_limiter;  // over every device
  RequestLimits limits;
  std::shared_ptr<UnverifiedBodyBudget> unverified_bodies = std::make_shared<UnverifiedBodyBudget>();
  SharedFlag migrating;
  SharedFlag primary;  // discovery's own cell
  std::string device_id;
  mdns::SharedPrimaryHint primary_hint;  // discovery's own cell
  std::shared_ptr<ClinicKeysSlot> clinic_keys;
  std::shared_ptr<const SchemaVersions> schema_versions;
  bool schema_versions_declared = false;
  std::shared_ptr<device_auth::ReplayGuard> replay_guard;
  SharedCounter refusals;
  // Where the hub listens on the LAN now (the server keeps it); the status's "ip".
  std::shared_ptr<mdns::HubLanCell> lan_address;
};

struct PairingAppState {
  pairing_server::PairingInnerHandle pairing;
  std::string clinic_id;
  std::shared_ptr<GcraLimiter> pair_start_limiter;
  shell::AppHandle* app = nullptr;
  SecretBytes db_password;  // exactly as the start was given it; wiped as each copy goes
  std::shared_ptr<PairingPinSlot> pin;
};

}  // namespace morvid::sync_server
