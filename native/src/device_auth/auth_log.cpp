/*
 * Turns a JSON object into one prefixed text line and logs it at info or warn level.
 */
#include "device_auth/auth_log.h"

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace morvid::device_auth {

std::string auth_log_line(const nlohmann::ordered_json& object) {
  // Indent -1 keeps the dump on one line; invalid UTF-8 is replaced, where the default handler
  // would throw.
  return "[Morvid] " + object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void log_auth_info(std::string_view target, const nlohmann::ordered_json& object) {
  log::info(target, auth_log_line(object));
}

void log_auth_warn(std::string_view target, const nlohmann::ordered_json& object) {
  log::warn(target, auth_log_line(object));
}

}  // namespace morvid::device_auth
