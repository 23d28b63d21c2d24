// The hub's three pairing routes as plain functions: the request's parts in, a status and a JSON
// body out. The HTTP server has already read and shaped the body (its refusals come first); what
// is decided here is every answer from the clinic check on.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pairing_server/pairing_state.h"
#include "sync_server/json/body_readers.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::pairing_server {

// What one pairing request works on: the texts copied, the handles shared.
struct PairingRouteState {
  PairingInnerHandle pairing;
  std::string clinic_id;
  SecretBytes db_password;            // the hub's clinic password as its start was given it
  std::function<bool()> admit_start;  // one cell of the pair-start limiter
  std::function<std::string()> current_pin;
  shell::AppHandle* app = nullptr;  // pairing-request events
  // Live sessions one source address may hold (tests of the shared budget lift it).
  std::size_t live_sessions_per_address = kMaxLiveSessionsPerAddress;
};

struct PairRouteAnswer {
  unsigned status = 200;
  nlohmann::json body;  // sent compact as application/json; the clinic refusal is null
};

// source_address: where the request came from; a bounded number of live sessions each (none
// for an empty one, a call that did not come over the network).
PairRouteAnswer pair_start(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                           const sync_server::PairStartRequest& request, std::string_view source_address = {});

// The session_id of the query once read; the query's own refusals (400 plain text) are the
// caller's.
PairRouteAnswer pair_status(const PairingRouteState& state, std::string_view session_id);

PairRouteAnswer pair_confirm(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                             std::string_view session_id);

}  // namespace morvid::pairing_server
