/*
 * Runs the joiner's half of the PIN exchange as commands linked by a random session token.
 * pairing_start_join stores the SPAKE2 state, pairing_derive_session swaps it for the session key,
 * pairing_session_proof reads that key, and pairing_decrypt_key takes it and ends the session.
 * State and key can each be taken once, so a step called too early or twice gets an error text.
 * The sessions map is shared and is touched only under the joiner's lock.
 */
#include "pairing_server/joiner_commands.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "common/hex.h"
#include "common/random.h"
#include "common/white_space.h"
#include "pairing_server/handover.h"
#include "pairing_server/key_proof.h"
#include "pairing_server/pairing_log.h"

namespace morvid::pairing_server {

using nlohmann::json;

namespace {

// Compares bytes, so digits of other scripts fail: two full-width digits also make 6 bytes in
// UTF-8, but none of those bytes lies between '0' and '9'.
bool is_six_ascii_digits(std::string_view pin) {
  if (pin.size() != 6) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<json> pairing_start_join(shell::Locked<JoinerInner>& joiner, std::string_view pin) {
  const std::string_view trimmed = trim_unicode_white_space(pin);
  if (!is_six_ascii_digits(trimmed)) return make_error(std::string(kPinFormatText));

  Spake2Start start = spake2_start(trimmed);
  const std::string token = random_id_hex();
  {
    std::lock_guard lock(joiner.mutex);
    JoinerSession session;
    // Only the state member is moved out; start.message is still needed for the reply below.
    session.spake2.emplace(std::move(start.state));
    joiner.value.sessions.insert_or_assign(token, std::move(session));
  }
  log_pairing_success("joiner_start", "session_token", token);

  json out = json::object();
  out["msg_a_hex"] = hex_encode(start.message);
  out["session_token"] = token;
  return out;
}

Result<json> pairing_derive_session(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                    std::string_view msg_b_hex) {
  // Decoded before the session is touched, so malformed hex leaves the state in place for another
  // call.
  std::optional<std::vector<std::uint8_t>> msg_b = hex_decode(msg_b_hex);
  if (!msg_b) return make_error(std::string(kMsgBHexText));

  std::lock_guard lock(joiner.mutex);
  auto it = joiner.value.sessions.find(std::string(session_token));
  if (it == joiner.value.sessions.end()) return make_error(session_not_found_text(session_token));
  JoinerSession& session = it->second;
  if (!session.spake2) return make_error(std::string(kStateConsumedText));
  // The state is taken before the finish runs. If the finish fails, the session has neither state
  // nor key, and the joiner must begin again with pairing_start_join.
  Spake2State state = std::move(*session.spake2);
  // A moved-from optional still counts as engaged; without the reset a second call would pass the
  // check above with a spent state.
  session.spake2.reset();

  Result<SecretBytes> key = spake2_finish(std::move(state), *msg_b);
  if (!key) return make_error(std::string(kFinishFailedPrefix) + key.error());
  session.session_key = std::move(*key);
  log_pairing_success("joiner_derive_session", "session_token", session_token);
  return json(nullptr);
}

Result<json> pairing_session_proof(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                   std::string_view session_id) {
  std::lock_guard lock(joiner.mutex);
  auto it = joiner.value.sessions.find(std::string(session_token));
  if (it == joiner.value.sessions.end()) return make_error(session_not_found_text(session_token));
  const std::optional<SecretBytes>& key = it->second.session_key;
  // The key is only read here, so the proof can be asked for again, for instance after a lost
  // reply.
  if (!key || key->size() < kKeyProofKeySize) return make_error(std::string(kKeyNotAvailableText));
  json out = json::object();
  out["proof"] = joiner_key_proof(std::span<const std::uint8_t>(key->data(), key->size()), session_id);
  return out;
}

Result<json> pairing_decrypt_key(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                 std::string_view encrypted_key_hex) {
  const std::string token(session_token);
  SecretBytes key;
  {
    std::lock_guard lock(joiner.mutex);
    auto it = joiner.value.sessions.find(token);
    if (it == joiner.value.sessions.end()) return make_error(session_not_found_text(session_token));
    if (!it->second.session_key) return make_error(std::string(kKeyNotAvailableText));
    // Taken under the lock, so of two concurrent calls one gets the key. It is not put back if
    // opening or parsing fails: a retry with the same token then reports that the key is not
    // available.
    key = std::move(*it->second.session_key);
    it->second.session_key.reset();
  }

  Result<std::vector<std::uint8_t>> plaintext =
      open_sealed_blob(std::span<const std::uint8_t>(key.data(), key.size()), encrypted_key_hex);
  if (!plaintext) return std::move(plaintext).take_error();
  Result<HostHandover> handover = parse_host_handover(*plaintext);
  // Wiped before the result is examined, so the decrypted text is overwritten whether or not
  // parsing worked.
  secure_wipe(plaintext->data(), plaintext->size());
  if (!handover) return std::move(handover).take_error();

  {
    std::lock_guard lock(joiner.mutex);
    // Erased by token, since the lock was released in between and the earlier iterator may no
    // longer be valid. Later calls with this token get the not-found text.
    joiner.value.sessions.erase(token);
  }
  log_pairing_success("joiner_decrypt_key_ok", "session_token", session_token);
  return build_decrypt_key_result(handover->db_password.view(), handover->certificate);
}

}  // namespace morvid::pairing_server
