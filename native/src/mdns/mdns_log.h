// Discovery's log lines, all on the target "morvid_lib::mdns": the action lines ("[Morvid] " and
// {"context":..,"action":..,"detail":..}) and the plain-text lines. Every JSON object goes through
// the JSON writer, so a value with a quotation mark or a line break keeps the line one object.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/log_rate_limit.h"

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

// Lines that outside input can repeat at will (one per rejected datagram, per failed
// confirmation) pass through this limiter, grouped by their kind: at most 10 lines per group in
// 10 s, then one action line "log-lines-suppressed" with the group and the count.
log::LineRateLimiter& repeated_line_limiter();
// Writes the line through the limiter under the group key (at info, or at warn: refusals and
// failures).
void log_mdns_action_limited(std::string_view key, std::string_view action, std::string_view detail);
void log_mdns_action_limited_warn(std::string_view key, std::string_view action, std::string_view detail);

// "true" or "false", as a flag reads in a detail text.
inline const char* log_flag(bool b) { return b ? "true" : "false"; }

// Compact JSON of any value; invalid UTF-8 in texts becomes U+FFFD instead of failing.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace morvid::mdns
