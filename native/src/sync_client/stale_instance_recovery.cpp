#include "sync_client/stale_instance_recovery.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "device_auth/client_state.h"

namespace morvid::sync_client {

namespace {

// "[Morvid] " and the object, written by the JSON writer so that every value is escaped.
void log_recovery_line(const nlohmann::ordered_json& object) {
  log::info(kSyncServerLogTarget,
            "[Morvid] " + object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::ordered_json recovery_line(std::string_view action) {
  nlohmann::ordered_json line;
  line["context"] = "stale_instance_recovery";
  line["action"] = action;
  return line;
}

bool lines_wanted() { return log::enabled(log::Level::Info, kSyncServerLogTarget); }

void log_outcome(std::string_view outcome, std::string_view detail) {
  if (!lines_wanted()) return;
  auto line = recovery_line("outcome");
  line["outcome"] = outcome;
  line["detail"] = detail;
  log_recovery_line(line);
}

}  // namespace

boost::asio::awaitable<RecoveryOutcome> stale_instance_recovery(http::Client& client, const HubRequest& request,
                                                                std::string signed_instance_id,
                                                                std::string signed_epoch,
                                                                std::string refusal_body) {
  // 1. Only a refusal that names another instance or epoch is worth a second try.
  auto fresh = device_auth::refusal_identity_drift(refusal_body, signed_instance_id, signed_epoch);
  if (!fresh) co_return RecoveryDeclined{};

  // 2-3. The drift lines.
  if (lines_wanted()) {
    if (fresh->hub_instance_id == signed_instance_id) {
      auto line = recovery_line("epoch_only_drift");
      line["hubInstanceId"] = signed_instance_id;
      line["signedEpoch"] = signed_epoch;
      line["freshEpoch"] = fresh->request_epoch;
      log_recovery_line(line);
    }
    auto line = recovery_line("adopt");
    line["staleId"] = signed_instance_id;
    line["freshId"] = fresh->hub_instance_id;
    log_recovery_line(line);
  }

  // 4. Later requests to this hub are signed for what the refusal named.
  device_auth::cache_hub_instance_id(request.hub_base_url, fresh->hub_instance_id);
  device_auth::cache_request_epoch(request.hub_base_url, fresh->request_epoch);

  // 5-6. The same request, signed again (a new counter value).
  auto headers = device_auth::sign_hub_request(request.method, request.path_and_query, crypto::as_bytes(request.body),
                                               fresh->hub_instance_id, fresh->request_epoch);
  if (!headers) co_return RecoveryDeclined{};
  std::optional<crypto::Ed25519Signature> signature = decode_request_signature(headers->sig);

  // 7. The request rebuilt on the same client.
  auto where = request_target(request.hub_base_url, request.path_and_query);
  Result<http::ClientRequest> built = where ? build_hub_request(request, where->target, &*headers)
                                            : Result<http::ClientRequest>(make_error(where.error()));
  if (!built) {
    log_outcome("failed", built.error());
    co_return RecoveryFailed{built.error()};
  }

  // 8-10. Sent once; whatever status comes back is the caller's to judge.
  auto sending = client.send(where->endpoint, std::move(*built));  // named: see send_hub_request
  auto reply = co_await std::move(sending);
  if (!reply) {
    log_outcome("failed", reply.error());
    co_return RecoveryFailed{reply.error()};
  }
  const unsigned status = reply->status;
  log_outcome(status >= 200 && status <= 299 ? "success" : "failed", std::to_string(status));
  co_return RecoveryRetried{std::move(*reply), signature};
}

}  // namespace morvid::sync_client
