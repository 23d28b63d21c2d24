/*
 * Builds one compact JSON line per pairing event and sends it to standard output, standard error
 * or the warning log, depending on the caller's function.
 */
#include "pairing_server/pairing_log.h"

#include <nlohmann/json.hpp>

#include <string>

#include "common/log.h"

namespace morvid::pairing_server {

namespace {

// Values go through the JSON writer, so a line stays one well-formed object whatever they hold.
std::string pairing_line(std::string_view action, std::string_view key, std::string_view value) {
  // The ordered type keeps insertion order, so context and action come first; a key equal to
  // either would overwrite it.
  nlohmann::ordered_json line;
  line["context"] = "pairing_server";
  line["action"] = std::string(action);
  line[std::string(key)] = std::string(value);
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
  // throw from a logging call.
  return "[Morvid] " + line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void log_pairing_success(std::string_view action, std::string_view key, std::string_view value) {
  log::print_stdout(pairing_line(action, key, value));
}

void log_pairing_emit_error(std::string_view error) {
  log::print_stderr(pairing_line("emit_error", "error", error));
}

void log_pairing_refusal(std::string_view action, std::string_view key, std::string_view value) {
  log::warn("morvid_lib::pairing_server", pairing_line(action, key, value));
}

}  // namespace morvid::pairing_server
