/*
 * Sends one hub request from start to finish: build, send, at most one recovery after a refused
 * signature, then the judgement of whichever reply came last. The reply and the signature of the
 * request it answers travel as a pair, because the response check binds one to the other. Failures
 * after sending are logged through a limiter shared by the process, and a verified reply enters
 * the hub's URL in a set guarded by a mutex, which other code can query.
 */
#include "sync_client/hub_send.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/log_rate_limit.h"
#include "sync_client/hub_reply.h"
#include "sync_client/stale_instance_recovery.h"

namespace morvid::sync_client {

namespace {

constexpr std::string_view kClientLogTarget = "morvid_lib::sync_client";

// A hub that does not answer, or refuses, is met on every try of the web UI's replication: the
// log says so a few times per hub and kind, then how many more.
log::LineRateLimiter& failure_lines() {
  static log::LineRateLimiter limiter(
      log::LineRateLimiter::Options{std::chrono::seconds(30), 3, 64},
      [](std::string_view key, std::uint64_t suppressed, std::chrono::milliseconds interval) {
        // Written straight to the log and not through log_request_failure, so the summary does not
        // count against the limiter that produced it.
        log::warn(kClientLogTarget, "[Morvid] " + nlohmann::ordered_json{{"context", "sync-client"},
                                                                          {"action", "log-lines-suppressed"},
                                                                          {"detail", std::string(key) + ": " +
                                                                                         std::to_string(suppressed) +
                                                                                         " line(s) in " +
                                                                                         std::to_string(interval.count() / 1000) +
                                                                                         " s"}}
                                                      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      });
  return limiter;
}

// "hub-unreachable" (no reply: refused, timed out, no route) or "hub-refused" (a failing status).
void log_request_failure(std::string_view action, const HubRequest& request, const std::string& error) {
  if (!log::enabled(log::Level::Warn, kClientLogTarget)) return;
  // The operation is not part of the key, so a failing pull and a failing push to one hub draw on
  // the same allowance. The level is tested first so that disabled lines use none of it.
  if (!failure_lines().admit(std::string(action) + " " + request.hub_base_url)) return;
  log::warn(kClientLogTarget, "[Morvid] " + nlohmann::ordered_json{{"context", "sync-client"},
                                                                    {"action", action},
                                                                    {"hub", request.hub_base_url},
                                                                    {"operation", operation_word(request.op)},
                                                                    {"error", error}}
                                                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Base URLs of hubs that have given a verified reply; the mutex must be held for every access to
// the set. The transparent comparison lets a string_view be looked up without building a string.
struct VerifiedHubs {
  std::mutex mutex;
  std::set<std::string, std::less<>> urls;
};

VerifiedHubs& verified_hubs() {
  static VerifiedHubs hubs;
  return hubs;
}

}  // namespace

// The request and its signing are taken by value, so they live in the coroutine across its
// suspensions; the client is only referenced and must outlive the call. Without signing the
// request goes out unsigned and a 401 gets no recovery. A bad URL or clinic id returns here before
// anything is sent or logged.
boost::asio::awaitable<Result<std::string>> send_hub_request(http::Client& client, HubRequest request,
                                                             std::optional<RequestSigning> signing) {
  auto where = request_target(request.hub_base_url, request.path_and_query);
  if (!where) co_return std::move(where).take_error();
  auto built = build_hub_request(request, where->target, signing ? &signing->headers : nullptr);
  if (!built) co_return std::move(built).take_error();

  // 1. No reply: the client's own description.
  // Every awaited call is bound to a name first: GCC 12 may destroy the temporaries of a
  // co_await full-expression twice.
  auto sending = client.send(where->endpoint, std::move(*built));
  auto reply = co_await std::move(sending);
  if (!reply) {
    // Logged before take_error, which may move the text out of the reply.
    log_request_failure("hub-unreachable", request, reply.error());
    co_return std::move(reply).take_error();
  }

  std::optional<crypto::Ed25519Signature> signature;
  // Stays empty when the sig text is not 64 bytes of hex; the reply is then judged as one to an
  // unsigned request.
  if (signing) signature = decode_request_signature(signing->headers.sig);

  // 2. A refused signed request gets its one recovery.
  http::ClientResponse final_reply = std::move(*reply);
  // An unsigned request that meets a 401 skips this block, and judge_reply turns it into the
  // failure text.
  if (final_reply.status == 401 && signing) {
    auto recovering = stale_instance_recovery(client, request, signing->hub_instance_id, signing->request_epoch,
                                              final_reply.body);
    RecoveryOutcome outcome = co_await std::move(recovering);
    // Declined means the first refusal stands and its body is reported; failed carries a
    // description of its own. Both end the call here, so only a retried request reaches the
    // judgement below.
    if (std::holds_alternative<RecoveryDeclined>(outcome)) {
      const std::string text = declined_refusal_text(request.op, final_reply.body);
      log_request_failure("hub-refused", request, text);
      co_return make_error(text);
    }
    if (auto* failed = std::get_if<RecoveryFailed>(&outcome)) {
      log_request_failure("hub-refused", request, failed->description);
      co_return make_error(std::move(failed->description));
    }
    auto& retried = std::get<RecoveryRetried>(outcome);
    // Both must be replaced together: checking the new reply against the first request's signature
    // would reject it. The recovery is not repeated, so a second 401 goes to judge_reply and ends
    // as a failure.
    final_reply = std::move(retried.reply);
    signature = retried.request_signature;
  }

  // 3-5. Status, then the response check of the request this reply answers.
  ReplyJudgement judged = judge_reply(request.op, request.status_path, signature, final_reply);
  // Verified is not the same as successful: a signed 409 that passes the check marks the hub as
  // verified here and is still logged as refused on the next line.
  if (judged.verified) note_hub_answered_verified(request.hub_base_url);
  if (!judged.outcome) log_request_failure("hub-refused", request, judged.outcome.error());
  co_return std::move(judged.outcome);
}

// Compares the URL text exactly, so the same hub written with a trailing "/" counts as another
// entry.
bool hub_answered_verified(std::string_view hub_base_url) {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  return hubs.urls.find(hub_base_url) != hubs.urls.end();
}

void note_hub_answered_verified(std::string_view hub_base_url) {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  // Adding a URL that is already there changes nothing. Entries stay until the reset below, so a
  // later failure does not take a hub out of the set.
  hubs.urls.emplace(hub_base_url);
}

void reset_verified_hubs_for_tests() {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  hubs.urls.clear();
}

}  // namespace morvid::sync_client
