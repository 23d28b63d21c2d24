// Log lines of device identity: "[Morvid] " and one compact JSON object written by the JSON
// writer (values escaped), members in the order the object holds them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace morvid::device_auth {

inline constexpr std::string_view kDeviceAuthLogTarget = "morvid_lib::device_auth";

std::string auth_log_line(const nlohmann::ordered_json& object);
// One info line through the logging facility.
void log_auth_info(std::string_view target, const nlohmann::ordered_json& object);
// One warning line: a refused request, a reply that failed its check.
void log_auth_warn(std::string_view target, const nlohmann::ordered_json& object);

}  // namespace morvid::device_auth
