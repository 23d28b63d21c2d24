/*
 * Records the host user's decision on a pairing session as flags that pair_status and pair_confirm
 * read later. The flags are independent: a session can be approved and then denied, and
 * pair_confirm then refuses it, because it wants approved set and denied clear. Neither command
 * removes the session or touches its key.
 */
#include "pairing_server/host_commands.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "pairing_server/pairing_log.h"

namespace morvid::pairing_server {

Status approve_pairing_session(PairingInner& inner, std::string_view session_id) {
  const PairingInstant now = pairing_now();
  auto it = inner.sessions.find(std::string(session_id));
  if (it == inner.sessions.end()) return make_error(session_not_found_text(session_id));
  HostPairingSession& session = it->second;
  // Checked before the proof, so an expired session that was never proven reports expiry.
  if (session.expired_at(now) || session.denied) return make_error(std::string(kExpiredOrDeniedText));
  if (!session.proven) return make_error(std::string(kNotProvenText));
  session.approved = true;
  log_pairing_success("session_approved", "session_id", session_id);
  return {};
}

Result<nlohmann::json> pairing_approve(shell::Locked<PairingInner>& pairing, std::string_view session_id) {
  std::lock_guard lock(pairing.mutex);
  Status status = approve_pairing_session(pairing.value, session_id);
  if (!status) return std::move(status).take_error();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> pairing_deny(shell::Locked<PairingInner>& pairing, std::string_view session_id) {
  std::lock_guard lock(pairing.mutex);
  auto it = pairing.value.sessions.find(std::string(session_id));
  if (it == pairing.value.sessions.end()) return make_error(session_not_found_text(session_id));
  // Unlike approval, denial works on an expired or unproven session too, and repeating it changes
  // nothing.
  it->second.denied = true;
  log_pairing_success("session_denied", "session_id", session_id);
  return nlohmann::json(nullptr);
}

}  // namespace morvid::pairing_server
