// The host's answer to a pairing request: approve or deny one session by its id. Each only sets
// one flag of an existing session (approval only once the joiner's key proof checked), under the
// PairingInner lock, and logs its success.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "common/result.h"
#include "pairing_server/pairing_state.h"

namespace morvid::pairing_server {

inline constexpr std::string_view kExpiredOrDeniedText = "session expired or already denied";
// A session whose joiner has not shown that it knows the PIN (POST /pair/prove) is not offered to
// the host's user, and cannot be approved by its id either.
inline constexpr std::string_view kNotProvenText = "the joining device has not proven the PIN";

// Steps of the approval done while the caller holds the lock.
Status approve_pairing_session(PairingInner& inner, std::string_view session_id);

// null, or the error text.
Result<nlohmann::json> pairing_approve(shell::Locked<PairingInner>& pairing, std::string_view session_id);
Result<nlohmann::json> pairing_deny(shell::Locked<PairingInner>& pairing, std::string_view session_id);

}  // namespace morvid::pairing_server
