// The five sync client commands and their bodies: lan_sync_get (hub_signed_get), lan_sync_pull,
// lan_sync_backfill_pull, lan_sync_digest and lan_sync_push. Each sends one request through the
// hub request client (with at most one retry after a refusal) and answers the hub's JSON.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.h"
#include "sync_client/hub_query.h"

namespace morvid::lib {
class Dispatcher;
}

namespace morvid::sync_client {

inline constexpr std::string_view kPushNoInstanceIdText =
    "lan_sync_push_inner: no cached hub instance id \u2014 GET /status before pushing";
inline constexpr std::string_view kPushNoEpochText =
    "lan_sync_push_inner: no cached epoch \u2014 GET /status before pushing";
inline constexpr std::string_view kPushNoCredentialText =
    "lan_sync_push_inner: no client signing credential set \u2014 refusing to push unsigned";
// Documents go only to a hub that has proved it holds the clinic key.
inline constexpr std::string_view kPushHubNotVerifiedText =
    "lan_sync_push_inner: this hub has not yet answered a signed request with a verified response signature"
    " \u2014 refusing to push";

// GET <hubBaseUrl><path>: "/status" and "/health" unsigned (a "/status" reply primes the per-hub
// caches), every other path signed when the caches and the credential allow; 3 s per request.
boost::asio::awaitable<Result<nlohmann::ordered_json>> hub_signed_get(std::string hub_base_url, std::string path,
                                                              std::string clinic_id);

// The bodies as the timing line names them: accepted reply bytes or the failure text.
boost::asio::awaitable<Result<std::string>> lan_sync_pull_inner(std::string hub_base_url, std::string clinic_id,
                                                                PullQuery query);
boost::asio::awaitable<Result<std::string>> lan_sync_backfill_pull_inner(std::string hub_base_url,
                                                                         std::string clinic_id, BackfillQuery query);
boost::asio::awaitable<Result<std::string>> lan_sync_digest_inner(std::string hub_base_url, std::string clinic_id,
                                                                  DigestQuery query);
boost::asio::awaitable<Result<std::string>> lan_sync_push_inner(std::string hub_base_url, std::string clinic_id,
                                                                std::string collection, nlohmann::json rows);

// The commands: the body (inside its timing line where it has one), then the reply as JSON.
boost::asio::awaitable<Result<nlohmann::ordered_json>> lan_sync_pull(std::string hub_base_url, std::string clinic_id,
                                                             PullQuery query);
boost::asio::awaitable<Result<nlohmann::ordered_json>> lan_sync_backfill_pull(std::string hub_base_url,
                                                                      std::string clinic_id, BackfillQuery query);
boost::asio::awaitable<Result<nlohmann::ordered_json>> lan_sync_digest(std::string hub_base_url, std::string clinic_id,
                                                               DigestQuery query);
boost::asio::awaitable<Result<nlohmann::ordered_json>> lan_sync_push(std::string hub_base_url, std::string clinic_id,
                                                             std::string collection, nlohmann::json rows);

// The push body: rows as compact JSON, object members in byte order of their names.
Result<std::string> push_body(const nlohmann::json& rows);

void bind_sync_client_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::sync_client
