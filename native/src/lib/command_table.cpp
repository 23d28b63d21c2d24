// The 37 native commands: exact names, argument keys in order with their types, and modes.
#include "lib/command.h"

#include "shell/state_registry.h"
#include "tray/tray_records.h"

namespace morvid::lib {

namespace {
// These short names keep each row of the table compact. They are visible in this source file
// alone, because they stand in an unnamed namespace.
constexpr ArgType T = ArgType::Text;
constexpr ArgType B = ArgType::Boolean;
constexpr ArgType U16 = ArgType::U16;
constexpr ArgType U32 = ArgType::U32;
constexpr ArgType U64 = ArgType::U64;
constexpr ArgType I64 = ArgType::I64;
// Decides what an absent key does in take_arguments. A missing req key fails the call with
// "missing required key". An opt key that is missing or null is skipped, so the body finds no
// value under it. A null under a req key counts as present and goes on to the type check, which
// AnyJson passes and Text fails.
constexpr bool req = true;
constexpr bool opt = false;

// Here T is the template's own type and hides the constant T above. Each instance has the plain
// signature that ArgSpec::is_managed expects, so a row can carry the check for one record type
// without the dispatcher knowing that type. It tests only for presence; the body has to fetch the
// record itself.
template <class T>
bool is_managed(shell::StateRegistry& states) {
  return states.try_get<T>() != nullptr;
}
}  // namespace

// Built on the first call and constant afterwards, so a pointer to an entry stays valid after the
// call that returned it. The dispatcher relies on this when a task keeps its CommandSpec pointer
// across a suspension.
const std::vector<CommandSpec>& command_table() {
  // The order of arguments within a row matters: they are taken from left to right and the first
  // failure is the one reported. A row's mode must match the bind function used for its body, or
  // binding throws. A row with no bound body is still a known command and answers "not
  // implemented".
  static const std::vector<CommandSpec> table = {
      // Application shell
      {"sha256_file", {{"path", T, req}}, Mode::Task},
      {"get_free_disk_space", {}, Mode::Task},
      {"get_hostname", {}, Mode::Now},
      {"print_webview", {}, Mode::Now},
      {"restart_after_update", {}, Mode::Now},
      {"generate_clinic_id_command", {}, Mode::Now},
      {"read_pending_migration_marker", {}, Mode::Now},
      {"delete_pending_migration_marker", {{"fromVersion", T, req}}, Mode::Now},
      // The tray status record is taken under the key "state", before trayState.
      {"update_tray_state",
       {{"state", ArgType::ManagedState, req, &is_managed<tray::TrayStatusItem>},
        {"trayState", ArgType::TrayState, req}},
       Mode::Task},
      // Device identity
      {"device_public_key", {}, Mode::Now},
      {"device_auth_ensure_certificate",
       {{"dbPassword", T, req}, {"clinicId", T, req}, {"deviceId", T, req}},
       Mode::Now},
      // Sync hub
      {"start_sync_hub",
       {{"port", U16, opt},
        {"clinicId", T, opt},
        {"dbPassword", T, opt},
        {"deviceId", T, opt},
        {"declaredSchemaVersions", ArgType::SchemaVersionMap, opt}},
       Mode::Task},
      {"stop_sync_hub", {}, Mode::Task},
      {"get_hub_status", {}, Mode::Task},
      {"supply_clinic_keys", {{"dbPassword", T, req}}, Mode::Task},
      {"set_hub_migrating", {{"migrating", B, req}}, Mode::Task},
      {"get_pairing_pin", {}, Mode::Task},
      // Sync client
      {"lan_sync_get", {{"hubBaseUrl", T, req}, {"path", T, req}, {"clinicId", T, req}}, Mode::Task},
      {"lan_sync_digest",
       {{"hubBaseUrl", T, req},
        {"clinicId", T, req},
        {"collection", T, req},
        {"minUpdatedAt", U64, opt},
        {"maxUpdatedAt", U64, opt}},
       Mode::Task},
      {"lan_sync_pull",
       {{"hubBaseUrl", T, req},
        {"clinicId", T, req},
        {"collection", T, req},
        {"checkpointId", T, req},
        {"checkpointUpdatedAt", I64, req},
        {"limit", U32, req},
        {"checkpointSeq", U64, opt},
        {"filterMode", T, opt},
        {"docId", T, opt},
        {"patientId", T, opt}},
       Mode::Task},
      {"lan_sync_push",
       {{"hubBaseUrl", T, req}, {"clinicId", T, req}, {"collection", T, req}, {"rows", ArgType::AnyJson, req}},
       Mode::Task},
      {"lan_sync_backfill_pull",
       {{"hubBaseUrl", T, req},
        {"clinicId", T, req},
        {"collection", T, req},
        {"beforeUpdatedAt", U64, opt},
        {"beforeId", T, opt},
        {"limit", U32, req}},
       Mode::Task},
      // Discovery and election
      {"start_mdns_advertising",
       {{"port", U16, req}, {"clinicId", T, req}, {"isPrimary", B, opt}, {"deviceId", T, opt}},
       Mode::Task},
      {"stop_mdns_advertising", {}, Mode::Task},
      {"check_hub_collision", {{"clinicId", T, req}}, Mode::Task},
      {"browse_all_hubs", {}, Mode::Task},
      {"browse_all_hubs_parallel", {}, Mode::Task},
      {"browse_for_clinic", {{"clinicId", T, req}}, Mode::Task},
      {"promote_to_primary", {}, Mode::Task},
      {"demote_to_secondary", {}, Mode::Task},
      {"run_lan_discovery_test", {{"clinicId", T, req}}, Mode::Task},
      {"has_lan_liveness", {{"hostIp", T, req}}, Mode::Now},
      // Pairing
      {"pairing_start_join", {{"pin", T, req}}, Mode::Task},
      {"pairing_derive_session", {{"sessionToken", T, req}, {"msgBHex", T, req}}, Mode::Task},
      {"pairing_session_proof", {{"sessionToken", T, req}, {"sessionId", T, req}}, Mode::Task},
      {"pairing_decrypt_key", {{"sessionToken", T, req}, {"encryptedKeyHex", T, req}}, Mode::Task},
      {"pairing_approve", {{"sessionId", T, req}}, Mode::Task},
      {"pairing_deny", {{"sessionId", T, req}}, Mode::Task},
  };
  return table;
}

// A linear scan with exact, case-sensitive comparison: "get_hostname" is found, "Get_Hostname" is
// not.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  // Null is the normal answer for an unknown name, so callers must test it before use.
  return nullptr;
}

}  // namespace morvid::lib
