// The pairing code's own log lines: "[Morvid] " and a compact JSON object with context
// "pairing_server", the action and the session's id or token. Successes go to standard output;
// an undelivered event to standard error; a refused key proof is a warning of the log.
#pragma once

#include <string_view>

namespace morvid::pairing_server {

// {"context":"pairing_server","action":<action>,<key>:<value>} on standard output.
void log_pairing_success(std::string_view action, std::string_view key, std::string_view value);
// {"context":"pairing_server","action":"emit_error","error":<error>} on standard error.
void log_pairing_emit_error(std::string_view error);
// The same object as a success, at WARN level (target morvid_lib::pairing_server).
void log_pairing_refusal(std::string_view action, std::string_view key, std::string_view value);

}  // namespace morvid::pairing_server
