// Stale hub-instance recovery: after a 401 to a signed request, the refusal names the hub's
// current instance id and request epoch; when they differ from the pair that was signed, they are
// stored in the per-hub caches and the same request is signed for them and sent once more.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "common/crypto.h"
#include "common/http/client.h"
#include "sync_client/hub_request.h"

namespace morvid::sync_client {

inline constexpr std::string_view kSyncServerLogTarget = "morvid_lib::sync_server";

struct RecoveryRetried {
  http::ClientResponse reply;                               // the reply to the request sent again
  std::optional<crypto::Ed25519Signature> request_signature;  // of that request
};
struct RecoveryFailed {
  std::string description;  // the HTTP client's description of the retry's failure
};
struct RecoveryDeclined {};

using RecoveryOutcome = std::variant<RecoveryRetried, RecoveryFailed, RecoveryDeclined>;

// request: the refused request (method, base URL, path and query, clinic id, body);
// signed_with: the instance id and epoch it was signed for; refusal_body: the 401's whole body.
boost::asio::awaitable<RecoveryOutcome> stale_instance_recovery(http::Client& client, const HubRequest& request,
                                                                std::string signed_instance_id,
                                                                std::string signed_epoch,
                                                                std::string refusal_body);

}  // namespace morvid::sync_client
