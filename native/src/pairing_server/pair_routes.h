// The hub's pairing routes as plain functions: the request's parts in, a status and a JSON body
// out. The HTTP server has already read and shaped the body (its refusals come first); what is
// decided here is every answer from the clinic check on.
//
// The order of a pairing: POST /pair/start (the hub's SPAKE2 message and a session id), POST
// /pair/prove (the joiner's key proof, key_proof.h: the hub finishes SPAKE2, and only a proof
// that checks asks the host's user with the event pairing-request; a wrong PIN is answered 403
// "pin mismatch" at once and ends the session), GET /pair/status while the host's user decides,
// then POST /pair/confirm (the sealed hand-over; the event pairing-joined tells the host's web UI
// that the device now holds it).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pairing_server/pair_admission.h"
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
  std::shared_ptr<PairStartAdmission> admission = std::make_shared<PairStartAdmission>();
  std::function<std::string()> current_pin;
  shell::AppHandle* app = nullptr;  // pairing-request and pairing-joined events
  // Live sessions one source address may hold (tests of the shared budget lift it).
  std::size_t live_sessions_per_address = kMaxLiveSessionsPerAddress;
};

struct PairRouteAnswer {
  unsigned status = 200;
  nlohmann::json body;  // sent compact as application/json; the clinic refusal is null
};

// source_address: where the request came from; a bounded number of live sessions and of starts
// a second each, and the budget and live sessions kept for new addresses (pair_admission.h; none
// of that for an empty one, a call that did not come over the network).
PairRouteAnswer pair_start(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                           const sync_server::PairStartRequest& request, std::string_view source_address = {});

// The session_id of the query once read; the query's own refusals (400 plain text) are the
// caller's.
PairRouteAnswer pair_status(const PairingRouteState& state, std::string_view session_id);

// 200 {"proven":true}; 403 {"error":"pin mismatch"} for a proof that does not check (the
// session is over); 403 "session expired" / "session denied"; 404, 410 "session already
// consumed" after a refused proof or a confirmed session; 400 when the SPAKE2 finish fails.
PairRouteAnswer pair_prove(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                           const sync_server::PairProveRequest& request);

PairRouteAnswer pair_confirm(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                             std::string_view session_id);

}  // namespace morvid::pairing_server
