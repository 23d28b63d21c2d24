/*
 * Starts a hub instance and handles what its server reports afterwards. A start checks for
 * refusals, builds fresh shared state, launches the server, advertises it and only then publishes
 * the instance in the locked hub record. The HTTP application and the record share the same flags,
 * counters and key slot, which is how later commands reach a running server. Two callbacks come
 * back from the server, one for its death and one for a LAN change; each first checks that its
 * instance is still the current one.
 */
#include "sync_server/hub_start.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "device_auth/replay_guard.h"
#include "mdns/advertise.h"
#include "mdns/clock.h"
#include "mdns/udp_announce.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync_server/app_state.h"
#include "sync_server/clinic_keys.h"
#include "sync_server/hub_app.h"
#include "sync_server/lan_address.h"
#include "sync_server/server_thread.h"

namespace morvid::sync_server {

namespace {

constexpr std::string_view kLogTarget = "morvid_lib::sync_server";
constexpr std::uint64_t kLanChangeBurstCooldownSeconds = 90;

// The server of this instance ended on its own: the hub counts as not running and the web UI
// hears it, unless the record already belongs to another start or a stop.
void on_server_died(shell::AppHandle& app, const std::string& boot_nonce, const std::shared_ptr<mdns::HubLanCell>& lan,
                    const std::string& reason) {
  // Carries the decision out of the locked block, so that advertising, logging and the event run
  // without the hub lock.
  bool cleared = false;
  {
    SyncHubLock& hub = sync_hub_state(app);
    std::lock_guard lock(hub.mutex);
    // The boot nonce identifies the instance. A late report from an old server finds another
    // nonce, or no running hub, and must leave the record and the advertising alone.
    if (hub.value.running && hub.value.boot_nonce == boot_nonce) {
      clear_hub_record(hub.value);
      cleared = true;
    }
  }
  if (!cleared) return;
  mdns::stop_advertising_locked(mdns::mdns_state(app));
  mdns::detach_hub_lan(mdns::mdns_state(app), lan);
  // The reason may hold bytes that are not valid UTF-8, on which the default dump throws; the
  // replace handler substitutes them and the line still gets written.
  log::error(kLogTarget, "[Morvid] " + nlohmann::ordered_json{{"context", "sync-hub"},
                                                              {"action", "server-died"},
                                                              {"detail", reason}}
                                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  (void)emit_message_event(app, "hub-error", "Sync hub stopped: " + reason);
}

// The hub's LAN listener moved (the link came back, the address changed) or went: the record
// and the announcements follow at once, not at the next heartbeat pass.
void on_lan_changed(shell::AppHandle& app, const std::weak_ptr<mdns::HubLanCell>& weak, const std::string& lan_ip) {
  const std::shared_ptr<mdns::HubLanCell> cell = weak.lock();
  mdns::MdnsLock& discovery = mdns::mdns_state(app);
  // Drops a report from an instance whose cell discovery no longer holds, for example after a stop
  // has detached it.
  if (!mdns::hub_lan_attached(discovery, cell)) return;
  if (Status refreshed = mdns::refresh_heartbeat(discovery); !refreshed) {
    log::warn(kLogTarget, "[Morvid] mDNS heartbeat refresh failed: " + refreshed.error());
  }
  // An empty address means the LAN listener went away: the heartbeat has been refreshed above, but
  // there is no address to announce.
  if (lan_ip.empty()) return;
  // A burst for the others' collection windows, unless one ran lately (a flapping link must not
  // pile bursts up): then one announcement.
  const std::uint64_t last = mdns::last_announce_burst_at().load();
  const std::uint64_t now = mdns::unix_now();
  // Zero means no burst has run yet, and now < last catches a clock that was set back before the
  // unsigned subtraction could wrap. With the last burst at 1000, a change at 1060 gives 60 and
  // sends one announcement, while 1090 gives 90 and starts a burst.
  if (last == 0 || now < last || now - last >= kLanChangeBurstCooldownSeconds) {
    mdns::start_hub_announce_burst(app, discovery);
  } else if (auto snapshot = mdns::announce_snapshot(discovery)) {
    mdns::udp_announce_task(app.runtime().io().get_executor(), std::move(*snapshot));
  }
}

}  // namespace

Status emit_message_event(shell::AppHandle& app, std::string_view event, std::string message) {
  return app.emit(event, nlohmann::json{{"message", std::move(message)}});
}

// Steps that can fail come before the record is published, so an error return leaves the record as
// it was. The caller gets a status built from the published record on success.
Result<HubStatus> start_sync_hub_inner(shell::AppHandle& app, StartHubArgs args, StartHubOptions options) {
  // 1-3. Port, clinic id, declared schema versions, LAN address.
  const std::uint16_t port = args.port.value_or(kDefaultHubPort);
  const std::string clinic_id = args.clinic_id.value_or(std::string(kDefaultClinicId));
  // Remembered separately because value_or below turns both a missing map and an empty one into an
  // empty map.
  const bool declared = args.declared_schema_versions.has_value();
  auto schema_versions =
      std::make_shared<const SchemaVersions>(std::move(args.declared_schema_versions).value_or(SchemaVersions{}));
  // The address found at start goes into the store and the record as a fixed value; later moves
  // are followed through the LAN cell instead.
  const std::string ip = detect_lan_ip(port).ip;

  // 4-6. Refusals.
  mdns::MdnsLock& discovery = mdns::mdns_state(app);
  bool collision = false;
  {
    // The flag is copied out so that the lock is free again before the event is sent and discovery
    // is used further.
    std::lock_guard lock(discovery.mutex);
    collision = discovery.value.collision_detected;
  }
  mdns::SharedFlag primary = mdns::shared_primary_flag(discovery);
  mdns::SharedPrimaryHint primary_hint = mdns::shared_primary_hint(discovery);
  if (collision) {
    (void)emit_message_event(app, "hub-error", std::string(kCollisionRefusal));
    return make_error(std::string(kCollisionRefusal));
  }
  SyncHubLock& hub = sync_hub_state(app);
  {
    std::lock_guard lock(hub.mutex);
    if (hub.value.running) return make_error(std::string(kAlreadyRunningRefusal));
  }

  // 7-13. The instance's records.
  const auto store_started = std::chrono::steady_clock::now();
  // A new store, and with it a new boot nonce, belongs to each start; the death callback relies on
  // that to tell instances apart.
  auto store = std::make_shared<HubDocumentStore>(StoreStartValues{ip, generate_boot_nonce(), store_started, port});
  SyncAppState state;
  state.store = store;
  state.changes = std::make_shared<ChangeSender>(kChangeBroadcastCapacity);
  state.stream_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.device_counts = std::make_shared<DeviceCountSender>(kDeviceCountBroadcastCapacity);
  state.clinic_id = clinic_id;
  state.push_limiter = std::make_shared<GcraLimiter>(kPushCellPeriod, kPushBurst);
  state.migrating = std::make_shared<std::atomic<bool>>(false);
  state.primary = primary;
  state.device_id = args.device_id.value_or(std::string());
  state.primary_hint = primary_hint;
  state.clinic_keys = std::make_shared<ClinicKeysSlot>();
  state.schema_versions = schema_versions;
  state.schema_versions_declared = declared;
  state.replay_guard = std::make_shared<device_auth::ReplayGuard>();
  state.refusals = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto lan_cell = std::make_shared<mdns::HubLanCell>();
  state.lan_address = lan_cell;
  DerivedClinicKeys derived = derive_clinic_keys(args.db_password);
  // Noted before the keys are moved into the slot. A hub without keys still starts, and
  // supply_clinic_keys can fill the same slot later.
  const bool keyless = !derived.keys.has_value();
  state.clinic_keys->keys = std::move(derived.keys);
  auto key_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  // 14-15. Pairing only with a clinic password that is not blank.
  std::optional<PairingAppState> pairing;
  std::shared_ptr<PairingPinSlot> pin_slot;
  // Pairing is settled here for the life of the instance: the routes are built once, so keys
  // supplied later do not add them.
  if (!derived.password.empty()) {
    pin_slot = std::make_shared<PairingPinSlot>(pairing_server::generate_pairing_pin());
    pairing.emplace();
    // The pairing state belongs to the application and is only shared here, so it outlasts a
    // single hub.
    pairing->pairing = app.state<shell::SharedLocked<pairing_server::PairingInner>>().handle;
    pairing->clinic_id = clinic_id;
    pairing->pair_start_limiter = std::make_shared<GcraLimiter>(kPairStartCellPeriod, kPairStartBurst);
    // A raw pointer, as in the callbacks below: the application must outlive the server thread,
    // which is why the stop at exit waits for that thread to end.
    pairing->app = &app;
    pairing->db_password = derived.password;
    pairing->pin = pin_slot;
  } else {
    log::print_stdout(R"([Morvid] {"context":"start_sync_hub","action":"pairing-disabled-no-password"})");
  }

  // 16-18. The application, the listeners and the server thread.
  const std::string boot_nonce = store->boot_nonce();
  const std::string device_id = state.device_id;
  SharedFlag migrating = state.migrating;
  SharedCounter open_streams = state.stream_count;
  SharedCounter refusals = state.refusals;
  auto replay_guard = state.replay_guard;
  auto clinic_keys = state.clinic_keys;
  auto application = build_hub_app(std::move(state), std::move(pairing));
  shell::AppHandle* app_ptr = &app;
  LanFollowOptions follow;
  follow.period = options.lan_follow_period;
  // The weak pointer means this callback does not itself keep the LAN cell alive.
  follow.on_change = [app_ptr, weak = std::weak_ptr<mdns::HubLanCell>(lan_cell)](const std::string& lan_ip) {
    on_lan_changed(*app_ptr, weak, lan_ip);
  };
  auto started = start_sync_server(
      port, std::move(application),
      [app_ptr, boot_nonce, lan_cell](const std::string& reason) { on_server_died(*app_ptr, boot_nonce, lan_cell, reason); },
      {}, std::move(follow), lan_cell);
  // Nothing has been advertised or published yet, so a failure needs only the event and the error,
  // with no undoing.
  if (!started) {
    (void)emit_message_event(app, "hub-error", started.error());
    return make_error(started.error());
  }

  // 19-22. Advertising.
  if (device_id.empty()) {
    log::warn(kLogTarget,
              R"([Morvid] {"context":"sync-hub","action":"advertising-without-device-id","detail":"hub claims primary=1 but is unarbitrable — no peer election can see it"})");
  }
  // Set before advertise_hub, so the flag already matches this instance when advertising begins.
  mdns::shared_keyless_flag(discovery)->store(keyless);
  // The record carries the address the server listens on, and follows it.
  mdns::attach_hub_lan(discovery, lan_cell);
  // The server is already running here, so a failure must fire its shutdown and detach the cell;
  // otherwise it would keep serving with no record through which to stop it.
  if (Status advertised = mdns::advertise_hub(discovery, port, clinic_id, true, device_id, true); !advertised) {
    started->shutdown.fire();
    mdns::detach_hub_lan(discovery, lan_cell);
    return make_error(advertised.error());
  }

  // 23. The announce burst runs on its own.
  mdns::start_hub_announce_burst(app, discovery);

  // 24. Publish.
  HubStatus status;
  {
    // The whole record is filled under one lock, so a reader that takes the lock sees either the
    // old state or the complete new instance.
    std::lock_guard lock(hub.mutex);
    SyncHubState& s = hub.value;
    // A stop signal still in the record is fired before it is replaced, so the server it belongs
    // to is told to end.
    if (s.server_shutdown) s.server_shutdown->fire();
    s.server_shutdown.emplace(std::move(started->shutdown));
    s.listeners_closed = started->listeners_closed;
    s.server_ended = started->thread_ended;
    s.running = true;
    s.port = port;
    s.started_at = std::chrono::steady_clock::now();
    s.store = store;
    s.ip = ip;
    s.migrating = migrating;
    s.primary = primary;
    s.open_streams = open_streams;
    s.refusals = refusals;
    s.replay_guard = replay_guard;
    s.clinic_keys = clinic_keys;
    s.key_generation = key_generation;
    s.boot_nonce = boot_nonce;
    s.schema_versions_declared = declared;
    s.device_id = device_id;
    s.pairing_pin = pin_slot;
    s.lan = lan_cell;
    std::optional<OneShotSender> rotation_stop;
    // Rotation runs only when there is a PIN. The task shares the slot with the pairing routes and
    // get_pairing_pin, so they all see the same current value, and it ends through the sender kept
    // here.
    if (pin_slot) {
      auto [sender, receiver] = make_oneshot();
      pairing_server::spawn_pin_rotation(app.runtime().io(), options.pin_rotation_period, pin_slot,
                                         std::move(receiver), app);
      rotation_stop.emplace(std::move(sender));
    }
    // The previous rotation is stopped before its sender is overwritten. Without pairing,
    // rotation_stop is empty and the record ends up with no task to stop.
    if (s.task_shutdown) s.task_shutdown->fire();
    s.task_shutdown = std::move(rotation_stop);
    status = build_hub_status(s);
  }

  // 25-26.
  (void)emit_message_event(app, "hub-started", "Sync hub started on port " + std::to_string(port));
  return status;
}

}  // namespace morvid::sync_server
