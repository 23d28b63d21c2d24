// The sync client's own log lines: "[Morvid] " and one JSON object {context, action, ...fields}
// on morvid_lib::sync_client. A hub that is away or refuses is met on every try of the web UI's
// replication and of every change stream, so the lines of one kind towards one hub are limited to
// a few per 30 s, and a summary line tells how many more there were.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/log.h"

namespace morvid::sync_client {

inline constexpr std::string_view kClientLogTarget = "morvid_lib::sync_client";

// fields follow context and action in the order they hold; `hub` groups the limited lines.
void write_limited_line(log::Level level, std::string_view context, std::string_view action, std::string_view hub,
                        const nlohmann::ordered_json& fields);
// The same line, never held back (a start or a stop, once per call of the web UI).
void write_line(log::Level level, std::string_view context, std::string_view action,
                const nlohmann::ordered_json& fields);

}  // namespace morvid::sync_client
