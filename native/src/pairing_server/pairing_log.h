// The pairing code's own log lines: "[Morvid] " and a compact JSON object with context
// "pairing_server", the action and the session's id or token. Successes go to standard output;
// the one failure line (an undelivered pairing-request event) to standard error.
#pragma once

#include <string_view>

namespace morvid::pairing_server {

// {"context":"pairing_server","action":<action>,<key>:<value>} on standard output.
void log_pairing_success(std::string_view action, std::string_view key, std::string_view value);
// {"context":"pairing_server","action":"emit_error","error":<error>} on standard error.
void log_pairing_emit_error(std::string_view error);

}  // namespace morvid::pairing_server
