/*
 * Builds the hub's status from either of two sources and writes it as JSON. Commands go through
 * the locked command-side record, where a stopped hub is possible; a request to the serving hub
 * reads that hub's own cells and document store instead. Both paths take the address from the LAN
 * cell last, so that it wins over the one noted at the start. The serializer then takes the
 * finished copy and needs no lock.
 */
#include "sync_server/hub_status.h"

#include <chrono>
#include <mutex>

#include "device_auth/replay_guard.h"
#include "shell/app_handle.h"
#include "sync_server/app_state.h"
#include "sync_server/document_store.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {

namespace {

std::uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // Keeps a negative difference from becoming a huge unsigned count. The cast below drops
  // fractions, so 1,999 ms gives 1.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

HubStatus build_hub_status(const SyncHubState& state) {
  HubStatus s;
  // A stopped hub is the default status. This hides schema_versions_declared too, although the
  // record keeps that flag across a stop.
  if (!state.running) return s;
  s.running = true;
  s.causality_guard = true;
  s.port = state.port;
  s.ip = state.ip;
  // The running server keeps this cell current, so its value replaces the recorded address, even
  // when it is empty.
  if (state.lan) {
    std::lock_guard cell(state.lan->mutex);
    s.ip = state.lan->value;
  }
  s.boot_nonce = state.boot_nonce;
  s.device_id = state.device_id;
  // From here on, a cell the record does not hold gives 0, false or an empty string.
  s.uptime_seconds = state.started_at ? seconds_since(*state.started_at) : 0;
  s.client_count = state.store ? state.store->client_count() : 0;
  s.primary = state.primary ? state.primary->load() : false;
  s.refusal_total = state.refusals ? state.refusals->load() : 0;
  s.request_epoch = state.replay_guard ? state.replay_guard->read_request_epoch() : std::string();
  s.schema_versions_declared = state.schema_versions_declared;
  s.server_time_ms = wall_clock_ms();
  return s;
}

HubStatus hub_status_snapshot(shell::AppHandle& app) {
  SyncHubLock& hub = sync_hub_state(app);
  std::lock_guard lock(hub.mutex);
  return build_hub_status(hub.value);
}

HubStatus status_from_app_state(const SyncAppState& state) {
  HubStatus s;
  s.running = true;
  s.causality_guard = true;
  {
    // The hold lasts to the end of this block. The client count works on the data already held
    // instead of asking the store to lock again.
    auto held = state.store->lock();
    s.uptime_seconds = seconds_since(state.store->started_at());
    s.client_count = client_count_locked(*held, std::chrono::steady_clock::now());
    s.port = state.store->port();
    s.ip = state.store->ip();
    s.boot_nonce = state.store->boot_nonce();
    s.server_time_ms = wall_clock_ms();
    s.device_id = state.device_id;
    s.primary = state.primary->load();
    s.refusal_total = state.refusals->load();
    s.request_epoch = state.replay_guard->read_request_epoch();
  }
  s.schema_versions_declared = state.schema_versions_declared;
  // Read after the store's lock is released, so the two locks are not nested here.
  if (state.lan_address) {
    std::lock_guard cell(state.lan_address->mutex);
    s.ip = state.lan_address->value;
  }
  return s;
}

void serialize_port_field(JsonObjectWriter& object, std::uint16_t port) { write_u64_member(object, "port", port); }

std::string serialize_hub_status(const HubStatus& s) {
  std::string out;
  JsonObjectWriter o(out);
  write_bool_member(o, "running", s.running);
  serialize_port_field(o, s.port);
  write_u64_member(o, "clientCount", s.client_count);
  write_u64_member(o, "uptimeSeconds", s.uptime_seconds);
  write_string_member(o, "ip", s.ip);
  write_string_member(o, "bootNonce", s.boot_nonce);
  write_bool_member(o, "causalityGuard", s.causality_guard);
  write_u64_member(o, "serverTimeMs", s.server_time_ms);
  write_string_member(o, "deviceId", s.device_id);
  write_bool_member(o, "primary", s.primary);
  write_u64_member(o, "refusalTotal", s.refusal_total);
  write_string_member(o, "requestEpoch", s.request_epoch);
  write_bool_member(o, "schemaVersionsDeclared", s.schema_versions_declared);
  o.close();
  return out;
}

}  // namespace morvid::sync_server
