// The joining device's native side of pairing: start the exchange with the typed PIN, finish it
// with the hub's reply, prove to the hub that it holds the session key, and open the sealed
// hand-over. The SPAKE2 state and the session key never
// leave this side; the web UI holds only the session token.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "common/result.h"
#include "pairing_server/pairing_state.h"

namespace morvid::pairing_server {

inline constexpr std::string_view kPinFormatText = "PIN must be exactly 6 ASCII digits";
inline constexpr std::string_view kMsgBHexText = "invalid hex encoding for msg_b";
inline constexpr std::string_view kStateConsumedText = "SPAKE2 state already consumed (derive called twice?)";
inline constexpr std::string_view kFinishFailedPrefix = "SPAKE2 finish failed: ";
inline constexpr std::string_view kKeyNotAvailableText =
    "session key not available (pairing_derive_session not called?)";

// {"msg_a_hex":…,"session_token":…}
Result<nlohmann::json> pairing_start_join(shell::Locked<JoinerInner>& joiner, std::string_view pin);
// null
Result<nlohmann::json> pairing_derive_session(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                              std::string_view msg_b_hex);
// {"proof":…}: the key proof for the hub's session_id (key_proof.h), from the derived key, which
// stays for pairing_decrypt_key.
Result<nlohmann::json> pairing_session_proof(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                             std::string_view session_id);
// {"certificate":…,"db_password":…}
Result<nlohmann::json> pairing_decrypt_key(shell::Locked<JoinerInner>& joiner, std::string_view session_token,
                                           std::string_view encrypted_key_hex);

}  // namespace morvid::pairing_server
