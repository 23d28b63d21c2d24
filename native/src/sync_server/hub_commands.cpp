/*
 * Exposes the hub's life cycle to the web UI and to program exit. The commands unpack JSON
 * arguments, call a plain function and turn its result back into JSON. Those functions meet in the
 * one locked hub record: they copy shared pointers out or update it briefly, then do slow work
 * such as waiting or installing keys after the lock is released. Both stops withdraw advertising
 * before they clear the record, so the hub is no longer announced while its server goes down.
 */
#include "sync_server/hub_commands.h"

#include <mutex>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "mdns/advertise.h"
#include "shell/app_handle.h"
#include "sync_server/clinic_keys.h"
#include "sync_server/hub_start.h"
#include "sync_server/hub_status.h"

namespace morvid::sync_server {

namespace {

using boost::asio::awaitable;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutput;

// Bounds the wait in stop_sync_hub; the result is ignored there, so the command finishes even if
// the listeners are still open by then.
constexpr std::chrono::seconds kListenerCloseWait{3};

// The line of one hand-over, members in this order, written by the JSON writer.
void log_supply_outcome(bool key_present, std::string_view outcome) {
  log::print_stdout("[Morvid] " + nlohmann::ordered_json{{"context", "supply_clinic_keys"},
                                                         {"key_present", key_present},
                                                         {"outcome", outcome}}
                                      .dump());
}

// The record as its writer wrote it, members in that order.
CommandOutput json_text(const std::string& text) { return nlohmann::ordered_json::parse(text); }

// Arguments that are absent stay unset, which leaves the choice of defaults to the start itself.
StartHubArgs start_args(const CommandArgs& args) {
  StartHubArgs a;
  if (auto port = args.opt_u64("port")) a.port = static_cast<std::uint16_t>(*port);
  a.clinic_id = args.opt_text("clinicId");
  a.db_password = args.opt_text("dbPassword");
  a.device_id = args.opt_text("deviceId");
  // An empty object still yields an engaged, empty map, so the start counts the versions as
  // declared; a missing argument does not. A string as a version makes get throw, before the start
  // has touched any state.
  if (const nlohmann::json* versions = args.get("declaredSchemaVersions")) {
    SchemaVersions map;
    for (const auto& [name, value] : versions->items()) map.emplace(name, value.get<std::uint32_t>());
    a.declared_schema_versions = std::move(map);
  }
  return a;
}

}  // namespace

void stop_sync_hub(shell::AppHandle& app) {
  mdns::stop_advertising_locked(mdns::mdns_state(app));
  std::shared_ptr<Notice> listeners_closed;
  std::shared_ptr<mdns::HubLanCell> lan;
  {
    SyncHubLock& hub = sync_hub_state(app);
    std::lock_guard lock(hub.mutex);
    // These pointers are copied before the record is cleared, since the detach and the wait below
    // still need them.
    listeners_closed = hub.value.listeners_closed;
    lan = hub.value.lan;
    clear_hub_record(hub.value);
  }
  mdns::detach_hub_lan(mdns::mdns_state(app), lan);
  (void)emit_message_event(app, "hub-stopped", "Sync hub stopped");
  // Waits with the hub lock released, so status queries and the server's own end callback can take
  // it meanwhile. The pointer is null when the record held no server, and then there is nothing to
  // wait for.
  if (listeners_closed) (void)listeners_closed->wait_blocking(kListenerCloseWait);
}

// Uses try_get because exit can come when these states were not registered; without a hub state
// there is no server to wait for and the answer is true.
bool stop_sync_hub_at_exit(shell::AppHandle& app) {
  if (mdns::MdnsLock* discovery = app.states().try_get<mdns::MdnsLock>()) mdns::stop_advertising_locked(*discovery);
  SyncHubLock* hub = app.states().try_get<SyncHubLock>();
  if (hub == nullptr) return true;
  std::shared_ptr<Notice> server_ended;
  std::shared_ptr<mdns::HubLanCell> lan;
  {
    std::lock_guard lock(hub->mutex);
    server_ended = hub->value.server_ended;
    lan = hub->value.lan;
    clear_hub_record(hub->value);
  }
  if (mdns::MdnsLock* discovery = app.states().try_get<mdns::MdnsLock>()) mdns::detach_hub_lan(*discovery, lan);
  return !server_ended || server_ended->wait_blocking(kServerEndWait);
}

std::optional<std::string> get_pairing_pin(shell::AppHandle& app) {
  SyncHubLock& hub = sync_hub_state(app);
  std::lock_guard lock(hub.mutex);
  if (!hub.value.running || !hub.value.pairing_pin) return std::nullopt;
  // Lock order is the hub record first, then the PIN slot. Code that needs both must keep this
  // order or it can deadlock with this function.
  std::lock_guard pin_lock(hub.value.pairing_pin->mutex);
  return hub.value.pairing_pin->value;
}

void supply_clinic_keys(shell::AppHandle& app, const std::string& db_password) {
  std::shared_ptr<ClinicKeysSlot> slot;
  SharedCounter key_generation;
  {
    SyncHubLock& hub = sync_hub_state(app);
    std::lock_guard lock(hub.mutex);
    if (!hub.value.clinic_keys || !hub.value.key_generation) {
      log_supply_outcome(false, "hub-not-running");
      return;
    }
    // The copies keep the slot and counter alive if a stop clears the record during the install,
    // which runs without the hub lock.
    slot = hub.value.clinic_keys;
    key_generation = hub.value.key_generation;
  }
  const InstallOutcome outcome = install_clinic_keys(*slot, *key_generation, db_password, mdns::mdns_state(app));
  // key_present is read back from the slot after the install, so it tells whether the hub now
  // holds keys, not whether this call brought them.
  log_supply_outcome(has_clinic_keys(*slot), install_outcome_text(outcome));
  if (outcome != InstallOutcome::Noop) {
    (void)emit_message_event(app, "clinic-keys-supplied", "Clinic keys supplied to the running hub");
  }
}

void set_hub_migrating(shell::AppHandle& app, bool migrating) {
  SyncHubLock& hub = sync_hub_state(app);
  std::lock_guard lock(hub.mutex);
  const std::string flag = migrating ? "true" : "false";
  // This is the same atomic that the HTTP state holds, so the next /health answer changes with it.
  // Each start creates a new flag set to false, so the value does not carry over to a later hub.
  if (hub.value.migrating) {
    hub.value.migrating->store(migrating);
    log::print_stdout(R"([Morvid] {"context":"set_hub_migrating","migrating":)" + flag + "}");
  } else {
    log::print_stdout(R"([Morvid] {"context":"set_hub_migrating","migrating":)" + flag +
                      R"(,"hub_running":false,"action":"noop"})");
  }
}

void bind_sync_server_commands(lib::Dispatcher& d) {
  d.bind_task("start_sync_hub", [](CommandArgs args, CommandContext ctx) -> awaitable<CommandOutput> {
    Result<HubStatus> started = start_sync_hub_inner(ctx.app, start_args(args));
    if (!started) co_return std::move(started).take_error();
    co_return json_text(serialize_hub_status(*started));
  });
  d.bind_task("stop_sync_hub", [](CommandArgs, CommandContext ctx) -> awaitable<CommandOutput> {
    stop_sync_hub(ctx.app);
    co_return nlohmann::json(nullptr);
  });
  d.bind_task("get_hub_status", [](CommandArgs, CommandContext ctx) -> awaitable<CommandOutput> {
    co_return json_text(serialize_hub_status(hub_status_snapshot(ctx.app)));
  });
  d.bind_task("get_pairing_pin", [](CommandArgs, CommandContext ctx) -> awaitable<CommandOutput> {
    std::optional<std::string> pin = get_pairing_pin(ctx.app);
    // JSON null tells the web UI that the hub is not running or was started without pairing.
    co_return pin ? nlohmann::json(*pin) : nlohmann::json(nullptr);
  });
  d.bind_task("supply_clinic_keys", [](CommandArgs args, CommandContext ctx) -> awaitable<CommandOutput> {
    supply_clinic_keys(ctx.app, args.text("dbPassword"));
    co_return nlohmann::json(nullptr);
  });
  d.bind_task("set_hub_migrating", [](CommandArgs args, CommandContext ctx) -> awaitable<CommandOutput> {
    set_hub_migrating(ctx.app, args.boolean("migrating"));
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace morvid::sync_server
