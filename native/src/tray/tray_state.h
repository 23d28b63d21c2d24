// TrayState: the six sync states the web UI can show in the tray, with their fixed English texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvid::tray {

enum class TrayState { Synced, Syncing, NoDevices, Disabled, Conflict, BackupOverdue };

// The JSON names, exactly and case-sensitively: "synced", "syncing", "noDevices", "disabled",
// "conflict", "backupOverdue".
std::optional<TrayState> parse_tray_state(std::string_view name);
// The six names in the order above.
std::span<const std::string_view> tray_state_names();
std::string_view status_text(TrayState state);
// "Morvid — <status text>" (U+2014 between blanks).
std::string tooltip_text(TrayState state);

}  // namespace morvid::tray
