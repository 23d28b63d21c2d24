// Discovery's log lines, all on the target "morvid_lib::mdns": the action lines ("[Morvid] " and
// {"context":..,"action":..,"detail":..}) and the plain-text lines. Every JSON object goes through
// the JSON writer, so a value with a quotation mark or a line break keeps the line one object.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvid::mdns {

inline constexpr std::string_view kLogTarget = "morvid_lib::mdns";

// "[Morvid] " + {"context":context,"action":action,"detail":detail} at info.
void log_mdns_event(std::string_view context, std::string_view action, std::string_view detail);
// The same with context "mdns".
void log_mdns_action(std::string_view action, std::string_view detail);
// An action line at warn.
void log_mdns_action_warn(std::string_view action, std::string_view detail);

// "[Morvid] " + the compact JSON object (any members, in their order) at info.
void log_mdns_object(const nlohmann::ordered_json& object);

// Plain-text lines after "[Morvid] ".
void log_mdns_info(std::string_view text);
void log_mdns_warn(std::string_view text);

// Compact JSON of any value; invalid UTF-8 in texts becomes U+FFFD instead of failing.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace morvid::mdns
