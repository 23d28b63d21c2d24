// The pairing routes on the hub's HTTP application: POST /pair/start, POST /pair/prove, GET
// /pair/status and POST /pair/confirm, bound to one hub run's pairing state. Each reads its input first (the
// body readers' and the query's plain-text refusals), then answers through pair_routes.
#pragma once

#include <string_view>

#include "common/http/router.h"
#include "pairing_server/pair_routes.h"
#include "sync_server/json/input_rejection.h"

namespace morvid::pairing_server {

// What a pairing body may hold: a 34-byte message in hex, a device id, a public key and a name
// that the host keeps to 256 bytes, with room for escapes. Larger bodies are refused from their
// announced length (413) before they are read, so that unauthenticated requests cannot make the
// host buffer megabytes each.
inline constexpr std::size_t kPairingBodyLimit = 16 * 1024;

// A router holding the four routes (no layer and no fallback of its own), to be merged into the
// hub's application; the hub builds it only when its clinic password is not blank.
http::Router build_pairing_router(PairingRouteState state);

// The session_id of a GET /pair/status target; refused with 400 "Failed to deserialize query
// string: " and "missing field `session_id`" or "duplicate field `session_id`".
sync_server::Extracted<std::string> extract_pair_status_query(std::string_view target);

}  // namespace morvid::pairing_server
