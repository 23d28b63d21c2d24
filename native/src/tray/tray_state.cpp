/*
 * Turns a state name from the web UI into a TrayState, and a TrayState into its status text and
 * tooltip. Two parallel tables hold the data: the position found in kNames picks the entry of
 * kStates, so an unknown name yields no state and a known one leads on to its text.
 */
#include "tray/tray_state.h"

namespace morvid::tray {

namespace {
struct StateText {
  TrayState state;
  std::string_view text;
};
// In the order of kNames.
constexpr StateText kStates[] = {
    {TrayState::Synced, "Synced"},
    {TrayState::Syncing, "Syncing..."},
    {TrayState::NoDevices, "No devices connected"},
    {TrayState::Disabled, "Sync disabled"},
    {TrayState::Conflict, "Sync conflict"},
    {TrayState::BackupOverdue, "Backup overdue"},
};
// Entry i names kStates[i].state: "noDevices" at 2 gives NoDevices. Insert or move entries in both
// tables together.
constexpr std::string_view kNames[] = {"synced", "syncing", "noDevices", "disabled", "conflict", "backupOverdue"};
}  // namespace

std::span<const std::string_view> tray_state_names() { return kNames; }

std::optional<TrayState> parse_tray_state(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return kStates[i].state;
  }
  return std::nullopt;
}

std::string_view status_text(TrayState state) {
  for (const auto& s : kStates) {
    if (s.state == state) return s.text;
  }
  return {};
}

std::string tooltip_text(TrayState state) { return "Morvid \u2014 " + std::string(status_text(state)); }

}  // namespace morvid::tray
